// Colorant lists of separating raster devices: process colorants numbered
// from 1 in the colour model's order, spot colorants (SeparationColorNames
// that are not process colorants) from 5, "All" 0x7FFFFFFF, "None"
// 0x7FFFFFFE, 0 for no such colorant; the colorants to render in
// SeparationOrder; and the colour of one colorant for marking.
#pragma once

#include <cstdint>

#include "interp/device/markOps.h"

struct Device;

struct NameList {
    std::int32_t count;
    std::int32_t uses;
    char** names;
};

struct colorantList;
struct colorantList {
    std::int32_t model;
    NameList* processNames;
    NameList* spotNames;
    const NameList* order;
    std::int32_t allSpots;
    NameList* extraNames;
    void (*destroy)(colorantList* list);
    bool (*nameOf)(const colorantList* list, std::int32_t number, char* buffer);
};

constexpr std::uint32_t kFatalColorantModel = 0xF10010A0u;
constexpr std::uint32_t kFatalColorantNumber = 0xF10010A1u;

// A name list of C strings (tests and page-device code); null when memory
// is short.
NameList* nameListCreate();
bool nameListAdd(NameList* list, const char* name);
void nameListFree(NameList* list);

colorantList* colorantListCreate(std::int32_t model, const NameList* separationColorNames,
                                 const NameList* separationOrder);
void colorantListDestroy(colorantList* list);
std::int32_t colorantIndexByName(const colorantList* list, const char* name);
bool colorantNameOf(const colorantList* list, std::int32_t number, char* buffer);

// The colorant index slot of separating raster devices: a spot colorant's
// number only when the device can paint it (it separates: its output
// option word is set, or its raster has a plane for the number), else 0 so
// that a Separation space paints with its alternative.
std::int32_t colorantIndexOf(Device* device, const char* name, std::int32_t length);
// The same in the shape of device slot 9.
std::int32_t colorantIndexSlot(Device* device, const char* name, std::int32_t length, const void* space,
                               void* extension);
// The colorant numbers to render, in a fresh heap array the caller frees
// (memFree); no array when the count is 0.
void deviceColorantIndices(Device* device, int optionCheck, std::int32_t* countOut, std::int32_t** arrayOut);
// Prepares the colour for painting colorant `number`; tableOut gets the
// transfer table used, or null.
void separationColourSet(Device* device, int forSeparation, MarkColour* colour, std::int32_t number,
                         const std::uint8_t** tableOut);

// What the screen code offers the separation set-up: the screen of a
// colorant made the screen set's separation screen (fifth slot).  None
// installed: screens are left as they are.
using SeparationScreenProc = void (*)(ScreenSet* screens, std::int32_t number, const char* name);
void separationScreenSet(SeparationScreenProc proc);
