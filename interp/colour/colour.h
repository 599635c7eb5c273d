// Colour records of the graphics state: the current colour, its colour
// space and the device colour value that marking uses.  Records are
// counted and shared between graphics states; a module makes a record
// private before it changes it.  This module knows DeviceGray so far.
#pragma once

#include <cstdint>

#include "interp/core/arena.h"
#include "interp/core/object.h"

enum ColourFamily : std::uint8_t {
    kColourDeviceGray = 0,
};

struct ColourSpaceRecord {
    std::uint32_t refCount;
    std::uint8_t patternSpace;   // 1 for a Pattern space
    std::uint8_t family;         // ColourFamily
    std::uint16_t reserved;
    PSObject spaceArray;         // the space's array (family first), null for a device family name
};

struct ColourRecord {
    std::uint32_t refCount;
    std::uint8_t deviceValue[4]; // what the device's conversion made of the colour
    PSObject pattern;            // null unless the colour is a pattern
    ArenaOffset space;           // ColourSpaceRecord
    std::uint32_t componentCount;
    float components[4];
};

inline ColourRecord* colourRecordAt(ArenaOffset off) { return arenaAt<ColourRecord>(off); }

void colourRecordRetain(ArenaOffset record);
// Drops a reference; at zero (and with free set) the record and its space
// reference go.
void colourRecordRelease(ArenaOffset record, int free);
// Gives the current graphics state private colour and colour-space records.
void colourRecordWritable();
// Gives the current graphics state a private colour record sharing the space.
void colourValuesWritable();
// Installs the state's colour: prepares the transfer tables and makes the
// device colour value for the current device.
void colourRecordInstall(ColourRecord* record);
// DeviceGray with the level becomes the current colour.
void setGrayColour(float level);
void colourRenderingRecordRetain(ArenaOffset record);
void colourRenderingRecordRelease(ArenaOffset record, int free);

// Start-up (stage 0): the record pools.
void colourPackageInit(int stage);
