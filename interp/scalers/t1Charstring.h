// The Type 1 charstring interpreter: runs the decrypted charstring of one
// glyph (numbers, the argument stack, Subrs, every command of the Type 1
// charstring format, the OtherSubrs it performs itself, seac composites)
// and hands the outline in device space to five path procedures, or only
// measures the glyph.
//
// Font data is outside input: every read is bounded by the length the
// client gives, every stack and store is bounded, and a run does a bounded
// amount of work; anything malformed ends the glyph with kT1Malformed.
//
// Hinting fits each stem directly as its command runs (t1Hints), or, for
// instances that ask for it and glyphs that call OtherSubr 6, fits all the
// glyph's stems together after a survey run (t1StemNodes); counter control
// (OtherSubrs 12 and 13) evens the counters the font names.  Points go
// through the edge maps the fitting made.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/scalers/t1Hints.h"
#include "interp/scalers/t1Transform.h"

// Results.
constexpr int kT1Done = 0;
constexpr int kT1SeacMet = 1;        // seac with kT1StopAtSeac: the seac record is filled
constexpr int kT1Malformed = -1;
constexpr int kT1NoGlyphData = -11;  // the client supplied no charstring or Subr
// OtherSubr 4 called with other than one operand, or more than 64 stems on
// one axis in a hint set: the caller raises invalidfont.
constexpr int kT1InvalidFont = -20;

// Request flags.
constexpr std::uint32_t kT1Hint = 1;
constexpr std::uint32_t kT1StopAtSeac = 2;
constexpr std::uint32_t kT1MetricsOnly = 4;
constexpr std::uint32_t kT1BaseComponent = 8;
constexpr std::uint32_t kT1AccentComponent = 16;
// Each component of a seac composite is rasterised on its own, the accent
// first at its own place, then the base; the two are merged at the base's
// endchar with the accent moved by its offset in whole pixels.  A plain
// glyph is ended once the same way.
constexpr std::uint32_t kT1SeparateComponents = 32;

// What fetch is asked for.
constexpr int kT1FetchSubr = 0;
constexpr int kT1FetchGlyph = 1;
constexpr int kT1FetchGlyphOfCode = 2;

constexpr int kT1ArgumentStack = 24;
constexpr int kT1MaxSubrDepth = 10;
constexpr int kT1MaxMasters = 16;
// Commands a run may execute before it is given up (Subrs calling Subrs
// can otherwise multiply the work without end).
constexpr std::int64_t kT1CommandBudget = 2000000;
// Restarts of a glyph (hint replacement, global hinting, composites) a run
// may make.
constexpr int kT1RestartBudget = 32;

constexpr std::uint32_t kT1SmallSizeSpacing = 0x10;
// Hint every glyph by global fitting: a survey run first.
constexpr std::uint32_t kT1TwoPassHinting = 0x20;

struct T1Bytes {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};

// What the interpreter reads of the scaler instance.
struct T1Instance {
    Fixed matrix[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0}; // after instanceMatrixSetup
    std::uint32_t flags = 0; // kT1HintX, kT1HintY, kT1AxisExchange, kT1SmallSizeSpacing, kT1TwoPassHinting
    const T1HintParameters* hints = nullptr;              // snap tables and blue zones
    std::int32_t outlineMode = 0;                         // 2: the reference-width mode
    Fixed referenceWidth = 0;
    Fixed counterParameter = 0; // pixels of error accepted to keep a group of counters even
    std::int32_t subrCount = 0;
    std::int32_t subrOffset = 0;
    std::int32_t transientSize = 32;
    Fixed* transient = nullptr; // allocated through the client on first use
    std::int32_t masters = 0;
    Fixed weights[kT1MaxMasters] = {};
    std::uint32_t seed = 0;
};

struct T1Client {
    // The glyph (kind kT1FetchGlyph), a Subr by number or a glyph by
    // character code; empty for none.  The data stay valid until the next
    // fetch.
    T1Bytes (*fetch)(int kind, std::int32_t index, void* clientData) = nullptr;
    // An OtherSubr run by the font's PostScript: the n arguments, then n,
    // then its number; results are written over the array from its start.
    // May be absent.
    int (*runOtherSubr)(std::int32_t countPlusOne, Fixed* values, void* clientData) = nullptr;
    // May be absent: the transient array then cannot be had.
    void* (*allocateBlock)(std::uint32_t bytes, void* clientData) = nullptr;
    void* clientData = nullptr;
};

struct T1PathProcs {
    void (*begin)(void* context) = nullptr; // may be absent
    void (*moveTo)(const T1Point* point, void* context) = nullptr;
    void (*lineTo)(const T1Point* point, void* context) = nullptr;
    void (*curveTo)(const T1Point* current, const T1Point* c1, const T1Point* c2, const T1Point* end,
                    void* context) = nullptr;
    void (*closePath)(void* context) = nullptr;
    void* context = nullptr;
};

// Supply modes: which character-space values the caller gives.
constexpr std::int32_t kT1SupplyWidthX = 1;
constexpr std::int32_t kT1SupplySideBearingXWidthX = 2;
constexpr std::int32_t kT1SupplyAll = 4;

struct T1Metrics {
    Fixed sideBearingX = 0;
    Fixed sideBearingY = 0;
    Fixed widthX = 0;
    Fixed widthY = 0;
    std::int32_t supplyMode = 0;
    T1Point deviceSideBearing{};
    T1Point deviceWidth{};
};

struct T1Seac {
    T1Point accentOffset{}; // device units, exchanged with the axes
    std::int32_t accentCode = 0;
    std::int32_t baseCode = 0;
};

// What a run with kT1SeparateComponents calls around each component.
struct T1Components {
    // A component's pass begins: the accent's with its offset from the
    // composite in whole pixels (where the glyph's clip lies for it), any
    // other with (0, 0).
    void (*begin)(std::int32_t dx, std::int32_t dy, void* context) = nullptr;
    // A component is drawn: it is rasterised and united with what the
    // components before it left, those moved by (dx, dy) whole pixels.
    // Non-zero ends the run with that result.
    int (*end)(std::int32_t dx, std::int32_t dy, void* context) = nullptr;
    void* context = nullptr;
};

struct T1Request {
    std::uint32_t flags = 0;
    T1Seac* seac = nullptr; // written by seac; read by component runs
    const T1Components* components = nullptr; // with kT1SeparateComponents
};

// Runs one glyph.  paths may be null only with kT1MetricsOnly.
int type1CharstringRun(T1Instance* instance, const T1Client* client, T1Metrics* metrics, const T1PathProcs* paths,
                       T1Request* request);
