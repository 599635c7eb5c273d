// Ink limiting (toner reduction): the compression task lowers the ink of
// heavy colours as it compresses a colour page, so that the copier never
// lays more toner than it can fix.  The settings and the limit itself live
// here, apart from the task, so that whatever shows the copier's page
// (pstool on a disk with the copier's device files) shows it with the same
// ink as the engine gets it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interp/roda.h"

// Changeable from the debugging shell.
extern int gl_DoTonerReduction; // ink limiting on (1, as it starts) or off (0)
extern int gl_maxToner;         // the ink limit in byte units (561)

// The ink limit of one CMYK colour (cyan in the high byte).
std::uint32_t mirelCompColorAdjust(std::uint32_t colour);
std::uint32_t qbxCompColorAdjust(std::uint32_t colour, int maxToner);

// A colour as the compression task hands it to the engine with the
// settings above: unchanged with toner reduction off, otherwise limited by
// the copier's limit (gl_maxToner 561) or by the plain one.  A colour of
// black ink only is never changed.
std::uint32_t tonerReduced(std::uint32_t colour);

// The same for `count` pixels of four bytes (cyan first), in place; true
// when any of them changed.
bool tonerReducePixels(std::uint8_t* pixels, std::size_t count);

// Whether the controller limits the ink of the pages of an engine so
// described: the pages of a band device are compressed (frame devices get
// them as rendered), and a colour page's colours go through the limit.
bool compressedEngine(const RODADeviceDescription& engine);
bool inkLimitedEngine(const RODADeviceDescription& engine);
