// Colour rendering of CIE-based colour: the state each colour-rendering
// record keeps for the space it last met (which steps of the pipeline are
// identities, matrices combined ahead of time, tables built from them),
// the chain of stages that the grid builder samples, the 17-point grids and
// their integer interpolation, and the exact per-colour evaluation.
//
// The pipeline, as the language defines it: the space's RangeABC clamp,
// DecodeABC, MatrixABC, RangeLMN clamp, DecodeLMN, MatrixLMN; then the
// rendering dictionary's MatrixPQR, RangePQR and TransformPQR (when the
// white or black points differ), MatrixLMN, EncodeLMN, RangeLMN, MatrixABC,
// EncodeABC, RangeABC, and the optional RenderTable with its T procedures.
//
// Matrices are 3 x 3 floats in row order applied to a row vector:
// out[j] = in[2] M[2][j] + (in[0] M[0][j] + in[1] M[1][j]).
#pragma once

#include <cstdint>

#include "interp/colour/colour.h"
#include "interp/colour/sampledTransfer.h"

// Kinds of a rendering state.
constexpr std::int32_t kRenderGrid = 0;
constexpr std::int32_t kRenderTableOnly = 1;
constexpr std::int32_t kRenderDirect = 2;
constexpr std::int32_t kRenderExact = 3;

// Destinations of a table build: gray, three-component, CMYK.
constexpr std::int32_t kDestGray = 0;
constexpr std::int32_t kDestRgb = 1;
constexpr std::int32_t kDestRgbAlt = 3;
constexpr std::int32_t kDestCmyk = 4;

// A look-up record over a grid of entry-size byte entries: every table has
// 256 entries, one per sample byte.  Offsets are 32-bit, so a RenderTable
// string of up to 65535 bytes is addressed whole, and every cell index is
// held inside its axis.
struct GridLookup {
    std::int16_t entrySize;
    std::int32_t bStride;       // entry size x NC
    std::int32_t diagonalStride; // entry size x (NC + 1)
    std::int16_t* aFraction;    // 0..32 within the cell
    std::int16_t* bFraction;
    std::int16_t* cFraction;
    const std::uint8_t** aSlab; // the cell's A slab (or RenderTable string)
    const std::uint8_t** a1Slab; // the next one
    std::int32_t* bOffset;      // B cell index x B stride
    std::int32_t* cOffset;      // C cell index x entry size
    std::int16_t diagonalShift; // 3 when T-procedure tables follow, else 5
    std::int16_t trilinearShift; // 5 when T-procedure tables follow, else 7
};

struct ColourRenderingState {
    std::uint32_t stamp;        // the serial of the space last set up for (32 bits: never wraps into a match)
    std::int32_t kind;
    std::int32_t decodeABC, decodeLMN, pqr, encodeLMN, encodeABC;
    std::int32_t spaceMatrixABC, dictMatrixABC, spaceMatrixLMN, combinedMatrix, pqrOutMatrix;
    std::int32_t tProcs;        // the RenderTable has T procedures
    float renderTableScale[3];
    float combined[9];
    float pqrOut[9];
    float pqrPoints[24];        // source white, black; destination white, black: each in XYZ then PQR
    std::uint8_t* tTables[4];   // 1021 bytes each
    GridLookup* renderTableLookup;
    GridLookup* gridLookup;
    std::uint8_t** gridSlabs;   // 17 slab pointers
    // What the tables were built for: an image with another decode range
    // or (for a grid) another destination has them built again.
    std::int32_t builtDestination;
    float builtDecode[6];
};

// One step of the chain: matrix on the input, clamp to the ranges, then the
// procedures (an evaluator code and reference each, as the colour records
// keep them).
struct ColourStage {
    float ranges[6];
    float matrix[9];
    std::int16_t coefficients[9];
    const std::uint32_t* evals;  // null: no procedures
    const ArenaOffset* procs;
    const float* extra;          // the PQR points for TransformPQR, else null
    std::int16_t* tables[3];
    std::int16_t shifts[3];
    std::int32_t offsets[3];
    ColourStage* fused;
    ColourStage* following;
};

// ---- Utilities ----
void matrixConcat3(const float a[9], const float b[9], float out[9]);
int matrixInvert3(const float m[9], float out[9]);
int matrixNotIdentity(const float m[9]);
void matrixIdentitySet(float m[9]);
void vectorTransform3(float v[3], const float m[9]);

// Runs one colour procedure on *value, inside the temporaries-stack mark:
// what the procedure leaves on the temporaries stack is cut back.  An error
// inside (an interrupt too) goes on to the caller.
void colourProcedureCall(std::uint32_t eval, ArenaOffset reference, float* value, const float* extra = nullptr);
// Whether any of three procedure references is set.
bool colourProceduresPresent(const ArenaOffset procs[3]);

// ---- State and stage chain ----
// The record's state for the space (a CIE space descriptor: its device
// block word holds the space's stamp record).  Raises limitcheck when the
// state cannot be allocated or MatrixPQR is singular.
void colourRenderingStateSetup(ColourSpaceDescriptor* space, ColourRenderingBody* rendering);
ColourRenderingState* colourRenderingStateOf(const ColourRenderingBody* rendering);
void colourStageChainBuild(const ColourSpaceDescriptor* space, const ColourRenderingBody* rendering,
                           ColourStage stages[5]);
void colourStageChainSimplify(ColourStage** first);
void colourStageEvaluate(float* value, int index, const ColourStage* stage);
void colourProcInvert(std::uint32_t eval, ArenaOffset reference, float* result, float target);
void colourStageChainFree(ColourStage stages[5]);
void colourTablesRelease(ColourRenderingState* state);
// Frees a state's grid (slabs and look-up); the RenderTable's survive.
void gridDrop(ColourRenderingState* state);
// Drops a rendering record's state and its RenderTable string pointers.
void colourRenderingRelease(ColourRenderingBody* rendering);
void freeAndClear(void** block);

// ---- Grids ----
// Brings the state to kind 0, 1 or 2 for the space; raises limitcheck when
// a table cannot be allocated or a stage range is too narrow for fixed
// point (the state may then hold part of its tables).
void colourTablesBuild(ColourSpaceDescriptor* space, ColourRenderingBody* rendering, const SampledTransfer* transfer,
                       const float* decode, std::int32_t destination);
// colourTablesBuild for every caller that can go on without tables: a
// failure of the build itself (its allocations, a range too narrow) leaves
// the state in kind 3 for exact evaluation; anything else (an error or an
// interrupt in a procedure) releases the tables and is raised again.
void colourTablesBuildOrExact(ColourSpaceDescriptor* space, ColourRenderingBody* rendering,
                              const SampledTransfer* transfer, const float* decode, std::int32_t destination);
GridLookup* gridLookupCreate(int tFlag, std::int32_t m, std::int32_t na, std::int32_t nb, std::int32_t nc,
                             const std::uint8_t* const* slabs, const float step[3], const float offset[3]);
int gridLookupMatches(const GridLookup* record, int tFlag);
void gridLookupFree(GridLookup* record);
void gridLookupInterpolate(const GridLookup* g, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int32_t n,
                           std::int32_t* out);
// Test hook: the build's allocations fail after n more succeed (-1: never).
void colourTableAllocFailAfter(std::int32_t n);

// ---- Exact evaluation ----
void renderTableInterpolate(const ColourRenderingBody* rendering, const float in[3], float* out);
void cieColourEvaluate(const ColourSpaceDescriptor* space, const ColourRenderingBody* rendering, float v[4]);
void cieColourToRgb(const ColourSpaceDescriptor* space, const ColourRenderingBody* rendering, float v[4],
                    std::int32_t out[4]);
void cieColourToCmyk(const ColourSpaceDescriptor* space, const ColourRenderingBody* rendering,
                     const SampledTransfer* transfer, float v[4], std::int32_t out[4]);
void cmykToRgbValues(const float in[4], std::int32_t out[4]);
void rgbToCmykValues(const SampledTransfer* transfer, const float rgb[3], std::int32_t out[4]);
// A float to an integer by truncation, saturated, not-a-number as 0.
std::int32_t colourTruncate(double v);
