// Glyph metrics and cache devices: the operators a glyph procedure calls
// (setcachedevice, setcachedevice2, setcharwidth), the set-up that turns a
// glyph's metrics and box into the show's metrics, decides whether the
// glyph can be cached and asks the device for a cache device, and the
// metric completions of glyphs a scaler rendered.  Device values kept in
// the show are 16.16; a glyph whose metrics or box reach 8192 device pixels
// is painted onto the page and not cached.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"

struct GlyphState;
struct ShowContext;

// Largest device value (pixels) the show keeps in 16.16.
constexpr float kGlyphDeviceLimit = 8192.0f;

// A glyph's metrics: advance for writing mode 0, advance for writing mode
// 1, character box lower-left and upper-right, origin vector (mode 0 origin
// to mode 1 origin); user or character space.
struct GlyphMetricsRecord {
    float w0x, w0y;
    float w1x, w1y;
    float llx, lly;
    float urx, ury;
    float vx, vy;
};

// The running show (an impossible state without one: glyph production
// runs inside a show).
ShowContext* glyphShowRequire();

void setcachedeviceOp();
void setcachedevice2Op();
void setcharwidthOp();

// Answers 1 when the glyph is to be painted (into the cache device now
// installed, or onto the page at the placed origin) with the device offset
// of the glyph origin in offset, 0 when nothing is to be painted.
int cacheDeviceSetup(const GlyphMetricsRecord& metrics, float offset[2]);
// Device box as 16.16; margin adds 5 pixels each way.  1 cache device
// installed, 0 an empty glyph already marked, -1 no cache device.
int cacheDeviceRequest(Fixed llx, Fixed lly, Fixed urx, Fixed ury, bool margin);
// Moves the CTM to the show position (writing mode 1: less the vertical
// origin); offset gets the whole-pixel device position.  0 in measure-only
// mode (nothing placed).
int glyphOriginPlace(float offset[2], FloatPoint verticalOrigin);
// Both writing-mode advances of the show from (wx, wy) through the matrix;
// a vector beyond the fixed-point range switches the show to float
// positions.
void glyphAdvanceSet(float wx, float wy, const Matrix& matrix);

// The glyph frame's end: a cache device without a finished mark is given
// up (error path); a finished one leaves its mark pending and the mode-1
// offset made relative to the mode-1 origin.
void cacheDeviceAbandon(ShowContext* show);
void cacheDeviceSettle(ShowContext* show);
// The end of a glyph frame begun at graphics-state depth: on the error path
// a cache device without a mark is given up; the states the frame pushed
// are popped (the cache device finishes its mark as it goes); the cache
// device is settled.  show may be none.
void glyphFrameEnd(ShowContext* show, std::int32_t depth, bool failed);

// Metrics of a bitmap a scaler rendered into the show: bitmap offset from
// the glyph box, advances (and vertical metrics); a glyph that cannot be
// placed in fixed point is not cached.
void glyphMetricsFinish(GlyphState* glyph, bool large);
// The show's metrics of a glyph from the scaler's metrics, with the
// vertical metrics.
void glyphMetricsLarge(GlyphState* glyph);
// The completion for glyphs whose vertical metrics come from CDevProc: the
// metrics in character space through the procedure, then into the show
// (or, when they reach too far, the glyph placed through the one-shot
// displacement and not cached).
void glyphMetricsWithCDevProc(GlyphState* glyph);
// The glyph's Metrics entry (side bearing and advance, in the supply mode
// its shape gives) and Metrics2 entry (vertical advance and origin vector)
// into the glyph state; a wrong shape is invalidfont.
void glyphMetricsOverride(GlyphState* glyph);
// Vertical metrics of a glyph: the default ones (w1 = (0, -1000), v =
// (w0x / 2, 880)) when the descriptor asks for them, else the font's
// CDevProc run on the ten values and the glyph's key, under a graphics
// state whose CTM is matrix.
void glyphVerticalMetrics(GlyphState* glyph, GlyphMetricsRecord* metrics, const Matrix& matrix);
// A device vector or point in 16.16 when within 8192 pixels.
bool vectorToDevice(float x, float y, const Matrix& matrix, Fixed out[2]);
bool pointToDevice(float x, float y, const Matrix& matrix, Fixed out[2]);
