// The graphics names: internal array 2 of the VM image, the well-known
// names of the graphics module.  User paths recognise their operators by
// comparing an element's value word with these entries.  Entries not
// named yet are null in the image.
#pragma once

#include <cstdint>

constexpr std::uint32_t kGraphicsNameCount = 121;

enum GraphicsNameIndex : std::uint32_t {
    kGraphicsNameBeginPage = 20,
    kGraphicsNameEndPage = 21,
    kGraphicsNameNumCopies = 22,
    kGraphicsNameInstall = 23,
    kGraphicsNameCopies = 24,      // #copies
    kGraphicsNamePaintType = 25,
    kGraphicsNameArc = 72,
    kGraphicsNameArcn = 73,
    kGraphicsNameArct = 74,
    kGraphicsNameClosepath = 76,
    kGraphicsNameCurveto = 78,
    kGraphicsNameLineto = 79,
    kGraphicsNameMoveto = 80,
    kGraphicsNameRcurveto = 84,
    kGraphicsNameRlineto = 85,
    kGraphicsNameRmoveto = 86,
    kGraphicsNameSetbbox = 87,
    kGraphicsNameUcache = 88,
};

// The text of each entry, or null.
extern const char* const GraphicsNameTexts[kGraphicsNameCount];

struct PSObject;
// Entry index of the image's graphics names.
const PSObject& graphicsName(GraphicsNameIndex index);
