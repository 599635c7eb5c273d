// The graphics state and the gsave stack.
//
// Every interpreter context owns a chain of GraphicsState records: the
// current state on top, the states saved by gsave and by save below it.
// gsave copies the whole record and counts its shared sub-records once
// more; grestore drops them again.  A state may also be the body of a VM
// record (a gstate object), so its references are arena offsets and its
// objects plain PSObjects; the host extension word is a handle.
//
// A fresh context has two states: the bottom one and the one that context
// creation pushed with the save bit, which grestore never removes.  The
// chain holds at most 32 states, so a fresh context allows 30 gsaves.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/objects/object.h"
#include "interp/graphics/pathStore.h"

struct Device;

// Flags, first byte.
constexpr std::uint32_t kGsCapMask = 0x03;          // 0 butt, 1 round, 2 projecting
constexpr std::uint32_t kGsOverprint = 0x04;
constexpr std::uint32_t kGsCircleAdjust = 0x08;     // full circles centred on pixels
constexpr std::uint32_t kGsStrokeAdjust = 0x10;
constexpr std::uint32_t kGsSavePushed = 0x20;       // pushed by save (or context creation)
constexpr std::uint32_t kGsCacheDevice = 0x40;      // renders into a glyph or cell cache
constexpr std::uint32_t kGsPathAccumulate = 0x80;   // charpath: painting appends to a path
// Second byte, bits 6-7.
constexpr int kGsJoinShift = 14;
constexpr std::uint32_t kGsJoinMask = 0x3u << kGsJoinShift;

constexpr std::int32_t kGsMaxDepth = 32;

struct GraphicsState {
    std::uint32_t header;        // the VM record header when the body of a gstate object
    Matrix ctm;
    Matrix defaultMatrix;
    ArenaOffset font;            // font record
    ArenaOffset fontInstance;    // cached font instance for this CTM
    PSObject fontObject;
    PSObject currentFont;
    PSObject rootFont;
    PathRecord path;
    PathRecord clip;
    std::uint32_t clipSerial;
    FloatPoint currentPoint;     // device space
    float lineWidth;             // absolute value
    float miterLimit;
    float strokeScale;           // cached stroke set-up value, 0 recompute
    PSObject dashArray;
    float dashOffset;
    ArenaOffset colour;          // ColourRecord
    ArenaOffset halftone;        // HalftoneRecord
    ArenaOffset transferSet;     // TransferRecord as the operators set it
    ArenaOffset transferActive;  // TransferRecord painting uses
    ArenaOffset colourRendering;
    float flatness;
    std::int32_t halftonePhase[2];
    ArenaOffset device;
    std::uint32_t flags;
    ArenaOffset below;           // the next state down the chain
    std::uint32_t extension;     // host extension word
};

// Which groups of the state a form or pattern procedure reads and writes.
struct GraphicsDependRecord {
    std::int32_t fontRead, fontWritten, fontReadFirst;
    std::int32_t lineRead, lineWritten, lineReadFirst;
};

// One per interpreter context (a per-context data block piece).
struct GraphicsContextRecord {
    std::uint32_t saveCount;     // states in the chain that save pushed
    ArenaOffset current;
    std::int32_t depth;          // states in the chain, at most 32
    ArenaOffset parkedState;     // the current state while switched out
    ArenaOffset parkedDepend;
    ArenaOffset viewClipSaves;
    ArenaOffset viewClip;
    std::int32_t userPathCacheLimit;
    std::int32_t halftoneDefaults[2];
    ArenaOffset lastPageDevice;
    std::int32_t pageCount;
    std::int32_t pageProcBusy;
    std::int32_t captureOn;
    ArenaOffset captureHead, captureTail;
    std::uint32_t maxFormItem, maxPatternItem;
    ArenaOffset charpathTarget;
    std::int32_t floorDepth;     // grestore pops no state at or below this depth
    std::uint32_t frameFlags;    // what the running procedure frames refuse
};

// The current state and context record (null while no context is selected).
extern GraphicsState* gstate;
extern GraphicsContextRecord* graphicsContext;
extern GraphicsDependRecord* graphicsDepend;

inline Device* gsDevice() { return arenaAt<Device>(gstate->device); }

// gsave (also used by save).  limitcheck at depth 32, nothing changed.
void gsSave();
// The common pop: answers 1 when the device changed.
int gsPop(int force, int sync);
void gsRestore();
// Runs body between gsave and grestore; the grestore also runs when an
// error passes.
template <typename Body>
void withGsave(Body&& body)
{
    gsSave();
    ErrorFrame frame;
    if (frame.protect(body)) {
        gsRestore();
        frame.reraise();
    }
    gsRestore();
}
void gsRestoreAll();
void gsPopAll();
// Pops states until depth remain, states that save pushed included (their
// save levels are then the ones a procedure frame left open).
void gsPopTo(std::int32_t depth);

// The interpreter runs many of a job's procedures on its own behalf: a
// pattern's or a form's PaintProc, a BuildChar or BuildGlyph, a spot,
// transfer or image data procedure, BeginPage and EndPage.  Each runs in a
// frame: the graphics states and save levels below the frame are the
// interpreter's, out of the procedure's reach.  grestore and grestoreall
// stop at the frame's state, a restore of a save older than the frame is
// invalidrestore (so is, later, one of a save the procedure left open), and
// the frame's end takes back every state the procedure left.
constexpr std::uint32_t kGsFrameSave = 0x1;    // the frame begins with a gsave of its own
constexpr std::uint32_t kGsFrameNoPage = 0x2;  // the page operators are invalidaccess inside
struct GsFrame {
    std::int32_t depth;          // the depth before the frame
    std::int32_t floorDepth;     // the floor outside the frame
    std::uint32_t frameFlags;    // the flags outside the frame
    int saves;                   // the save floor outside the frame
};
void gsFrameBegin(GsFrame* frame, std::uint32_t flags);
void gsFrameEnd(const GsFrame& frame);
// Runs body in a frame; the frame ends also when an error passes.
template <typename Body>
void withGsFrame(std::uint32_t flags, Body&& body)
{
    GsFrame outer;
    gsFrameBegin(&outer, flags);
    ErrorFrame frame;
    if (frame.protect(body)) {
        gsFrameEnd(outer);
        frame.reraise();
    }
    gsFrameEnd(outer);
}
// Raises invalidaccess inside a frame that refuses the page operators (a
// procedure that paints for the interpreter has no page of its own).
void gsRequirePageOperators();
void gsRefsAdd(GraphicsState* state);
void gsRefsRelease(GraphicsState* state);
void initGraphics();
// The host's hook: hook(&extension, 0) on initgraphics, 1 on every copy,
// -1 on every release.
using GsExtensionHook = void (*)(std::uint32_t* extension, int event);
void gsExtensionHookSet(GsExtensionHook hook);

// The font machinery's bookkeeping of the font references a state holds:
// hook(state, 0) when a state was copied, 1 when it goes away, 2 when its
// CTM's linear part changed (its ready font no longer fits).
using GsFontRefHook = void (*)(GraphicsState* state, int mode);
void gsFontRefHookSet(GsFontRefHook hook);
void gsFontRefNotify(GraphicsState* state, int mode);

// The dependency groups.
void gsDependFontRead();
void gsDependFontWritten();
void gsDependLineRead();
void gsDependLineWritten();

// initclip: the clip becomes the device's bounds (a quadrilateral path)
// with a new clip serial.
void initClip();
// The next clip serial (never 0).
std::uint32_t gstateClipSerialNext();

// Raises undefined when the state renders into a cache device.
void gsRequireNotCacheDevice();

// Start-up: stage 0 the state pool, the per-context record, the collector
// root and the check before save; stage 1 the save and restore
// notification.
void gstatePackageInit(int stage);

// Operators.
void gsaveOp();
void grestoreOp();
void grestoreallOp();
void initgraphicsOp();

constexpr std::uint32_t kFatalGsNoState = 0x28000201u;     // a pop left the chain empty
constexpr std::uint32_t kFatalGsRecordEvent = 0x28000202u; // a gstate record event the hook does not know
