// Colour records of the graphics state: the current colour, its colour
// space, the colour rendering, and the device colour value that marking
// uses.  Records are counted and shared between graphics states; every
// operator that changes a colour first makes the record private.  The
// Level 1 device colour operators live here too.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

// Family codes of a colour space; above 0 a separation colorant's index.
constexpr std::int32_t kSpaceDeviceGray = -1;
constexpr std::int32_t kSpaceDeviceRGB = -2;
constexpr std::int32_t kSpaceDeviceCMYK = -3;
constexpr std::int32_t kSpaceCIEBasedABC = -4;
constexpr std::int32_t kSpaceCIEBasedA = -5;
constexpr std::int32_t kSpaceDevicePixel = -6;
constexpr std::int32_t kSpacePatternOnly = 0;

// What the device's conversion and colorant lookup receive: the part of a
// space record from the device block on.  Marking reads the family code as
// the second word.
struct ColourSpaceDescriptor {
    ArenaOffset deviceBlock;     // attached by the device's colorantIndex; freed with the record
    std::int32_t family;
    float whitePoint[3];
    float blackPoint[3];
    float rangeABC[6];
    float rangeLMN[6];
    float matrixABC[9];
    float matrixLMN[9];
    std::uint32_t decodeABCEval[3];
    std::uint32_t decodeLMNEval[3];
    ArenaOffset decodeABCProc[3];
    ArenaOffset decodeLMNProc[3];
};

struct ColourSpaceRecord {
    std::uint32_t refCount;
    std::uint8_t tintTransform;  // a separation the device lacks: the rest is the alternative space
    std::uint8_t indexed;
    std::uint8_t pattern;
    std::uint8_t reserved;
    PSObject spaceObject;        // the array describing the space
    ColourSpaceDescriptor d;
};

struct ColourRecord {
    std::uint32_t refCount;      // 32 bits: a 16-bit count wraps under many shared gstates
    std::uint8_t deviceValue[4]; // what the device's conversion made of the colour
    std::int32_t index;          // Indexed lookup index
    float tint;                  // Separation tint
    PSObject pattern;            // null unless the colour is a pattern
    float components[4];         // DevicePixel keeps an integer in components[0]'s bits
    ArenaOffset space;           // ColourSpaceRecord
};

struct ColourRenderingBody {
    ArenaOffset tables;
    std::uint8_t renderingType;
    std::uint8_t reserved[3];
    float whitePoint[3], blackPoint[3];
    float rangeABC[6], rangeLMN[6], rangePQR[6];
    float matrixABC[9], matrixLMN[9], matrixPQR[9];
    std::uint32_t encodeABCEval[3], encodeLMNEval[3];
    ArenaOffset encodeABCProc[3], encodeLMNProc[3];
    std::uint32_t transformPQREval[3];
    ArenaOffset transformPQRProc[3];
    std::int32_t na, nb, nc;
    ArenaOffset renderTable;
    std::uint8_t outputs;
    std::uint8_t reserved2[3];
    std::uint32_t tEval[4];
    ArenaOffset tProc[4];
    PSObject dictionary;
};

struct ColourRenderingRecord {
    std::uint32_t refCount;
    ColourRenderingBody body;
};

inline ColourRecord* colourRecordAt(ArenaOffset off) { return arenaAt<ColourRecord>(off); }
inline ColourSpaceRecord* colourSpaceAt(ArenaOffset off) { return arenaAt<ColourSpaceRecord>(off); }
inline ColourRenderingRecord* colourRenderingAt(ArenaOffset off) { return arenaAt<ColourRenderingRecord>(off); }

// The single-precision gray weights of red, green and blue.
extern float grayWeights[3];

void colourRecordRetain(ArenaOffset record);
// Drops a reference; at zero the space loses one (its device block goes
// when it reaches zero) and, with free set, the records return to their pools.
void colourRecordRelease(ArenaOffset record, int free);
// The current graphics state's colour becomes private with a private space.
ColourRecord* colourRecordWritable();
// The current graphics state's colour becomes private, sharing the space.
ColourRecord* colourValuesWritable();
// Makes the record current and asks the device for its device colour value.
void colourRecordInstall(ColourRecord* record);
// The current colour, made private, rendered again for the state's device
// (a state without a colour gets DeviceGray 0).
void colourInstallAgain();
// A private record in the device family (family code and standard name).
ColourRecord* deviceColourWritable(std::int32_t family, const char* name);
void setGrayColour(float level);
void setRgbColour(float red, float green, float blue);
void setCmykColour(float cyan, float magenta, float yellow, float black);
void currentRgbComponents(float out[3]);
int colourRecordEqual(const ColourRecord* a, const ColourRecord* b);

void colourRenderingRecordRetain(ArenaOffset record);
void colourRenderingRecordRelease(ArenaOffset record, int free);
// The graphics state's rendering record made private (undefined in a cache
// device); a copy owns none of the shared record's tables.
ColourRenderingRecord* colourRenderingWritable();

// Component readers shared with setcolor.
float clampUnit(float value);
float popUnitComponent();
float popInRange(const float range[2]);
void popColourComponents(const ColourSpaceRecord* space, float out[4]);

// The space of the current colour with its standard family name (the
// one-element array the device colour operators store).
void deviceSpaceBuild(ColourSpaceRecord* space, ColourRecord* record, std::int32_t family, const char* name);

struct MarkColour;
// Fills what every mark carries of the current colour: the device value,
// the space descriptor, the screens and the sampled transfer.
void markColourFromState(MarkColour* mark);

// Start-up (stage 0): the record pools and the gray weights.
void colourPackageInit(int stage);

void setgrayOp();
void currentgrayOp();
void setrgbcolorOp();
void currentrgbcolorOp();
void setcmykcolorOp();
void currentcmykcolorOp();
void sethsbcolorOp();
void currenthsbcolorOp();
