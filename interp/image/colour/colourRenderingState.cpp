// The colour-rendering state of a rendering record and the stage chain.
#include <cmath>
#include <cstring>

#include "interp/colour/cie.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/objectStack.h"
#include "interp/image/colour/colourRendering.h"

namespace {

constexpr std::uint32_t kFatalNoRendering = 0x39210001u;
constexpr std::uint32_t kFatalTemporaries = 0x39210002u;

// The serial of the last state set up; 32 bits, 0 never used.
std::uint32_t stampCounter = 0;

bool anySet(const ArenaOffset* procs, int n)
{
    for (int i = 0; i < n; ++i)
        if (procs[i])
            return true;
    return false;
}

// The test is exact and written as not-unequal, so a component that is not a number makes two
// points differ.
bool float3Equal(const float* a, const float* b) { return !(a[0] != b[0] || a[1] != b[1] || a[2] != b[2]); }

void rangesIntersect(float* ranges, const float* other)
{
    for (int i = 0; i < 3; ++i) {
        if (other[2 * i] > ranges[2 * i])
            ranges[2 * i] = other[2 * i];
        if (other[2 * i + 1] < ranges[2 * i + 1])
            ranges[2 * i + 1] = other[2 * i + 1];
    }
}

// The evals pointer alone marks a stage as having procedures; clearing it takes them away.
bool stageHasProcedures(const ColourStage* s) { return s->evals != nullptr; }

void stageMatrixSet(ColourStage* s, const float* m, bool use)
{
    if (use)
        std::memcpy(s->matrix, m, sizeof s->matrix);
    else
        matrixIdentitySet(s->matrix);
}

void stageProceduresSet(ColourStage* s, bool present, const std::uint32_t* evals, const ArenaOffset* procs,
                        const float* extra = nullptr)
{
    s->evals = present ? evals : nullptr;
    s->procs = present ? procs : nullptr;
    s->extra = present ? extra : nullptr;
}

// Ranges whose ends are the pre-images of the target's ends through the
// procedures.
void preImages(const std::uint32_t* evals, const ArenaOffset* procs, const float* target, float* out)
{
    for (int i = 0; i < 6; ++i)
        colourProcInvert(evals[i / 2], procs[i / 2], &out[i], target[i]);
}

} // namespace

// ---- Utilities ----

void matrixConcat3(const float a[9], const float b[9], float out[9])
{
    // Vectors are rows, so the product applies a first and then b. It is gathered in r because
    // callers pass the same matrix as b and as out.
    float r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i + 2] * b[6 + j] + (a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j]);
    std::memcpy(out, r, sizeof r);
}

int matrixInvert3(const float m[9], float out[9])
{
    // The cofactors are stored already transposed, so c[0], c[3] and c[6] go with the first row of
    // m in the determinant. c and det are complete before out is written, so out may be m itself.
    float c[9];
    c[0] = m[4] * m[8] - m[5] * m[7];
    c[1] = m[2] * m[7] - m[1] * m[8];
    c[2] = m[1] * m[5] - m[2] * m[4];
    c[3] = m[5] * m[6] - m[3] * m[8];
    c[4] = m[0] * m[8] - m[2] * m[6];
    c[5] = m[2] * m[3] - m[0] * m[5];
    c[6] = m[3] * m[7] - m[4] * m[6];
    c[7] = m[1] * m[6] - m[0] * m[7];
    c[8] = m[0] * m[4] - m[1] * m[3];
    float det = m[0] * c[0] + m[1] * c[3] + m[2] * c[6];
    // Only an exact zero counts as singular. out is then left as it was, so the caller must test
    // the result.
    if (det == 0.0f)
        return 0;
    for (int i = 0; i < 9; ++i)
        out[i] = c[i] / det;
    return 1;
}

int matrixNotIdentity(const float m[9])
{
    for (int i = 0; i < 9; ++i) {
        float want = (i % 4 == 0) ? 1.0f : 0.0f;
        // Not a number is not the identity.
        if (!(std::fabs(m[i] - want) <= 0.001f))
            return 1;
    }
    return 0;
}

void matrixIdentitySet(float m[9])
{
    for (int i = 0; i < 9; ++i)
        m[i] = (i % 4 == 0) ? 1.0f : 0.0f;
}

void vectorTransform3(float v[3], const float m[9])
{
    float r[3];
    for (int j = 0; j < 3; ++j)
        r[j] = v[2] * m[6 + j] + (v[0] * m[j] + v[1] * m[3 + j]);
    v[0] = r[0], v[1] = r[1], v[2] = r[2];
}

bool colourProceduresPresent(const ArenaOffset procs[3]) { return anySet(procs, 3); }

void colourProcedureCall(std::uint32_t eval, ArenaOffset reference, float* value, const float* extra)
{
    if (!reference)
        return;
    // The position is noted before the call so that the stack can be cut back to it afterwards.
    ObjectStack* t = temporariesStack;
    PSObject* mark = t ? t->top : nullptr;
    PSObject* chunk = t ? t->chunk : nullptr;
    *value = cieSlotEvaluate(eval, reference, *value, extra);
    // With no stack before the call, or another one current after it, the mark does not apply.
    if (!t || t != temporariesStack)
        return;
    // What the procedure left on the temporaries stack goes; a stack cut
    // below the mark is not something a procedure can do.
    if (t->chunk == chunk && t->top < mark)
        CantHappenForExport(kFatalTemporaries);
    if (t->top != mark)
        stackSetTop(t, mark);
}

void freeAndClear(void** block)
{
    if (*block)
        memFree(*block);
    *block = nullptr;
}

// ---- State ----

ColourRenderingState* colourRenderingStateOf(const ColourRenderingBody* rendering)
{
    return rendering ? arenaAt<ColourRenderingState>(rendering->tables) : nullptr;
}

// Prepares the state kept in r->tables for one colour space. What depends on the rendering record
// alone is worked out once, when the state is created. What depends on the space is redone
// whenever the stamp in the state and the one in the space's deviceBlock disagree, so two spaces
// taking turns on one record redo it at each switch.
void colourRenderingStateSetup(ColourSpaceDescriptor* space, ColourRenderingBody* r)
{
    if (!r)
        CantHappenForExport(kFatalNoRendering);
    ColourRenderingState* s = colourRenderingStateOf(r);
    bool created = false;
    if (!s) {
        s = static_cast<ColourRenderingState*>(memAlloc(sizeof(ColourRenderingState)));
        if (!s)
            raisePSError(kErrCodeLimitCheck);
        std::memset(s, 0, sizeof *s);
        s->kind = kRenderExact;
        // The block is tied to the record before any later step can raise, so
        // colourRenderingRelease finds it even when the set-up stops half-way.
        r->tables = arenaOff(s);
        created = true;
        s->encodeLMN = anySet(r->encodeLMNProc, 3);
        s->dictMatrixABC = matrixNotIdentity(r->matrixABC);
        s->encodeABC = anySet(r->encodeABCProc, 3);
        if (r->renderTable) {
            s->tProcs = anySet(r->tProc, r->outputs > 4 ? 4 : r->outputs);
            // The scale turns a distance from the low end of the range into a grid position: 17
            // entries over 0..2 give 16 / 2 = 8, so 1.5 lands at 12.
            const std::int32_t n[3] = {r->na, r->nb, r->nc};
            for (int i = 0; i < 3; ++i)
                s->renderTableScale[i] = float(n[i] - 1) / (r->rangeABC[2 * i + 1] - r->rangeABC[2 * i]);
        }
    }
    auto* stamp = arenaAt<std::uint32_t>(space->deviceBlock);
    if (!stamp) {
        stamp = static_cast<std::uint32_t*>(memAlloc(sizeof(std::uint32_t)));
        if (!stamp)
            raisePSError(kErrCodeLimitCheck);
        *stamp = 0;
        space->deviceBlock = arenaOff(stamp);
    } else if (!created && s->stamp == *stamp && *stamp != 0) {
        // Equal stamps mean this state was last set up for this very space. Zero is excluded
        // because a first set-up that raised leaves both stamps at 0.
        return;
    }
    s->decodeABC = anySet(space->decodeABCProc, 3);
    s->spaceMatrixABC = matrixNotIdentity(space->matrixABC);
    s->decodeLMN = anySet(space->decodeLMNProc, 3);
    s->spaceMatrixLMN = matrixNotIdentity(space->matrixLMN);
    gridDrop(s);
    if (++stampCounter == 0)
        stampCounter = 1;
    // Until the set-up is through the state matches no space.
    s->stamp = 0;
    s->kind = kRenderExact;

    bool samePoints = float3Equal(space->whitePoint, r->whitePoint) && float3Equal(space->blackPoint, r->blackPoint);
    // With equal white and black points, or no PQR procedures, there is nothing to adapt, and the
    // space's LMN matrix joins directly to the rendering's.
    if (samePoints || !anySet(r->transformPQRProc, 3)) {
        s->pqr = 0;
        matrixConcat3(space->matrixLMN, r->matrixLMN, s->combined);
        s->pqrOutMatrix = 0;
    } else {
        s->pqr = 1;
        // Here combined ends in PQR, where the procedures run, and pqrOut leads back through the
        // inverse and on into the rendering's LMN.
        matrixConcat3(space->matrixLMN, r->matrixPQR, s->combined);
        float inverse[9];
        if (!matrixInvert3(r->matrixPQR, inverse))
            raisePSError(kErrCodeLimitCheck);
        matrixConcat3(inverse, r->matrixLMN, s->pqrOut);
        s->pqrOutMatrix = matrixNotIdentity(s->pqrOut);
        // Each point takes six floats, XYZ and then the same point in PQR: source white at 0,
        // source black at 6, rendering white at 12, rendering black at 18. The PQR procedures get
        // this array as their extra argument.
        const float* points[4] = {space->whitePoint, space->blackPoint, r->whitePoint, r->blackPoint};
        for (int k = 0; k < 4; ++k) {
            float* xyz = &s->pqrPoints[6 * k];
            std::memcpy(xyz, points[k], 3 * sizeof(float));
            std::memcpy(xyz + 3, points[k], 3 * sizeof(float));
            vectorTransform3(xyz + 3, r->matrixPQR);
        }
    }
    s->combinedMatrix = matrixNotIdentity(s->combined);
    // Written last, when all fields are in place, since matching stamps let the next call return
    // early.
    s->stamp = *stamp = stampCounter;
}

void colourTablesRelease(ColourRenderingState* s)
{
    if (!s)
        return;
    gridDrop(s);
    gridLookupFree(s->renderTableLookup);
    s->renderTableLookup = nullptr;
    for (auto& t : s->tTables)
        freeAndClear(reinterpret_cast<void**>(&t));
    s->kind = kRenderExact;
}

// The tables hang off the state and the state off the body, so they are freed in that order. The
// memory of r itself stays with the caller.
void colourRenderingRelease(ColourRenderingBody* r)
{
    if (!r)
        return;
    if (ColourRenderingState* s = colourRenderingStateOf(r)) {
        colourTablesRelease(s);
        memFree(s);
    }
    r->tables = 0;
    colourRenderingBodyFree(r);
}

// ---- Stage chain ----

void colourStageChainBuild(const ColourSpaceDescriptor* space, const ColourRenderingBody* r, ColourStage st[5])
{
    const ColourRenderingState* s = colourRenderingStateOf(r);
    // This also forgets any tables the array held, so a used array goes through
    // colourStageChainFree first.
    std::memset(st, 0, 5 * sizeof(ColourStage));
    // The links point into the array itself, so a copy of the array would still lead to the old
    // stages.
    for (int k = 0; k < 5; ++k)
        st[k].following = k < 4 ? &st[k + 1] : nullptr;

    matrixIdentitySet(st[0].matrix);
    std::memcpy(st[0].ranges, space->rangeABC, sizeof st[0].ranges);
    stageProceduresSet(&st[0], s->decodeABC, space->decodeABCEval, space->decodeABCProc);

    stageMatrixSet(&st[1], space->matrixABC, s->spaceMatrixABC);
    std::memcpy(st[1].ranges, space->rangeLMN, sizeof st[1].ranges);
    stageProceduresSet(&st[1], s->decodeLMN, space->decodeLMNEval, space->decodeLMNProc);

    stageMatrixSet(&st[2], s->combined, s->combinedMatrix);
    std::memcpy(st[2].ranges, r->rangePQR, sizeof st[2].ranges);
    stageProceduresSet(&st[2], s->pqr, r->transformPQREval, r->transformPQRProc, s->pqrPoints);

    stageMatrixSet(&st[3], s->pqrOut, s->pqr && s->pqrOutMatrix);
    // A stage's ranges apply to what enters its procedures, while rangeLMN bounds what leaves
    // them. The ends are therefore carried back: an encoder that halves its input turns 0..1 into
    // 0..2.
    if (s->encodeLMN)
        preImages(r->encodeLMNEval, r->encodeLMNProc, r->rangeLMN, st[3].ranges);
    else
        std::memcpy(st[3].ranges, r->rangeLMN, sizeof st[3].ranges);
    stageProceduresSet(&st[3], s->encodeLMN, r->encodeLMNEval, r->encodeLMNProc);

    stageMatrixSet(&st[4], r->matrixABC, s->dictMatrixABC);
    if (s->encodeABC)
        preImages(r->encodeABCEval, r->encodeABCProc, r->rangeABC, st[4].ranges);
    else
        std::memcpy(st[4].ranges, r->rangeABC, sizeof st[4].ranges);
    stageProceduresSet(&st[4], s->encodeABC, r->encodeABCEval, r->encodeABCProc);
}

// Runs one component through the stage's own procedures and then those fused behind it. No matrix
// is applied between them, since stages are fused only across an identity matrix.
void colourStageEvaluate(float* value, int index, const ColourStage* stage)
{
    for (const ColourStage* s = stage; s; s = s->fused)
        if (stageHasProcedures(s))
            colourProcedureCall(s->evals[index], s->procs[index], value, s->extra);
}

// Works from the end of the chain back: the tail is shortened first, then this stage is merged
// with what is left, or removed by rewriting the link that first points to. Nothing is freed;
// unlinked stages stay in the caller's array.
void colourStageChainSimplify(ColourStage** first)
{
    ColourStage* s = *first;
    if (!s)
        return;
    // Kept because the call below may empty the tail. The ranges of the stage that followed must
    // then still narrow this one, or their limit would be lost.
    ColourStage* remembered = s->following;
    colourStageChainSimplify(&s->following);
    if (!s->following && remembered)
        rangesIntersect(s->ranges, remembered->ranges);
    ColourStage* f = s->following;
    if (!f) {
        if (!matrixNotIdentity(s->matrix) && !stageHasProcedures(s))
            *first = nullptr;
        else
            s->fused = nullptr;
        return;
    }
    if (!matrixNotIdentity(f->matrix)) {
        if (!stageHasProcedures(f))
            return;
        if (!stageHasProcedures(s)) {
            // s has at most a matrix and f has none of its own, so f takes it over and s drops
            // out.
            if (matrixNotIdentity(s->matrix))
                std::memcpy(f->matrix, s->matrix, sizeof f->matrix);
            *first = f;
            return;
        }
        // Only an identity matrix lies between the two sets of procedures, so they can run back to
        // back, along with any stages already fused behind f.
        s->fused = f;
        bool identity = true;
        for (int i = 0; i < 3 && identity; ++i) {
            float lo = s->ranges[2 * i], hi = s->ranges[2 * i + 1];
            // Six evenly spaced values are tried per component, for 0..1 these being 0, 0.2, 0.4,
            // 0.6, 0.8 and 1. If the encoding undoes the decoding, each comes back within 0.001
            // and the procedures can go.
            for (int k = 0; k <= 5 && identity; ++k) {
                float x = float(k) * (hi - lo) / 5.0f + lo;
                float y = x;
                colourStageEvaluate(&y, i, s);
                identity = std::fabs(x - y) <= 0.001f;
            }
        }
        if (!identity) {
            // f is now reached through fused, so the link skips it; otherwise its procedures would
            // run twice.
            s->following = f->following;
            return;
        }
        if (!matrixNotIdentity(s->matrix)) {
            *first = f->following;
            return;
        }
        ColourStage* g = f->following;
        // With no later stage to take over the matrix, s stays as a matrix without procedures.
        if (!g) {
            s->evals = nullptr;
            s->procs = nullptr;
            s->extra = nullptr;
            s->fused = nullptr;
            s->following = nullptr;
            return;
        }
        // The matrix of s moves into g, and both s and f drop out. If the two matrices cancel and
        // g has no procedures, g goes too.
        matrixConcat3(s->matrix, g->matrix, g->matrix);
        *first = (!matrixNotIdentity(g->matrix) && !stageHasProcedures(g)) ? g->following : g;
        return;
    }
    // The matrix of f keeps the two sets of procedures apart, so s can be merged only if it has
    // none.
    s->fused = nullptr;
    if (!stageHasProcedures(s)) {
        if (!matrixNotIdentity(s->matrix)) {
            *first = f;
            return;
        }
        matrixConcat3(s->matrix, f->matrix, f->matrix);
        *first = (!matrixNotIdentity(f->matrix) && !stageHasProcedures(f)) ? f->following : f;
    }
}

void colourStageChainFree(ColourStage st[5])
{
    for (int k = 0; k < 5; ++k)
        for (auto& t : st[k].tables)
            freeAndClear(reinterpret_cast<void**>(&t));
}

// Searches for an input that the procedure takes to target, assuming it rises or falls throughout.
// 0 and 1 are tried first, then the interval moves outward until its ends straddle the target, and
// is then halved. For f(x) = x and target 5, b goes 1, 2, 6, and halving 2..6 tries 4 and then 5.
void colourProcInvert(std::uint32_t eval, ArenaOffset reference, float* result, float target)
{
    constexpr float eps = 0.0001f;
    auto f = [&](float x) {
        colourProcedureCall(eval, reference, &x);
        return x;
    };
    auto close = [&](float v) { return std::fabs(v - target) < eps; };
    float f0 = f(0.0f);
    if (close(f0)) {
        *result = 0.0f;
        return;
    }
    float f1 = f(1.0f);
    if (close(f1)) {
        *result = 1.0f;
        return;
    }
    bool decreasing = f1 <= f0;
    float a = 0.0f, b = 1.0f, fa = f0, fb = f1;
    bool bracketed = false;
    for (int j = 0; j <= 10000 && !bracketed; ++j) {
        // The steps grow as 0, 1, 4, 9, so distant targets are reached in few passes.
        double step = std::pow(double(j), 2.0);
        bool below = decreasing ? fa < target : target < fa;
        bool beyond = decreasing ? target < fb : target > fb;
        if (below) {
            b = a;
            float next = float(double(a) - step);
            a = (a > 0.0f && next < 0.0f) ? 0.0f : next;
            fa = f(a);
            if (close(fa)) {
                *result = a;
                return;
            }
        } else if (beyond) {
            a = b;
            b = float(double(b) + step);
            fb = f(b);
            if (close(fb)) {
                *result = b;
                return;
            }
        } else {
            bracketed = true;
        }
    }
    // With no bracket found, the end reached is the answer: for f(x) = min(x, 1) and target 2, b
    // climbs on each pass and is returned.
    if (!bracketed) {
        *result = ((!decreasing && target >= fa) || (decreasing && fa < target)) ? b : a;
        return;
    }
    float mid = a;
    // If no midpoint comes within eps, as at a jump in the procedure, the last one is the result.
    for (int i = 0; i < 10000; ++i) {
        mid = (a + b) / 2.0f;
        float fm = f(mid);
        if (close(fm)) {
            *result = mid;
            return;
        }
        if ((!decreasing && fm > target) || (decreasing && fm < target))
            b = mid;
        else
            a = mid;
    }
    *result = mid;
}
