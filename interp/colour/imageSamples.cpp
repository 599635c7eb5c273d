/*
 * Works out ahead of painting the four-byte colour of each value a sample can take, for images
 * whose colours need a CIEBasedA space, a lookup or a tint transform. One function chooses the
 * routine for the colour space, or null for no table; another runs it for the values 0 to 2^bits -
 * 1 and gathers the results. The routines turn a sample into colour components in their own way,
 * then share one last step that asks the device for the bytes or packs them here.
 */
#include "interp/colour/imageSamples.h"

#include <cmath>
#include <cstring>

#include "interp/colour/colourSpace.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/image/colour/colourRendering.h"

namespace {

constexpr std::uint32_t kFatalSampleFamily = 0xF1001130u;

// Rounds to nearest for c from 0 to 1: 0.5 gives 128 and 1 gives 255.
std::uint8_t unitByte(float c) { return std::uint8_t(std::int32_t(c * 255.0f + 0.5f)); }

// s x (d1 - d0) / t + d0 in single precision.
float decoded(std::int32_t s, const SampleColourContext* cx)
{
    // The largest sample value, 15 for 4 bits. Only the first decode pair is read, so with 8 bits
    // and the pair 1 0, sample 255 gives 0.
    float t = float((1 << cx->bits) - 1);
    return float(s) * (cx->decode[1] - cx->decode[0]) / t + cx->decode[0];
}

// With throughDevice 0 the bytes are the colour's own even when a device is present; imagePaint
// builds its second table for smoothing this way.
void result(const float components[4], std::uint8_t out[4], const SampleColourContext* cx)
{
    if (cx->throughDevice && cx->device && cx->device->procs->colourToDeviceValue) {
        cx->device->procs->colourToDeviceValue(cx->device, &cx->space->d, components, cx->transfer, cx->rendering,
                                               cx->extension, out);
        return;
    }
    componentsToBytes(cx->space->d.family, components, out);
}

} // namespace

void componentsToBytes(std::int32_t family, const float c[4], std::uint8_t out[4])
{
    switch (family) {
    case kSpaceDeviceGray:
    case kSpaceCIEBasedA:
        out[0] = out[1] = out[2] = 0;
        out[3] = unitByte(c[0]);
        return;
    case kSpaceDeviceRGB:
    case kSpaceCIEBasedABC:
        out[0] = unitByte(c[0]);
        out[1] = unitByte(c[1]);
        out[2] = unitByte(c[2]);
        out[3] = 0;
        return;
    case kSpaceDeviceCMYK:
        for (int k = 0; k < 4; ++k)
            out[k] = unitByte(c[k]);
        return;
    default:
        if (family > 0) {
            // A device colorant's single amount is inverted and repeated: 1 gives four bytes of 0,
            // and 0 gives four of 255.
            std::uint8_t v = std::uint8_t(255 - unitByte(c[0]));
            out[0] = out[1] = out[2] = out[3] = v;
            return;
        }
        CantHappenForExport(kFatalSampleFamily);
    }
}

void lookupByteUnit(const std::uint8_t* bytes, std::uint32_t i, float* out) { *out = float(bytes[i] / 255.0); }

// Byte 0 gives the low end and 255 the high end; byte 51 in the range -100 to 100 gives -60.
void lookupByteInRange(const std::uint8_t* bytes, std::uint32_t i, const float range[2], float* out)
{
    double lo = range[0], hi = range[1];
    *out = float(lo + (hi - lo) * (bytes[i] / 255.0));
}

void imageSampleViaLookupString(std::int32_t s, std::uint8_t out[4], const SampleColourContext* cx)
{
    const ColourSpaceRecord* space = cx->space;
    // Adding 0.5 rounds the decoded value to the nearest index: 2.7 becomes 3.2 and then 3.
    std::int32_t index = cx->decode ? colourTruncate(decoded(s, cx) + 0.5f) : s;
    PSObject hival, lookup;
    spaceArrayElement(space, 2, &hival);
    spaceArrayElement(space, 3, &lookup);
    std::int32_t high = objectInt(hival);
    // Decoding can lead outside the table, so the index is held to 0 through hival.
    if (index < 0)
        index = 0;
    if (index > high)
        index = high;
    const std::uint8_t* bytes = arenaAt<std::uint8_t>(lookup.value);
    float c[4] = {0, 0, 0, 0};
    // Entries lie one after another, a byte per component: in an RGB table index 2 reads bytes 6,
    // 7 and 8.
    std::uint32_t i = std::uint32_t(index);
    switch (space->d.family) {
    case kSpaceDeviceRGB:
        for (std::uint32_t k = 0; k < 3; ++k)
            lookupByteUnit(bytes, 3 * i + k, &c[k]);
        break;
    case kSpaceDeviceCMYK:
        for (std::uint32_t k = 0; k < 4; ++k)
            lookupByteUnit(bytes, 4 * i + k, &c[k]);
        break;
    case kSpaceCIEBasedA:
        lookupByteInRange(bytes, i, &space->d.rangeABC[0], &c[0]);
        break;
    case kSpaceCIEBasedABC:
        for (std::uint32_t k = 0; k < 3; ++k)
            lookupByteInRange(bytes, 3 * i + k, &space->d.rangeABC[2 * k], &c[k]);
        break;
    default:
        lookupByteUnit(bytes, i, &c[0]);
        break;
    }
    result(c, out, cx);
}

// The value goes to the procedure on the operand stack, and the components it leaves there are
// popped afterwards. It may change the graphics state, so the caller must keep the context's
// records alive, as imagePaint does with StateHold.
void imageSampleViaProcedure(std::int32_t s, std::uint8_t out[4], const SampleColourContext* cx)
{
    const ColourSpaceRecord* space = cx->space;
    float v = cx->decode ? decoded(s, cx) : float(s);
    if (space->indexed)
        opStackPushInt(colourTruncate(v));
    else
        opStackPushReal(v);
    PSObject procedure;
    spaceArrayElement(space, 3, &procedure);
    // The image runs the lookup or tint transform for each sample value
    // while it paints: in a frame, as the other procedures it calls.
    runFramedProcedureOrRaise(procedure);
    float c[4] = {0, 0, 0, 0};
    popColourComponents(space, c);
    result(c, out, cx);
}

void imageSampleCieA(std::int32_t s, std::uint8_t out[4], const SampleColourContext* cx)
{
    float c[4] = {0, 0, 0, 0};
    // Without a decode array the samples spread evenly over 0 to 1.
    c[0] = cx->decode ? decoded(s, cx) : float(s) / float((1 << cx->bits) - 1);
    result(c, out, cx);
}

SampleColourProc imageSampleProcChoose(const ColourSpaceRecord* space, int haveDecode)
{
    if (space && !space->tintTransform && !space->indexed && space->d.family == kSpaceCIEBasedA)
        return imageSampleCieA;
    // Indexed and tint spaces get a table only when there is a decode array.
    if (!haveDecode || !space || !(space->tintTransform || space->indexed))
        return nullptr;
    if (space->indexed) {
        PSObject lookup;
        spaceArrayElement(space, 3, &lookup);
        if (objectType(lookup) == kTypeString)
            return imageSampleViaLookupString;
    }
    return imageSampleViaProcedure;
}

// The caller owns the table and gives it back with memFree. At 8 bits it has 256 entries in 1024
// bytes.
std::uint8_t* imageSampleTableBuild(SampleColourProc proc, const SampleColourContext* cx, std::int32_t* entries)
{
    std::int32_t n = std::int32_t(1) << cx->bits;
    auto* table = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(n) * 4));
    if (!table)
        raiseLimitCheck();
    // A procedure may raise an error midway; the table is freed before the error passes on, and
    // entries stays unset.
    ErrorFrame frame;
    if (frame.protect([&] {
            // The lookups and tint transforms of all the sample values run
            // in one frame.
            withFramedProceduresSharingOneFrame([&] {
                for (std::int32_t s = 0; s < n; ++s)
                    proc(s, table + 4 * s, cx);
            });
        })) {
        memFree(table);
        frame.reraise();
    }
    *entries = n;
    return table;
}
