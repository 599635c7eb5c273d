#include "interp/device/renderEngineMarks.h"

#include <algorithm>
#include <cstring>

#include "interp/core/error.h"
#include "interp/device/renderMemory.h"

namespace {

struct MarkState {
    PaintDescriptor* descriptor = nullptr;
    std::uint32_t* plane = nullptr;
    std::int32_t stride = 0;
    bool destinationChanged = true;
    std::uint32_t gray = kEngineGrayNone;
    std::int32_t originX = 0, originY = 0;
    bool maskMode = false;
};

MarkState state;

std::uint32_t pack(std::int32_t high, std::int32_t low)
{
    return (std::uint32_t(std::uint16_t(high)) << 16) | std::uint16_t(low);
}

void ensureOpen()
{
    // The cursor call opens a block of a sixteenth when none is open.
    engineCursor();
}

} // namespace

void engineMarksReset() { state = MarkState{}; }

void engineMarkTarget(PaintDescriptor* descriptor, std::uint32_t* plane, std::int32_t stride, std::uint32_t gray)
{
    ensureOpen();
    if (descriptor != state.descriptor || plane != state.plane || stride != state.stride) {
        state.descriptor = descriptor;
        state.plane = plane;
        state.stride = stride;
        state.destinationChanged = true;
    }
    if (gray != state.gray) {
        state.gray = gray;
        engineCommand({0x06000000u | (gray & 0xFFFF)});
    }
}

void engineMaskMode(bool on) { state.maskMode = on; }

void engineMarkPosition(std::int32_t ox, std::int32_t oy, std::int32_t, std::int32_t)
{
    if (ox != state.originX || oy != state.originY) {
        state.originX = ox;
        state.originY = oy;
        state.destinationChanged = true;
    }
    if (state.destinationChanged) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(state.plane) + std::intptr_t(state.stride) * oy;
        engineCommand({0x03000000u, std::uint32_t(state.stride), engineBusAddress(row), std::uint32_t(ox)});
        state.destinationChanged = false;
    }
    std::uint32_t config = renderMemoryConfig();
    std::uint32_t bits = state.maskMode ? (config >> 16) & 3 : 0;
    renderMemoryModeBits(0xC00, bits << 10);
    engineModeSend();
}

std::uint32_t fillOpcode(std::uint32_t kind) { return (kind << 24) | ((state.maskMode ? 0x18u : 0x10u) << 16); }

void engineTrapezoids(const Trapezoid* traps, std::int32_t count, MarkParams* params)
{
    if (count <= 0)
        return;
    engineMarkPosition(params->originX, params->originY, traps[0].y0, traps[0].left.first);
    for (std::int32_t i = 0; i < count; ++i) {
        Trapezoid t = traps[i];
        bool leftVertical = t.left.first == t.left.last;
        bool rightVertical = t.right.first == t.right.last;
        std::int32_t rows = t.y1 - t.y0;
        if (rows == 1 || (leftVertical && rightVertical)) {
            engineCommand({fillOpcode(kEngineFillRect), pack(t.y0, t.y1), pack(t.left.first, t.right.first)});
        } else if (rows == 2) {
            engineCommand({fillOpcode(kEngineFillTwoRows) | std::uint16_t(t.y0), pack(t.left.first, t.right.first),
                           pack(t.left.last, t.right.last)});
        } else {
            auto* writable = const_cast<Trapezoid*>(&traps[i]);
            for (TrapEdge* e : {&writable->left, &writable->right})
                if (e->first == e->last) {
                    e->x = std::int32_t(std::uint32_t(e->first) << 16);
                    e->slope = 0;
                }
            t = *writable;
            engineCommand({fillOpcode(kEngineFillTrap), pack(t.y0, t.y1), pack(t.left.first, t.right.first),
                           std::uint32_t(t.left.x), std::uint32_t(t.left.slope), std::uint32_t(t.right.x),
                           std::uint32_t(t.right.slope), pack(t.left.last, t.right.last)});
        }
    }
}

void engineRunTable(const RunTable* table, MarkParams* params)
{
    const std::int16_t* row = table->data;
    engineMarkPosition(params->originX, params->originY, table->box.y0, table->box.x0);
    std::uint32_t* command = nullptr;
    for (std::int32_t y = table->box.y0; y < table->box.y1; ++y) {
        std::int32_t runs = *row;
        std::int32_t need = 1 + runs + (command ? 0 : 2);
        if (command && engineWordsLeft() < need) {
            // The command so far ends at this row; a new block goes on.
            command[1] = pack(std::int16_t(command[1] >> 16), std::int16_t(y));
            commandBlockNext();
            command = nullptr;
            need += 2;
        }
        if (!command) {
            command = engineCursor();
            engineWord(fillOpcode(kEngineFillRuns));
            engineWord(pack(std::int16_t(y), table->box.y1));
        }
        engineWord(std::uint32_t(runs));
        for (std::int32_t k = 0; k < runs; ++k)
            engineWord(pack(row[1 + 2 * k], row[2 + 2 * k]));
        row += 1 + 2 * runs;
    }
    if (engineWordsLeft() <= 0)
        commandBlockNext();
}

void engineMaskList(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip)
{
    if (count <= 0)
        return;
    engineMaskMode(true);
    std::int32_t firstRow = items[0].y;
    if (rowClip)
        firstRow = std::max<std::int32_t>(firstRow, rowClip[0]);
    engineMarkPosition(params->originX, params->originY, firstRow, items[0].x);
    for (std::int32_t i = 0; i < count; ++i) {
        const MaskItem& m = items[i];
        if (!m.mask || m.mask->width == 0)
            continue;
        std::int32_t y0 = m.y, y1 = m.y + m.mask->height;
        if (rowClip) {
            y0 = std::max<std::int32_t>(y0, rowClip[0]);
            y1 = std::min<std::int32_t>(y1, rowClip[1]);
        }
        if (y0 >= y1)
            continue;
        std::int32_t skip = y0 - m.y;
        std::int32_t rowBytes = 4 * ((m.mask->width + 31) / 32);
        const auto* data = reinterpret_cast<const std::uint8_t*>(m.mask->data);
        if (m.mask->kind & kMaskMarkCache) {
            std::int32_t size = *reinterpret_cast<const std::int32_t*>(data);
            data += 4;
            if (size != -1) {
                // A run stream: its group of 16 rows starts with an explicit
                // row, which the engine decodes from there.
                std::int32_t entry = 4 + 2 * (skip / 16);
                std::uint16_t distance;
                std::memcpy(&distance, data + entry, 2);
                const std::uint8_t* opcode = data + entry + distance;
                if ((*opcode & 3) != 3)
                    CantHappenForExport(0xF1001B10u);
                engineCommand({0x14100000u | std::uint32_t(skip % 16), engineBusAddress(opcode),
                               pack(std::int16_t(y0), std::int16_t(y1)),
                               pack(std::int16_t(m.x), std::int16_t(m.x + m.mask->width))});
                continue;
            }
        }
        engineCommand({0x14180000u | std::uint32_t(rowBytes), engineBusAddress(data + skip * rowBytes),
                       pack(std::int16_t(y0), std::int16_t(y1)),
                       pack(std::int16_t(m.x), std::int16_t(m.x + m.mask->width))});
    }
    engineMaskMode(false);
}

int engineRoomCheck(PaintDescriptor*, std::int32_t n)
{
    if (!renderMemoryActive() || renderMemoryView().open)
        return 1;
    while (commandBlockRetire(0)) {
    }
    std::int32_t want = n == 0 ? renderMemoryView().ringSize / 4 : n + 32;
    return commandRingSpace() >= want;
}

int engineFinishFor(PaintDescriptor* descriptor, int wait)
{
    if (!renderMemoryActive())
        return 1;
    if (descriptor->engineState == 0) {
        commandBlockClose(descriptor);
        descriptor->engineState = 1;
    }
    while (descriptor->engineState != 2)
        if (!commandBlockRetire(wait))
            return 0;
    descriptor->engineState = 0;
    return 1;
}
