// Image sample colours: the device colour value of every possible sample
// of an image whose colour space needs more than a scaling of the sample
// (Indexed spaces, Separations drawn through their alternative space,
// CIEBasedA).  They are computed once when the image is marked, on the
// interpreter thread in the image's own graphics state, into a table of
// 2^bits four-byte values; rendering reads the table and never runs
// PostScript or reads a graphics state.
#pragma once

#include <cstdint>

#include "interp/colour/colour.h"

struct Device;

// What a sample colour procedure reads: the image's colour space, its
// first decode pair, its bits per sample and what the device's conversion
// takes.  With throughDevice clear the result is the raw byte form.
struct SampleColourContext {
    const ColourSpaceRecord* space;
    const float* decode;          // first pair, or null
    std::int32_t bits;
    Device* device;
    const void* transfer;
    const void* rendering;
    std::uint32_t* extension;
    int throughDevice;
};

using SampleColourProc = void (*)(std::int32_t sample, std::uint8_t out[4], const SampleColourContext* context);

void imageSampleViaLookupString(std::int32_t sample, std::uint8_t out[4], const SampleColourContext* context);
// Runs the lookup procedure or tint transform: an error inside it is raised
// again with its own code.
void imageSampleViaProcedure(std::int32_t sample, std::uint8_t out[4], const SampleColourContext* context);
void imageSampleCieA(std::int32_t sample, std::uint8_t out[4], const SampleColourContext* context);

// The raw form: each byte c x 255 + 0.5 (gray in byte 3; RGB in 0 to 2;
// CMYK in 0 to 3; a device colorant 255 - tint byte in all four).
void componentsToBytes(std::int32_t family, const float components[4], std::uint8_t out[4]);
void lookupByteUnit(const std::uint8_t* bytes, std::uint32_t i, float* out);
void lookupByteInRange(const std::uint8_t* bytes, std::uint32_t i, const float range[2], float* out);

// The procedure an image in the current space needs, or null: a
// CIEBasedA space's colours through the rendering; only with decode pairs,
// for an Indexed space (by its lookup's kind) or a tint-transformed
// Separation.
SampleColourProc imageSampleProcChoose(const ColourSpaceRecord* space, int haveDecode);

// The table of 2^bits values (memAlloc'd; the caller frees it with
// memFree).  limitcheck when it cannot be had; errors of the procedure
// pass through with nothing kept.
std::uint8_t* imageSampleTableBuild(SampleColourProc proc, const SampleColourContext* context,
                                    std::int32_t* entries);
