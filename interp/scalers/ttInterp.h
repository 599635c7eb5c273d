// The TrueType instruction interpreter and the runs of the font program,
// the pre-program and glyph programs.
//
// Programs come from the font and are not trusted: the stack's depth,
// every point, contour, zone, storage, CVT and definition index and every
// jump are checked, a run has an instruction budget (loops over points
// spend it too) and calls nest to a bounded depth.  A program that breaks
// any of these ends its run with 0x1101.  A value missing from the stack
// reads as 0: fonts in use have glyph programs that end so.
#pragma once

#include <cstdint>

#include "interp/scalers/ttContext.h"

// A function or instruction definition (area 4, 8 bytes): its body as an
// offset and length within the program that defined it.
struct TtDefinition {
    std::uint32_t offset;
    std::uint16_t length;
    std::uint8_t program; // kTtProgramPre or kTtProgramFont; 0xFF: not defined
    std::uint8_t opcode;  // instruction definitions only
};
static_assert(sizeof(TtDefinition) == 8);

enum TtProgramKind : std::uint8_t { kTtProgramPre = 0, kTtProgramFont = 1, kTtProgramGlyph = 2 };

// Round states of the graphics state.
enum TtRoundState : std::uint8_t {
    kTtRoundGrid, kTtRoundHalfGrid, kTtRoundDoubleGrid, kTtRoundDownGrid, kTtRoundUpGrid, kTtRoundOff,
    kTtRoundSuper, kTtRoundSuper45
};

// Instructions a single run may execute, and how deep calls may nest.
constexpr std::uint32_t kTtInstructionBudget = 2000000;
constexpr int kTtCallDepthMax = 64;

// The glyph zone as a program sees it: the points of the glyph (or
// composite) being fitted, phantoms included, and its contours.
struct TtRunZone {
    TtZone zone;
    std::uint32_t points;
};

// Runs `code` (a program of `kind`) over the glyph zone and the twilight
// zone; calls reach definitions in `fontProgram` and `preProgram`.
// Answers 0, or 0x1101 when the program breaks a rule.
std::uint32_t ttProgramRun(TtContext& c, const TtRunZone& glyph, const TtBytes& code, TtProgramKind kind,
                           const TtBytes& fontProgram, const TtBytes& preProgram);

// Writes the graphics-state defaults into the default copy.
void ttGraphicsStateDefaults(TtContext& c);
// Runs the font program (first transformation after a font open).
std::uint32_t ttFontProgramRun(TtContext& c);
// Runs the pre-program for the current transformation.
std::uint32_t ttPreProgramRun(TtContext& c);
// Fetches the font program and pre-program, runs `code` of `kind` over
// the glyph zone, and releases them again.
std::uint32_t ttGlyphProgramRun(TtContext& c, const TtRunZone& glyph, const TtBytes& code);

// Rounding of a 26.6 value with an engine compensation, in the given state.
std::int32_t ttRound(const TtGraphicsState& gs, std::int32_t value, std::int32_t compensation);
