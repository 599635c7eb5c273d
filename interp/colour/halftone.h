// Halftone records of the graphics state: the screen set of the halftone
// and what currentscreen, currentcolorscreen and currenthalftone answer
// later.  Also the spot functions (PostScript procedures and the built-in
// cosine dot), the cell vectors of a frequency and angle, the user
// parameters MaxScreenItem and AccurateScreens, and the halftone operators.
//
// Components 0 to 4 are the default and the process colorants (1-4 in the
// order of the device's colour model); further components are extra
// colorants of a type 5 dictionary.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct ScreenSet;
struct ScreenDescription;

// One component: angle and frequency (floats) of a spot screen, or width
// and height (integers) of a threshold screen; the spot procedure or the
// thresholds; the transfer function (null when none); the colorant key
// (0: an empty entry).
struct HalftoneComponent {
    std::uint32_t numbers[2];
    PSObject source;
    PSObject transfer;
    std::uint32_t colorantId;
};
using HalftoneEntry = HalftoneComponent;

struct HalftoneRecord {
    std::uint32_t refCount;
    ScreenSet* set;              // one marking use belongs to this record
    std::uint32_t serial;
    std::uint32_t componentCount;
    ArenaOffset components;      // HalftoneComponent[componentCount]
    PSObject dictionary;         // null for setscreen, setcolorscreen and the default screen
    std::uint32_t type;          // 1-10
    HalftoneRecord* next;
};

inline HalftoneRecord* halftoneAt(ArenaOffset off) { return arenaAt<HalftoneRecord>(off); }
inline HalftoneComponent* halftoneComponents(const HalftoneRecord* h)
{
    return arenaAt<HalftoneComponent>(h->components);
}

// A record of count empty components; limitcheck when memory runs out.
HalftoneRecord* halftoneCreate(std::uint32_t count);
// The same, answering null instead of raising.
HalftoneRecord* halftoneRecordNew(std::uint32_t count);
void halftoneInstall(HalftoneRecord* h);
void halftoneRetain(ArenaOffset record);
void halftoneRelease(ArenaOffset record);
bool halftoneHasTransfer(const HalftoneRecord* h);
void halftoneDefaultEnsure();
// Builds the deferred screens of the current halftone before marking.
void halftoneFromOperand(HalftoneRecord* h, ScreenSet* set);
ScreenSet* currentScreenSet();
// The screen set the raster devices report as their default (the 4 x 6
// threshold screen), made on first use and held for ever.
ScreenSet* halftoneDefaultSet();
// The same when it has been made, else null.
ScreenSet* halftoneDefaultSetMade();
void procUnwrapSingle(PSObject* o);

void spotCellFromFrequency(float frequency, float angle, ScreenDescription* d);
Frac spotProcEval(std::intptr_t procedure, Frac x, Frac y);
Frac cosineDotSpotEval(std::intptr_t ignored, Frac x, Frac y);
// The evaluator of a spot procedure: the built-in when the procedure is
// the built-in operator itself.
using SpotEvaluatorFn = Frac (*)(std::intptr_t, Frac, Frac);
SpotEvaluatorFn spotEvaluatorChoose(PSObject* procedure);

// User parameters of the current context.
std::int32_t maxScreenItem();
bool accurateScreens();

// Host converters of halftone dictionaries of a type.
using HalftoneConverter = std::intptr_t (*)(const PSObject* dict, void (**freeProc)(std::intptr_t),
                                            PSObject* converted);
int spotFunctionProviderAdd(std::int32_t type, HalftoneConverter converter);
HalftoneConverter spotFunctionProviderFind(std::int32_t type);

// Spot procedure evaluations so far (a diagnostic count).
std::uint64_t spotEvaluationCount();

void halftonePackageInit(int stage);

// Operators.
void setscreenOp();
void setcolorscreenOp();
void sethalftoneOp();
void currentscreenOp();
void currentcolorscreenOp();
void currenthalftoneOp();
void cosineDotSpotOp();
