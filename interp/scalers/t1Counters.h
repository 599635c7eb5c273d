// Type 1 counter control: the white spaces between stems of one direction
// (the bowls of an m, the gaps of an E) are kept even at small sizes.  A
// chain of stems linked by counters is equalised: counters of nearly equal
// gaps form groups with one gap, the pixels the chain's span allows are
// shared out in an order that disturbs the fewest groups, and the chain's
// stems are placed from its top down.
//
// Stems and counters live in caller-owned arrays and refer to each other by
// index (-1 for none), so the arrays may grow without breaking links.  All
// values are 16.16; device positions run forward (start below end) or
// backward along an axis, and a chain is equalised in either.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"

struct T1StemNode {
    Fixed start = 0, end = 0;    // edges in character space, as the stem command gave them
    Fixed deviceStart = 0, deviceEnd = 0;
    Fixed fittedStart = 0, fittedEnd = 0;
    Fixed width = 0;             // fitted width, whole pixels
    Fixed characterWidth = 0;    // width in character units
    Fixed unsnappedWidth = 0;    // the device width as first measured
    Fixed halfWidth = 0;         // half the drawn width, character units
    Fixed extentMin = 0, extentMax = 0; // extent along the stem, character units
    bool horizontal = false;
    bool anchored = false;
    bool active = false;           // in the current hint set (the survey)
    bool snapped = false;          // width snapped to a standard width
    bool placedByCounters = false; // left to be placed from its neighbours
    std::uint16_t sortPosition = 0;
    std::uint16_t chainDepth = 0;
    int countersAbove = -1; // list through the counters' next links
    int counterBelow = -1;
};

struct T1CounterNode {
    int next = -1;
    Fixed gap = 0; // upper stem's device start minus lower stem's device end
    int upper = -1, lower = -1;
    std::uint8_t groupIndex = 0; // position of the last counter of its group
    bool merged = false;
    Fixed groupMin = 0, groupMax = 0;
    Fixed fittedGap = 0;
};

// The counters of one chain, in chain order (top first), at most this many.
constexpr int kCounterChainMax = 64;

// Groups the counters listed (in chain order) whose gaps differ by no more
// than limit and gives each group one fitted gap.
void counterGroupsForm(T1CounterNode* counters, const int* list, int n, Fixed limit);
// Puts the listed counters into the order in which they receive the extra
// pixel, and renumbers their groups by position.
void counterOrder(const T1StemNode* stems, T1CounterNode* counters, int* list, int n, bool horizontal);
// Equalises the chain hanging below stem top and places its stems.  A stem
// with no counter below is no chain: nothing happens.  a is the instance's
// counter parameter (pixels of error accepted to keep a group equal).
void counterChainFit(T1StemNode* stems, T1CounterNode* counters, int top, Fixed a);
// Whether the counter can be seen: its stems' common extent is not mostly
// covered by stems lying between them in sort order.
bool counterVisible(const T1StemNode* const* sorted, int stemCount, const T1StemNode* stems,
    const T1CounterNode& counter);
// Equalises the visible counters between a glyph's stems chain by chain,
// deepest chains first, then places the stems left over from their
// neighbours.  scratch holds at least stemCount pointers (the stems in sort
// order afterwards); false when it does not.
bool countersEqualiseGlobal(T1StemNode* stems, int stemCount, T1CounterNode* counters, int counterCount,
    T1StemNode** scratch, int scratchCapacity, Fixed a);

// The counter-control values of a glyph read into groups of stems.
struct T1CounterGroups {
    static constexpr int kStemsMax = 150; // two values a stem, 300 values
    static constexpr int kGroupsMax = 63;
    int stemCount = 0;
    Fixed low[kStemsMax] = {}, high[kStemsMax] = {};
    int groupCount = 0;
    int groupEnd[kGroupsMax] = {};           // one past each group's last stem
    bool groupHorizontal[kGroupsMax] = {};
};
// values as collected (each call's operands last pushed first); false when
// there are none, a count or a stem runs past them, a stem has zero width,
// or more than 63 groups end.
bool counterValuesRead(const Fixed* values, int count, Fixed sideBearingX, Fixed sideBearingY,
    T1CounterGroups* out);

// Places every stem left to its neighbours (placedByCounters) from the stem
// it lies within or that lies within it, keeping its fitted width: its
// fitted start moves with the difference of the fitted widths in the
// proportion its device start has within the pair.  sorted holds one
// direction after the other, each ascending by device start.
void stemsInterpolate(T1StemNode* const* sorted, int n);
// Sorts the stems into scratch as stemsInterpolate wants them and places
// the stems left to their neighbours; false when scratch holds fewer than
// n pointers.
bool stemsInterpolateAll(T1StemNode* stems, int n, T1StemNode** scratch, int scratchCapacity);
