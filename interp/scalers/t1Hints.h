// Type 1 stem hints, direct fitting: each stem of a glyph is fitted on its
// own as its command runs (widths snapped to the font's standard stem
// widths, horizontal stems aligned with the blue zones, centres on pixel
// boundaries or centres by the parity of the width, drawn widths trimmed
// just below whole pixels) and enters one of two edge maps, x and y,
// through which the charstring interpreter maps every outline point before
// transforming it to device space.  Between edges a map interpolates,
// outside them it shifts.
//
// All values are 16.16; the transforms are the current set of t1Transform.
// One glyph is hinted at a time.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/scalers/t1Transform.h"

constexpr int kSnapEntries = 12;
constexpr int kBlueZonesMax = 32;
constexpr int kEdgeMapEntries = 128;

// A snap table: character widths ascending; a snap target has a device
// width >= 0, a secondary entry the negated device width, its alternative
// width and a preference (smaller preferred).
struct T1SnapTable {
    int count = 0;
    Fixed character[kSnapEntries] = {};
    Fixed device[kSnapEntries] = {};
    Fixed alternative[kSnapEntries] = {};
    Fixed preference[kSnapEntries] = {};
};

// Blue zones: per zone its upper and lower bound in character space (word 1
// <= word 0) and their device positions.
struct T1BlueZones {
    int count = 0;
    Fixed zone[kBlueZonesMax][4] = {};
    std::uint32_t bottomMask = 0; // zone 0 is always a bottom zone
    Fixed fuzz = 0;
    Fixed shiftThreshold = 0;
    Fixed overshootScale = 0;
};

// What the hints read of the scaler instance.
struct T1HintParameters {
    T1SnapTable vertical;   // table V: x widths of vertical stems
    T1SnapTable horizontal; // table H: y widths of horizontal stems
    T1BlueZones blues;
};

constexpr std::uint16_t kEdgeLower = 0x200;
constexpr std::uint16_t kEdgeUpper = 0x100;
constexpr std::uint16_t kEdgeAnchored = 0x001;

struct T1Edge {
    std::int16_t partner;
    Fixed unfitted;
    Fixed fitted;
    std::uint16_t flags;
    Fixed slope;
};

struct T1EdgeMap {
    int count = 0; // always even: two edges per stem
    T1Edge edges[kEdgeMapEntries];
    Fixed pixelSize = 0; // one device pixel in character units along the map's axis
};

// The module state shared with the charstring interpreter.
struct T1HintState {
    T1EdgeMap x, y;
    bool mapsFinal = true;
    bool spacingRepairAllowed = true;
    bool spacingRepairMoved = false;
    bool smallSizeSpacing = false;
    bool referenceWidthMode = false;
    bool oddReferenceWidth = false;
    const T1HintParameters* parameters = nullptr;
};
extern T1HintState t1Hints;

// Thrown when a map would hold more than 64 stems: the font is invalid.
struct T1TooManyStems {};

void edgeMapsEmpty();

// Width snapping: whether a stem of character width a and device width
// *p snapped; *p updated.
bool stemWidthSnap(Fixed a, Fixed* p, const T1SnapTable& table);
// Where a stem of device width w centred at c goes.
Fixed stemCentrePlace(Fixed w, Fixed c);
// Half the drawn width in character units; vertical stems measure along x.
Fixed stemHalfWidth(Fixed halfCharacter, Fixed unsnapped, Fixed snapped, bool vertical);
// The rounded device length of the character-space vector (0, distance),
// less one pixel when asked, never below 0.
Fixed deviceLengthRounded(Fixed distance, bool subtractPixel);

// Direct fitting of one stem (edges in character space, side bearing
// added, low first) into its map.
void vstemFitDirect(Fixed low, Fixed high);
void hstemFitZones(Fixed low, Fixed high);
// The device centre a horizontal stem (edges low, high; device width f,
// signed) takes from the first blue zone holding its tested edge; false
// when no zone holds it.
bool hstemZoneCentre(Fixed low, Fixed high, Fixed f, Fixed* centre);
// Three stems as (start, width) pairs with the side bearing along their axis.
void stem3Fit(const Fixed* stems, Fixed sideBearing, bool horizontal);

void edgeMapInsertStem(T1EdgeMap* map, Fixed low, Fixed high, Fixed fittedLow, Fixed fittedHigh, bool anchored);
void edgeMapsFinish();
Fixed edgeMapApply(const T1EdgeMap& map, Fixed v);
