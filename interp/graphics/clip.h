// Clipping and the view clip.
//
// The clip of a graphics state is a path with a cached device region;
// clip and eoclip intersect it with the current path (the region by region
// algebra, the segments by the exact intersection of the two fills).  A
// context's view clip applies to every graphics state: painting uses the
// intersection of clip and view clip, kept in a most-recently-used cache
// of 20 pairs.  Also here: a rectangle mapped to device space, which
// clipping, the rectangle operators and the image code share.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/region.h"
#include "interp/graphics/pathStore.h"

constexpr std::int32_t kClipCacheSize = 20;

// The path's cached region made with the rule (made now when missing or
// made with the other rule).  An empty path gets an empty region.
regionRecord* pathRecordRegion(PathRecord* path, int rule);
bool pathRecordIsRectangle(PathRecord* path);

// The region painting uses (clip and view clip), null for an empty clip.
regionRecord* clipResultCurrent();
FloatBox clipResultBounds();
bool clipIsRectangle();

void clipIntersectPath(PathRecord* path, int rule);
void clipOp(int rule);
void clipPathOp();
void clipSerialAdvance();

// A rectangle through a matrix: the device box, its corners (path order),
// optionally a quadrilateral path with its region and the region alone
// (an empty trapezoid list of capacity 7 or more), made when the box is
// within +-16000 (*regionMade).  Answers whether the rectangle is
// axis-aligned in device space.
bool rectTransformToDevice(const Matrix& m, float x, float y, float w, float h, FloatBox* box,
                           FloatPoint corners[4], PathRecord* path, bool* regionMade, regionRecord* region);

// The view clip.
void viewClipSet(PathRecord* path, int rule);
void viewClipRelease();
// save (level after the save) and restore (level restored to).
void clipSaveHook(int save, std::int32_t level);
// Entries in the clip cache (tests).
std::int32_t clipCacheCount();
void clipModuleInit(int stage);

// Operators.
void clipOpNonzero();
void eoclipOp();
void clippathOp();
void initclipOp();
void viewclipOp();
void eoviewclipOp();
void rectviewclipOp();
void initviewclipOp();
void viewclippathOp();
