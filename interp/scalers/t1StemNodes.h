// Type 1 stem hints, global fitting: a survey run of the glyph records every
// stem as a stem node and measures how far the outline runs along each; at
// its end the stems are snapped and fitted together, made consistent with
// each other (shared edges, nesting, overlaps) and their counters evened,
// and a second run places the fitted stems into the edge maps as their
// commands come.  Counter control asked for by the font (its counter
// values) works on the same nodes: the groups' stems are found or made,
// linked by counters and their chains evened; stems met later are fitted
// late, relative to the placed ones.
//
// The nodes and counters live in fixed stores of this module (one glyph is
// hinted at a time); a store that is full makes the glyph fall back to
// direct fitting, as does any counter-control value that makes no sense.
// All values are 16.16; the transforms are the current set of t1Transform.
#pragma once

#include <cstdint>

#include "interp/scalers/t1Counters.h"
#include "interp/scalers/t1Hints.h"

// The passes of a glyph run.
constexpr int kT1PassSurvey = 0;
constexpr int kT1PassFitted = 1;
constexpr int kT1PassDirect = 2;
constexpr int kT1PassCounters = 3;

constexpr int kT1StemNodesMax = 384;
constexpr int kT1CounterNodesMax = 2048;
constexpr int kT1CounterValuesMax = 300;

struct T1StemStore {
    int pass = kT1PassDirect;
    bool fittingFailed = false; // the glyph is hinted directly
    int stemCount = 0;
    // The node list: ascending device width, ties in order of making;
    // stems made by counter control are appended.
    int order[kT1StemNodesMax] = {};
    T1StemNode stems[kT1StemNodesMax];
    int counterCount = 0;
    T1CounterNode counters[kT1CounterNodesMax];
    int counterValueCount = 0;
    Fixed counterValues[kT1CounterValuesMax] = {};
    T1StemNode* scratch[kT1StemNodesMax] = {};
};
extern T1StemStore t1Stems;

// Empties the stem, counter and counter-value stores.
void stemSurveyBegin();

// A stem (edges in character space, side bearing added, low first) by the
// pass: recorded in the survey, placed from its node in the fitted and
// counter-controlled passes (made and fitted late in the latter when it
// has none), fitted directly otherwise.
void stemRun(Fixed low, Fixed high, bool horizontal);
// Three stems as (start, width) pairs with the side bearing along their axis.
void stem3Run(const Fixed* stems, Fixed sideBearing, bool horizontal);

// The node with these edges, marked active, or a new one; -1 when the store
// is full (the glyph is then hinted directly).
int stemNodeRecord(Fixed start, Fixed end, bool horizontal);
int stemNodeFind(Fixed start, Fixed end, bool horizontal);
void stemNodesClearActive();
// An outline segment of the survey (character space): a long horizontal or
// vertical one close to an active stem's edge widens the stem's extent.
void segmentSurvey(const T1Point& from, const T1Point& to);

// At the end of the survey: widths snapped, then every stem fitted (blue
// zones, pixel grid), made consistent, its counters found and evened with
// the instance's counter parameter a.
void stemWidthsSnap();
void stemsFitGlobal(Fixed a);

void stemNodePlace(T1StemNode* node);
void stemNodePlaceAt(T1StemNode* node, Fixed centre);
void stemConsistency(int node);
void countersFind();
// A stem met only after counter control: placed on the grid, made
// consistent, then kept in proportion and in order with the stems around
// it.
int stemFitLate(Fixed start, Fixed end, bool horizontal);
// The node's fitted stem into its edge map.
void stemNodeApply(const T1StemNode& node, Fixed low, Fixed high);

// Counter control from the collected values (OtherSubr 13): the groups'
// stems found or made and placed, each group's chain evened, the stems
// left over placed from their neighbours.  Failures set fittingFailed.
void counterControlRun(Fixed sideBearingX, Fixed sideBearingY, Fixed a);
