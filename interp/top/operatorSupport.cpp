/*
 * Gives extension code a narrow way to the operand stack's matrices and to the graphics state.
 * Functions that take an optional state resolve it through one helper, so null falls back to the
 * global current state; the clip and colour queries read that global directly. Some results are
 * pointers into live records rather than copies, so a write through them changes the state itself.
 */
#include "interp/top/operatorSupport.h"

#include <cstring>

#include "interp/colour/colour.h"
#include "interp/colour/halftone.h"
#include "interp/device/device.h"
#include "interp/error/error.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/transfer.h"
#include "interp/memory/arena.h"
#include "interp/objects/objectStack.h"

// ---- Matrices ---------------------------------------------------------------------------

void operandPopMatrix(Matrix* out)
{
    PSObject array;
    opStackPopArray(&array);
    readMatrixArray(array, out);
}

void operandPushMatrix(const PSObject& array, const Matrix& matrix)
{
    // Storing comes first: if it raises, the array has not been pushed.
    storeMatrixArray(matrix, array);
    opStackPush(array);
}

// ---- The graphics state, for extension code ---------------------------------------------

namespace {

GraphicsState* stateOrCurrent(GraphicsState* state) { return state ? state : gstate; }

} // namespace

GraphicsState* operandPopGState()
{
    // A refused operand stays on the stack, as with every typed pop here.
    int code = operandTopType();
    if (code != kOperandNull && code != kOperandGState)
        raiseTypeCheck();
    if (code == kOperandGState) {
        PSObject top;
        // The pop and push only obtain a copy of the top object; it is back on the stack before
        // the access check can raise.
        opStackPop(&top);
        opStackPush(top);
        objectCheckReadable(top);
    }
    return gstateOperandPop(kAttrAccessRead);
}

Matrix* gstateMatrix(GraphicsState* state) { return &stateOrCurrent(state)->ctm; }

Device* gstateDevice(GraphicsState* state) { return arenaAt<Device>(stateOrCurrent(state)->device); }

void gstateSnapshot(GraphicsState* state, GStateSnapshot* out)
{
    GraphicsState* s = stateOrCurrent(state);
    *out = GStateSnapshot{};
    if (auto* h = arenaAt<HalftoneRecord>(s->halftone))
        out->halftoneWord = h->refCount;
    out->halftonePhase[0] = s->halftonePhase[0];
    out->halftonePhase[1] = s->halftonePhase[1];
    if (auto* c = arenaAt<ColourRecord>(s->colour))
        std::memcpy(out->colour, c->deviceValue, sizeof out->colour);
    // Unlike the copied phase and colour bytes, this points into the state, so it is valid only as
    // long as the state is.
    out->extension = &s->extension;
    if (TransferRecord* t = transferAt(s->transferActive))
        out->transferTables = t->tables;
}

std::uint32_t* gstateExtensionWord(GraphicsState* state)
{
    GraphicsState* s = stateOrCurrent(state);
    // Null remains possible here when neither a state nor a current one exists; the matrix and
    // device accessors need one of them.
    return s ? &s->extension : nullptr;
}

// The shift binds before the mask: flags 0x40000000 give 1, while 0x80000000 shift to 2 and give
// 0.
int currentGStateFlag() { return int(gstate->flags >> 30 & 1u); }

int currentClipRegion(regionRecord** out)
{
    *out = nullptr;
    if (pathIsEmpty(&gstate->clip))
        return 0;
    *out = clipResultCurrent();
    return clipIsRectangle() ? 3 : 1;
}

bool userRectToDevice(float x, float y, float width, float height, const Matrix* matrix, FloatBox* out)
{
    // The transform call takes room for the corners; they are dropped on return.
    FloatPoint corners[4];
    return rectTransformToDevice(matrix ? *matrix : gstate->ctm, x, y, width, height, out, corners, nullptr, nullptr,
                                 nullptr);
}

int currentClipBounds(FloatPoint* low, FloatPoint* high)
{
    FloatBox box = pathBBox(&gstate->clip);
    *low = FloatPoint{box.xmin, box.ymin};
    *high = FloatPoint{box.xmax, box.ymax};
    return (gstate->clip.flags & kPathRegionEvenOdd) ? 1 : 0;
}

void currentColourToDevice(const void* space, const float* components, std::uint8_t out[4])
{
    Device* device = gsDevice();
    // Without a device or a conversion procedure, out keeps the caller's bytes, so callers should
    // set it beforehand.
    if (!device || !device->procs->colourToDeviceValue)
        return;
    TransferRecord* active = transferAt(gstate->transferActive);
    // The tables are prepared before their pointer goes to the device below.
    if (active)
        transferTablesPrepare(active);
    ColourRenderingRecord* cr = colourRenderingAt(gstate->colourRendering);
    device->procs->colourToDeviceValue(device, space, components, active ? active->tables : nullptr,
                                       cr ? &cr->body : nullptr, &gstate->extension, out);
}
