// A fake drawing engine for the render memory manager's tests: it records
// the commands of every list it is started on and carries out the
// tile-memory copies (so that the start-up probe finds its tile memory).
#pragma once

#include <cstring>
#include <vector>

#include "deviceFixture.h"

#include "interp/memory/reservedRegion.h"
#include "interp/device/renderCoprocessor.h"
#include "interp/device/renderMemory.h"

namespace {

struct FakeEngine {
    // The engine's own memory: too small to keep unless a test gives it
    // some (then it becomes the reserved region).
    std::uint8_t* memory = nullptr;
    std::uint32_t memorySize = 64;
    std::int32_t engines = 1;
    std::uint32_t config = 0;
    std::uint32_t tileSize = 65536;
    std::vector<std::uint8_t> tiles;
    const std::uint8_t* anchor = nullptr;
    std::vector<std::vector<std::uint32_t>> lists; // the commands of each started list
    std::vector<std::int32_t> startedEngines;
    int waits = 0;
    int closes = 0;
};
FakeEngine fake;
std::uint8_t fakeMemory[64];

constexpr std::uint32_t kPoolBus = 0x00100000;

std::uint8_t* processorAddress(std::uint32_t bus) { return const_cast<std::uint8_t*>(fake.anchor) + (bus - kPoolBus); }

// Words the command at w takes.
int commandLength(const std::uint32_t* w)
{
    switch (w[0] >> 24) {
    case 0x04: return 10;
    case 0x05: case 0x0A: return 2;
    case 0x07: return 8;
    case 0x03: case 0x08: case 0x09: case 0x0B: case 0x14: case 0x15: return 4;
    case 0x11: case 0x13: return 3;
    case 0x12: return 8;
    case 0x10: {
        std::int32_t rows = std::int16_t(w[1] & 0xFFFF) - std::int16_t(w[1] >> 16);
        int n = 2;
        for (std::int32_t r = 0; r < rows; ++r)
            n += 1 + int(w[n]);
        return n;
    }
    default: return 1;
    }
}

std::int32_t fakeStart(std::int32_t engine, const std::uint32_t* header, std::int32_t length)
{
    fake.startedEngines.push_back(engine);
    auto* w = reinterpret_cast<const std::uint32_t*>(processorAddress(header[2]));
    std::vector<std::uint32_t> list;
    while (*w != kEngineCmdEnd) {
        int n = commandLength(w);
        // Tile memory offsets wrap at its size.
        if (*w == kEngineCmdTileLoad)
            for (std::uint32_t i = 0; i < w[3]; ++i)
                fake.tiles[(w[1] + i) & (fake.tileSize - 1)] = processorAddress(w[2])[i];
        if (*w == kEngineCmdTileRead)
            for (std::uint32_t i = 0; i < w[3]; ++i)
                processorAddress(w[2])[i] = fake.tiles[(w[1] + i) & (fake.tileSize - 1)];
        list.insert(list.end(), w, w + n);
        w += n;
    }
    fake.lists.push_back(list);
    return length;
}

const CoprocessorOps FakeOps{
    [](std::int32_t, void** base, std::uint32_t* size, std::int32_t* engines) {
        *base = fake.memory ? fake.memory : fakeMemory;
        *size = fake.memorySize;
        *engines = fake.engines;
        return 0;
    },
    [](const void* p) {
        if (!fake.anchor)
            fake.anchor = static_cast<const std::uint8_t*>(p);
        return std::uint32_t(static_cast<const std::uint8_t*>(p) - fake.anchor) + kPoolBus;
    },
    [] { return std::int32_t(fake.config); },
    []() -> const char* { return "fake engine"; },
    fakeStart,
    [](std::int32_t) {
        ++fake.waits;
        return 0;
    },
    [](std::int32_t) { return 1; },
    [] {
        ++fake.closes;
        return 0;
    },
    [] { return -1; },
};

class FakeEngineTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        fake = FakeEngine{};
        fake.tiles.assign(fake.tileSize, 0);
        renderMemoryReset();
        regionReset();
    }

    void TearDown() override
    {
        renderMemoryReset();
        coprocessorOpsSet(nullptr);
        regionReset();
        DeviceTest::TearDown();
    }

    void start()
    {
        coprocessorOpsSet(&FakeOps);
        ASSERT_EQ(renderMemoryInit(), fake.engines);
        fake.lists.clear();
        fake.startedEngines.clear();
    }

    // The list handed over last, after closing the open block.
    std::vector<std::uint32_t> flushed()
    {
        engineFlushWait();
        return fake.lists.empty() ? std::vector<std::uint32_t>{} : fake.lists.back();
    }
};

} // namespace
