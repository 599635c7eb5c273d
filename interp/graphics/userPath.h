// User paths: a path given whole as an operand, either an array (or packed
// array) of numbers and path operators that begins with setbbox, or an
// encoded pair of operand data and an operator string.  The reader checks
// the structure and the bounding box, then walks the segments in device
// space: appended to a path (uappend), or handed to a client's segment
// procedures (filling and stroking), in floats or, when that reproduces the
// float geometry closely enough, in 16.16 fixed point.
//
// Every path is read with the CTM's translation rounded to whole device
// units, so that a cached rendering can be moved to any other translation
// by whole pixels.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/objects/numArray.h"
#include "interp/objects/object.h"
#include "interp/graphics/pathStore.h"
#include "interp/graphics/pathWalk.h"

// Operators: the bytes of an operator string and the operators of arrays.
enum UserPathOp : int {
    kUpSetbbox = 0,
    kUpMoveto = 1,
    kUpRmoveto = 2,
    kUpLineto = 3,
    kUpRlineto = 4,
    kUpCurveto = 5,
    kUpRcurveto = 6,
    kUpArc = 7,
    kUpArcn = 8,
    kUpArct = 9,
    kUpClosepath = 10,
    kUpUcache = 11,
    kUpOpCount = 12,
};
// Operands each operator takes.
extern const std::uint8_t UserPathOperandCount[kUpOpCount];
// An operator-string byte above this repeats the next one (byte - 32) times.
constexpr std::uint8_t kUpRepeatBase = 32;

// Reader flags.
constexpr std::uint32_t kUpEncoded = 0x001;
constexpr std::uint32_t kUpPacked = 0x002;
constexpr std::uint32_t kUpBeganUcache = 0x004;         // began with ucache
constexpr std::uint32_t kUpHasMoveto = 0x008;       // append mode: a moveto was appended
constexpr std::uint32_t kUpDropTrailingMove = 0x010;
constexpr std::uint32_t kUpFixedOutput = 0x020;     // segment procedures take 16.16
constexpr std::uint32_t kUpFixedFlatten = 0x040;    // curves through the 16.16 flattener
constexpr std::uint32_t kUpGuardBox = 0x080;        // the flattener words are a guard box
constexpr std::uint32_t kUpFillWanted = 0x100;      // cache: a fill (else a stroke)
constexpr std::uint32_t kUpEvenOdd = 0x200;
constexpr std::uint32_t kUpOutlineOnly = 0x400;     // cache: a stroke outline (ustrokepath)
constexpr std::uint32_t kUpUncachedResult = 0x800;  // cache: the region is the caller's

// Reader states.
constexpr int kUpStatePending = 0; // a moveto not yet delivered
constexpr int kUpStateOpen = 1;    // a subpath is open
constexpr int kUpStateNone = 2;    // no current point
constexpr int kUpStateAppend = 3;  // appending to a path

// Matrix kinds of the fixed walk.
enum UserPathMatrixKind : int {
    kUpKindIdentity = 0,   // (x, y)
    kUpKindFlipY = 1,      // (x, -y)
    kUpKindScale = 2,      // (x a, y d)
    kUpKindSwap = 3,       // (y c, x b)
    kUpKindGeneral = 4,
};

struct PathRecord;

struct UserPathReader {
    PSObject operand;            // the user path as popped
    PSObject source;             // arrays: the elements after setbbox
    int state;
    FloatBox deviceBox;          // the setbbox box in device space, one unit wider
    FloatBox userBox;
    FloatPoint start, current;   // device points
    WalkPointProc moveto, lineto;
    WalkCloseProc closepath, endOpen;
    WalkBracketProc curveBracket; // may be null
    void* client;                // given to the segment procedures
    float flatness;
    Fixed flatnessFixed;
    std::uint32_t flags;
    Matrix matrix;               // the CTM with a whole-unit translation
    Fixed fixedMatrix[6];        // a b c d tx ty in 16.16
    int kind;
    Fixed fixedBox[4];           // x min, y min, x max, y max
    Fixed fixedStart[2], fixedCurrent[2];
    Fixed words[4];              // the flattener's guard box
    PSObject numbers;            // encoded: the operand data
    NumArrayReader numberReader; // encoded: positioned after the box
    const std::uint8_t* ops;     // encoded: the operators not yet read
    std::uint16_t opsLength;
    PathRecord* target;          // append mode: the path appended to
    std::uint32_t names[kUpOpCount]; // the name record of each operator
};

// Pops the user path on top of the operand stack and classifies it.
void userPathPop(UserPathReader* reader);
// The reader matrix and the bounding box.
void userPathInterpret(UserPathReader* reader);
// The operator of an element: kUpOpCount for another name or operator, -1
// for anything else.
int userPathElementOp(const UserPathReader* reader, const PSObject& element);

// Painting mode.  flatness is the curve flatness; words the guard box
// (used when guardBox).
void userPathWalkSetup(UserPathReader* reader, WalkPointProc moveto, WalkPointProc lineto, WalkCloseProc closepath,
                       WalkCloseProc endOpen, WalkBracketProc curveBracket, void* client, int dropTrailingMove,
                       float flatness, int fixedOutput, int guardBox, const Fixed* words);
// Delivers every segment in float arithmetic (either kind of path).  A walk
// may be repeated: the reader's position after the box is kept.
void userPathWalk(UserPathReader* reader);
// Append mode: every segment appended to the path, which setbbox bounds.
void userPathAppendTo(UserPathReader* reader, PathRecord* path);

// The walk common to both arithmetics: every operator of the path in
// order, after its box.  close(reader) runs once for each closepath (also
// for a repeated one in an operator string), segment(reader, op, operands)
// for every other operator and repetition, with its operands both as
// floats and as 16.16 (integers exactly, saturated).  Encoded numbers are
// fetched as 16.16 with fixedNumbers, else as floats.  typecheck for a
// malformed path.
struct UserPathOperand {
    float real;
    Fixed fixed;
};
using UserPathSegmentProc = void (*)(UserPathReader* reader, int op, const UserPathOperand* operands);
using UserPathCloseProc = void (*)(UserPathReader* reader);
void userPathRun(UserPathReader* reader, UserPathSegmentProc segment, UserPathCloseProc close, int fixedNumbers);

// The fixed walk: whether it may be used (never for packed arrays), and
// the walk itself after userPathWalkSetup with fixedOutput.
int fixedWalkPrepare(UserPathReader* reader);
void fixedMatrixApply(Fixed x, Fixed y, const Fixed* matrix, int kind, Fixed* out);
void userPathWalkFixed(UserPathReader* reader);

// A plain or packed path of one moveto and one lineto or rlineto after its
// box: its two device points (through the CTM).
bool userPathSingleLine(const UserPathReader* reader, FloatPoint* p0, FloatPoint* p1);

// The flattening record of the reader's segment procedures, and a curve
// (four 16.16 points, x y each) flattened through it between the curve
// brackets.
FlattenRecord flattenRecordOf(const UserPathReader* reader);
void upFlattenFixed(UserPathReader* reader, const Fixed* points);

// The operators used by the fixed walk.
void upMoveToDevice(UserPathReader* reader, FloatPoint p);
void upRequireInBox(const UserPathReader* reader, FloatPoint p);
void upArcRun(UserPathReader* reader, int op, const float* a);

// The point relative moves and a leading relative operator start from: the
// graphics state's current point when the current path has one, else the
// reader matrix's origin.
FloatPoint userPathBasePoint(const UserPathReader* reader);
