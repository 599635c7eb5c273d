// Operations on whole path records above the segment store (sharing, copy
// on write, conversion of the deferred kinds, release), the device-space
// appenders other modules use, and the path construction operators and
// line parameters of the graphics state.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/graphics/pathStore.h"

// A path's cached device region: a count and the region chain.
struct PathRegionRef {
    std::uint32_t refCount;
    ArenaOffset region;
};

inline SegmentHolder* segmentHolderOf(const PathRecord* path)
{
    return path->kind == kPathSegments ? arenaAt<SegmentHolder>(path->holder) : nullptr;
}
inline SegmentAppender* pathAppenderOf(const PathRecord* path)
{
    SegmentHolder* h = segmentHolderOf(path);
    return h ? &h->appender : nullptr;
}
inline SegmentStore* pathStoreOf(const PathRecord* path)
{
    SegmentAppender* a = pathAppenderOf(path);
    return a ? a->store : nullptr;
}

bool pathIsEmpty(const PathRecord* path);
FloatBox pathBBox(const PathRecord* path);
void pathRecordInit(PathRecord* path);
void pathRelease(PathRecord* path);
void pathCopy(PathRecord* dst, const PathRecord* src);
// One more reference to the path's holder and cached region.
void pathRetain(const PathRecord* path);
void pathHolderNew(PathRecord* path);
void pathMakePrivate(PathRecord* path);
void pathPrepareAppend(PathRecord* path, bool needCurrentPoint);
void pathToSegments(PathRecord* path);
void pathRegionRelease(PathRecord* path);
// Gives the path a cached device region made with a rule (the path then
// owns the chain); limitcheck, with the chain freed, when memory is short.
struct regionRecord;
void pathRegionAttach(PathRecord* path, regionRecord* region, int rule);
regionRecord* pathRegionOf(const PathRecord* path);
// Called with a cached region just before it is freed (the clip cache).
extern void (*regionReleaseHook)(regionRecord* region);
// Makes the path a quadrilateral of four corners (in path order).
void pathQuadSet(PathRecord* path, const FloatPoint corners[4]);
void pathAppendPath(PathRecord* src, PathRecord* dst);
void pathTranslateDevice(PathRecord* path, float dx, float dy);
void pathMoveToDevice(float x, float y, PathRecord* path);
void pathLineToDevice(float x, float y, PathRecord* path);
void pathCurveToDevice(float x1, float y1, float x2, float y2, float x3, float y3, PathRecord* path);
void pathClose(PathRecord* path);
// nocurrentpoint unless the current path has a segment; refreshes the
// state's current point from the path.
void currentPointRequire();
void newPath();
// The user box mapped through a matrix to a device box one unit wider on
// every side; rangecheck for an inverted box.
void userPathBBoxMap(const Matrix& matrix, const FloatBox& user, FloatBox* device);
// setbbox's core: bounds the current path by the device box.
void pathBoundsSet(const FloatBox& device);

// The target into which charpath accumulates glyph outlines.
struct CharpathTarget {
    PathRecord path;
    std::int32_t stroke;   // the outlines of stroked glyphs are wanted
};
// The font machinery's part of charpath: shows the string with painting
// appending glyph outlines to the target (path-accumulation mode is on).
// Until fonts are installed it adds nothing.
using CharpathShowProc = void (*)(const PSObject& string, CharpathTarget* target);
void charpathShowSet(CharpathShowProc proc);

// Start-up (stage 0): the holder pools.
void pathOpsInit(int stage);

// Operators.
void newpathOp();
void movetoOp();
void rmovetoOp();
void linetoOp();
void rlinetoOp();
void curvetoOp();
void rcurvetoOp();
void closepathOp();
void pathbboxOp();
void pathforallOp();
void flattenpathOp();
void reversepathOp();
void charpathOp();
void setlinewidthOp();
void currentlinewidthOp();
void setlinecapOp();
void currentlinecapOp();
void setlinejoinOp();
void currentlinejoinOp();
void setmiterlimitOp();
void currentmiterlimitOp();
void setdashOp();
void currentdashOp();
void setflatOp();
void currentflatOp();
void setbboxOp();
void setstrokeadjustOp();
void currentstrokeadjustOp();

constexpr std::int32_t kDashMaxElements = 11;
constexpr float kFlatnessMin = 0.2f;
constexpr float kFlatnessMax = 100.0f;
