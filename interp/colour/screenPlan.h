// Screen planning and filling: the plan of one screen (its cell, the
// integer tile that holds it and, for accurate screens, the supercell of
// several cells), the table of screen procedures the builder drives, and
// the default fill that samples a spot function cell by cell or copies a
// threshold array, ordering each cell's samples into thresholds 1..255.
#pragma once

#include <cstdint>

#include "interp/colour/screen.h"
#include "interp/arith/fixed.h"

// A spot function evaluated at a position given as two 2.30 fractions in
// 0..1; the answer is a 2.30 value (clamped by the caller).
using SpotEvaluator = Frac (*)(std::intptr_t argument, Frac x, Frac y);

// One sample of a cell: the sort key and the reduced pixel position.
struct SpotSample {
    std::uint8_t bytes[8];
};

struct SamplingRecord {
    std::int32_t a;
    std::int32_t F[4];
    std::int32_t E[4];
    std::int32_t adjA[4];
    float s;
    std::int32_t n;
    SpotSample* samples;
    std::intptr_t spotArgument;
};

struct EdgeItem;

struct SupercellRecord {
    EdgeItem* items;
    std::int32_t itemBytes;
    EdgeItem** pointers;
    std::int32_t pointerBytes;
    EdgeItem** sides;
    std::int32_t sideBytes;
    std::int32_t cellCount;
    std::int32_t* balance;
    std::int32_t sideCapacity;
    std::int32_t itemCount;
    std::uint8_t balancing;
};

constexpr std::uint8_t kPlanSpot = 0x80;
constexpr std::uint8_t kPlanAccurate = 0x40;
constexpr std::uint8_t kPlanSupercell = 0x20;
constexpr std::uint8_t kPlanStream = 0x10;
constexpr std::uint8_t kPlanTwoSquares = 0x08;

struct ScreenPlan {
    std::uint8_t flags;
    float cell[4];
    float accurate[4];
    std::int32_t A[4];
    std::int32_t B[4];
    SpotEvaluator spot;
    std::intptr_t spotArgument;
    SamplingRecord sampling;
    SupercellRecord supercell;
};

using ScreenLocateProc = std::uint8_t* (*)(std::int32_t x, std::int32_t y, std::uint8_t** segmentEnd);
using ScreenFitCheck = int (*)(std::int32_t count, const TileGeometry* geometries);

struct ScreenClient;

struct ScreenProcs {
    ScreenPlan* (*newSpotPlan)(SpotEvaluator spot, std::intptr_t argument, int accurate, const float* cell,
                               const ScreenClient* client);
    ScreenPlan* (*newThresholdPlan)(std::int32_t first, std::int32_t second, int fromStream, int twoSquares,
                                    const ScreenClient* client);
    int (*planAll)(std::int32_t count, ScreenPlan** plans, TileGeometry* geometries, float (*matrices)[4],
                   ScreenFitCheck fitCheck);
    int (*fill)(ScreenPlan* plan, const TileGeometry* geometry, std::intptr_t resource, ScreenLocateProc locate);
    Frac (*spotEval)(ScreenPlan* plan, std::intptr_t argument, Frac x, Frac y);
    void (*freePlan)(ScreenPlan* plan);
};

// ---- Planning ------------------------------------------------------------------------

ScreenPlan* spotPlanNew(SpotEvaluator spot, std::intptr_t argument, int accurate, const float* cell,
                        const ScreenClient* client);
ScreenPlan* thresholdPlanNew(std::int32_t first, std::int32_t second, int fromStream, int twoSquares,
                             const ScreenClient* client);
int screenPlanFit(std::int32_t count, ScreenPlan** plans, TileGeometry* geometries, float (*matrices)[4],
                  ScreenFitCheck fitCheck);
int screenPlanOne(ScreenPlan* plan, float m[4], TileGeometry* geometry, ScreenFitCheck fitCheck);
int screenPlanEvaluate(ScreenPlan* plan, const double* p, const double* D, const double* N, std::int32_t storage,
                       bool commit);
void latticeTile(std::int32_t a, std::int32_t e, std::int32_t b, std::int32_t f, std::int32_t* height,
                 std::int32_t* width, std::int32_t* shift);
void tileFromMatrix(const std::int32_t M[4], TileGeometry* geometry);
void cellBasisReduce(std::int32_t M[4]);
void cellMatrixRound(float m[4], std::int32_t k);
void screenPlanFree(ScreenPlan* plan);

// ---- Filling -------------------------------------------------------------------------

int screenFill(ScreenPlan* plan, const TileGeometry* geometry, std::intptr_t resource, ScreenLocateProc locate);
void thresholdAssign(SamplingRecord* sampling, ScreenLocateProc locate, std::int32_t count);
void sampleHeapSort(SpotSample* samples, std::int32_t elementSize, std::int32_t count);
std::int32_t roundedDiv(std::int64_t p, std::int64_t q);
std::int32_t screenRandom();
void screenRandomReset();
void spotSampleStore(SpotSample* s, std::int32_t value, std::int32_t x, std::int32_t y);
std::int32_t spotSampleKey(const SpotSample* s);
void spotSamplePosition(const SpotSample* s, std::int32_t* x, std::int32_t* y);
void spotEvaluate(ScreenPlan* plan, Frac u, Frac v, SpotSample* sample);
// The supercell distribution and fill.
void supercellFill(ScreenPlan* plan, ScreenLocateProc locate);

// ---- The screen procedures -----------------------------------------------------------

const ScreenProcs* screenProcsCurrent();
void screenProcsInstall(const ScreenProcs* table);
void screenProcsGet(ScreenProcs* out);
void screenProcsGetDefault(ScreenProcs* out);
void screenProcsInitDefault();
