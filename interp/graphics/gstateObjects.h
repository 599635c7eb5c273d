// Graphics states as a whole: gstate objects that keep a state in VM,
// copying a state into a record another module keeps, giving a new
// context a copy of another context's chain, comparing two states, and
// the VM references a state holds.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/graphics/gstate.h"

// Calls fn on every VM object a state holds: the font objects, the dash
// array, the colour's pattern and space array, the transfer procedures,
// the halftone's objects, the colour rendering dictionary and the page
// device dictionary of its device.
using GstateRefFn = void (*)(const PSObject* object, void* data);
void gstateEnumRefs(const GraphicsState* state, GstateRefFn fn, void* data);

// True when the state holds a local-VM object anywhere (so it may not be
// kept in global VM).
bool gstateGlobalCheck(const GraphicsState* state);

// Installs a device into the current state (and into the bottom state
// when that still holds the first device): the old device is released and
// the new one installed, the colour rendered for it, the CTM its default
// matrix and the clip its bounds.  The device is no page device until
// setpagedevice makes it one.
void gsSetDevice(Device* device);
// The same for a glyph or pattern cell cache device: an empty dash, no
// active transfer, DeviceGray 0 and the cache-device bit.
void gsInstallCacheDevice(Device* device);

// Pops a gstate object granting access (kAttrAccessRead or kAttrAccessWrite
// bits) and answers its state; a null object stands for the current state.
GraphicsState* gstateOperandPop(std::uint32_t access, PSObject* popped = nullptr);

// Makes a kept state current: the current state keeps its place in the
// chain (its link below and its save bit).  typecheck when the record is
// the current state.
void setGStateFrom(const GraphicsState* record);

// Copies the current state into a record another module keeps, adding
// references (dropping the record's old ones first when dropOld is set);
// gsRecordRelease drops them.
void gsCopyInto(GraphicsState* record, int dropOld);
void gsRecordRelease(GraphicsState* record);

// Replaces the current context's chain by copies of the chain starting at
// first (a new context starting from another's states).
void gsStackCopyFrom(const GraphicsState* first);

struct GstateCompareFlags {
    bool compareFonts;
    bool compareLineParams;
};
// Equal states for the form cache: the translation is not compared.
bool gstateEqual(const GraphicsState* a, const GraphicsState* b, GstateCompareFlags flags);

// The VM's hook for gstate records: a copy adds references, the other
// events drop them.
void gstateRecordHook(std::uint32_t attr, ArenaOffset record, int phase);

// Start-up: stage 0 the collector hooks, stage 1 the VM record hook.
void gstateObjectsInit(int stage);

// Operators.
void gstateOp();
void currentgstateOp();
void setgstateOp();
