/*
 * Reads CIE colour space and colour rendering dictionaries into flat records, and runs the
 * procedures those records refer to. The readers raise on a malformed value and fill in a default
 * for an absent optional key. A procedure is kept as an evaluator code with an arena reference,
 * which cieSlotEvaluate later uses to push a value, run the procedure and pop the result.
 * TransformPQR procedures also receive 24 numbers, in arrays recycled through the list at pqrHead.
 * setcolorrendering reads into a scratch body first and changes the graphics state only when that
 * has succeeded. cieModuleInit has to run at stage 0 before the list is used.
 */
#include "interp/colour/cie.h"

#include <algorithm>
#include <cstring>

#include "interp/colour/colourSpace.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/packedArray.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"

namespace {

// The head of the TransformPQR argument arrays' reuse list (null: empty).
PSObject pqrHead = NullObject;

// Only the head needs a root: each free array holds the next one in its element 0.
void pqrRootsMark(void*, CollectorNode* node)
{
    if (!objectIsNull(pqrHead))
        gcMarkPointer(node, &pqrHead);
}

// The executable bit is cleared to make the key a literal name.
PSObject keyOf(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// Reads exactly length numbers of an array value into out.
void numbersRead(const PSObject& array, std::uint32_t length, float* out)
{
    if (objectLength(array) != length)
        raiseRangeCheck();
    PSObject cursor = array, element;
    for (std::uint32_t i = 0; i < length; ++i) {
        compositeNextElement(&cursor, &element);
        out[i] = numberToReal(element);
    }
}

// Answers false with out untouched when the key is absent, so that the caller can supply the
// default. A value of the wrong length raises instead.
bool numbersFound(const PSObject& dict, const char* key, std::uint32_t length, float* out)
{
    PSObject value;
    if (!dictGetTyped(dict, keyOf(key), kWantArrayOrPacked, &value))
        return false;
    numbersRead(value, length, out);
    return true;
}

bool isProcedure(const PSObject& o)
{
    int t = objectType(o);
    return (t == kTypeArray || t == kTypePackedArray) && objectExecutable(o);
}

// The slots of a procedure array: each element's evaluator by the
// container and its reference (none for an empty procedure).  The elements
// must be procedures.
void procedureSlotsRead(const PSObject& container, std::uint32_t count, std::uint32_t arrayEval,
                        std::uint32_t packedEval, std::uint32_t* eval, ArenaOffset* proc)
{
    if (objectLength(container) != count)
        raiseRangeCheck();
    bool packed = objectType(container) == kTypePackedArray;
    PSObject cursor = container, element;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Taken before the cursor moves on: the reference is the place of the element inside its
        // container, not the body of the procedure.
        ArenaOffset at = cursor.value;
        compositeNextElement(&cursor, &element);
        eval[i] = packed ? packedEval : arrayEval;
        // An empty procedure returns its operand unchanged, so it is stored as reference 0 and the
        // evaluators skip the interpreter for it.
        proc[i] = objectLength(element) == 0 ? 0 : at;
        if (!isProcedure(element))
            raiseTypeCheck();
    }
}

void identitySlots(std::uint32_t count, std::uint32_t* eval, ArenaOffset* proc)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        eval[i] = kEvalCie;
        proc[i] = 0;
    }
}

// Ranges are low and high pairs, so even entries get 0 and odd entries 1: length 6 gives 0 1 0 1 0
// 1.
void rangeDefault(float* out, std::uint32_t length)
{
    for (std::uint32_t i = 0; i < length; ++i)
        out[i] = (i & 1) ? 1.0f : 0.0f;
}

// Indexes 0, 4 and 8 are the diagonal.
void matrixIdentity(float out[9])
{
    for (int i = 0; i < 9; ++i)
        out[i] = (i % 4 == 0) ? 1.0f : 0.0f;
}

// The procedure at a reference: an 8-byte object in an array, or the
// packed bytes of one element.
PSObject procedureAt(ArenaOffset reference, bool packed)
{
    if (!packed)
        return *arenaAt<PSObject>(reference);
    PSObject cursor = NullObject;
    // A packed element has no object of its own to point at. A one-element packed array header is
    // made up around its bytes, and stepping over that yields the procedure object.
    cursor.attr = (std::uint32_t(kTypePackedArray) << kAttrTypeShift) | kAttrAccessRead | kAttrExecutable | 1u;
    cursor.value = reference;
    PSObject element;
    packedArrayNextElement(&cursor, &element);
    return element;
}

float evaluateRaising(float value, ArenaOffset reference, bool packed)
{
    if (!reference)
        return value;
    PSObject proc = procedureAt(reference, packed);
    opStackPushReal(value);
    // Colours are converted while the interpreter paints (an image's
    // tables, a device's colour): the procedure runs in a frame.
    runFramedProcedureOrRaise(proc);
    float v;
    opStackPopNumber(&v);
    return v;
}

// Calls the procedure with four six-number arrays and the value on top. An ordinary error inside
// it yields the unchanged value, unlike evaluateRaising, where it ends the conversion.
float evaluatePqr(const float numbers[24], float value, ArenaOffset reference, bool packed)
{
    if (!reference)
        return value;
    PSObject proc = procedureAt(reference, packed);
    PSObject args;
    pqrArgumentsTake(&args);
    PSObject* slots = arenaAt<PSObject>(args.value);
    for (int i = 0; i < 24; ++i) {
        PSObject r = makeReal(numbers[i]);
        // The slot's own kAttrColour bits are carried over to the number that replaces its
        // content.
        r.attr |= slots[i].attr & kAttrColour;
        slots[i] = r;
    }
    for (std::uint32_t k = 0; k < 4; ++k) {
        PSObject sub;
        // The four operands are views into one 24-element array: k = 2 covers elements 12 to 17.
        arraySubInterval(args, 6 * k, 6, &sub);
        opStackPush(sub);
    }
    opStackPushReal(value);
    // Compared again after a failure, to tell whether a signal was taken while the procedure ran.
    std::uint32_t signals = engineSignalsTaken();
    int failed = 0;
    // The result is kept in failed rather than raised, so the frame is closed and the argument
    // array given back before the error is dealt with.
    withGsFrame(kGsFrameSave | kGsFrameNoPage, [&] { failed = interpExecute(proc); });
    pqrArgumentsGive(args);
    if (failed) {
        // The transform's error does not end the conversion: the value
        // stays.  An interrupt or timeout taken inside, or a stop code that
        // is no error (a job request, terminate), ends the job all the same.
        std::int32_t code = interpGetError();
        // The pending error is cleared first, so that a swallowed one does not linger in the
        // interpreter.
        interpSetError(0);
        bool error = code == kStopCodeStop || code > 0 || code == kErrCodeRecorded || code == kErrCodeStackOverflow;
        if (!error || engineSignalsTaken() != signals)
            raisePSError(code);
        return value;
    }
    float v;
    opStackPopNumber(&v);
    return v;
}

// RenderTable: NA NB NC table m T1 ... Tm.
void renderTableRead(const PSObject& table, ColourRenderingBody* out)
{
    // Five leading elements and three or four procedures make 8 or 9.
    std::uint32_t length = objectLength(table);
    if (length != 8 && length != 9)
        raiseRangeCheck();
    PSObject cursor = table, element;
    std::int32_t n[3];
    for (int i = 0; i < 3; ++i) {
        compositeNextElement(&cursor, &element);
        if (objectType(element) != kTypeInteger)
            raiseTypeCheck();
        n[i] = objectInt(element);
        if (n[i] < 2)
            raiseRangeCheck();
    }
    PSObject strings;
    compositeNextElement(&cursor, &strings);
    if (objectType(strings) != kTypeArray && objectType(strings) != kTypePackedArray)
        raiseTypeCheck();
    if (objectLength(strings) != std::uint32_t(n[0]))
        raiseRangeCheck();
    PSObject mObject;
    compositeNextElement(&cursor, &mObject);
    if (objectType(mObject) != kTypeInteger)
        raiseTypeCheck();
    std::int32_t m = objectInt(mObject);
    if (m != 3 && m != 4)
        raiseRangeCheck();
    // Every output component has its procedure: the array holds 5 + m
    // elements, so an 8-element table with m 4 is refused.
    if (length != std::uint32_t(5 + m))
        raiseRangeCheck();
    // Each string holds NB x NC entries of m bytes: rendering reads that
    // many, never past the string.
    std::int64_t stringBytes = std::int64_t(n[1]) * n[2] * m;
    PSObject sc = strings, s;
    for (std::int32_t i = 0; i < n[0]; ++i) {
        compositeNextElement(&sc, &s);
        if (objectType(s) != kTypeString)
            raiseTypeCheck();
        // With NB 9, NC 9 and m 3 each string must hold exactly 243 bytes; a longer one is refused
        // as well.
        if (std::int64_t(objectLength(s)) != stringBytes)
            raiseRangeCheck();
    }
    std::uint32_t eval[4];
    ArenaOffset proc[4] = {0, 0, 0, 0};
    identitySlots(4, eval, proc);
    // Five elements have been read, so the cursor stands at T1. Its length is set to m to make the
    // rest pass as an array of exactly m procedures.
    PSObject procs = cursor;
    objectSetLength(procs, std::uint32_t(m));
    if (objectType(procs) == kTypePackedArray)
        procs.attr = (procs.attr & ~kAttrLengthMask) | std::uint32_t(m);
    procedureSlotsRead(procs, std::uint32_t(m), kEvalCie, kEvalCiePacked, eval, proc);
    // Only now the pointer array: nothing above can fail after it is taken.
    auto** pointers = static_cast<const std::uint8_t**>(memAlloc(std::uint32_t(n[0]) * sizeof(void*)));
    if (!pointers)
        raiseLimitCheck();
    sc = strings;
    for (std::int32_t i = 0; i < n[0]; ++i) {
        compositeNextElement(&sc, &s);
        // These are plain addresses of the string bytes, valid only as long as the strings stay
        // where they are. That is why setcolorrenderingOp settles the dictionary before reading
        // it.
        pointers[i] = arenaAt<std::uint8_t>(s.value);
    }
    out->na = n[0];
    out->nb = n[1];
    out->nc = n[2];
    out->outputs = std::uint8_t(m);
    out->renderTable = arenaOff(pointers);
    // With m 3 the fourth slot keeps the identity set above.
    std::memcpy(out->tEval, eval, sizeof eval);
    std::memcpy(out->tProc, proc, sizeof proc);
}

} // namespace

void cieWhitePointRead(const PSObject& dict, float out[3])
{
    PSObject value;
    dictGetTypedOrUndefined(dict, keyOf("WhitePoint"), kWantArrayOrPacked, &value);
    numbersRead(value, 3, out);
    if (!(out[0] > 0.0f) || !(out[2] > 0.0f) || out[1] != 1.0f)
        raiseRangeCheck();
}

// An absent BlackPoint means 0 0 0; a given one may have no negative component.
void cieBlackPointRead(const PSObject& dict, float out[3])
{
    if (!numbersFound(dict, "BlackPoint", 3, out)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    for (int i = 0; i < 3; ++i)
        if (!(out[i] >= 0.0f))
            raiseRangeCheck();
}

void cieRangeRead(const PSObject& dict, const char* key, std::uint32_t length, float* out)
{
    if (!numbersFound(dict, key, length, out))
        rangeDefault(out, length);
}

// For length 3 only the first three entries are read, defaulting to 1 1 1, and the other six are
// zero. For length 9 the default is the identity matrix.
void cieMatrixRead(const PSObject& dict, const char* key, std::uint32_t length, float out[9])
{
    if (length == 3) {
        std::fill(out, out + 9, 0.0f);
        if (!numbersFound(dict, key, 3, out))
            out[0] = out[1] = out[2] = 1.0f;
        return;
    }
    if (!numbersFound(dict, key, 9, out))
        matrixIdentity(out);
}

// Reads a key whose value is one procedure, into slot 0; slots 1 and 2 stay the identity.
void cieProcedureRead(const PSObject& dict, const char* key, std::uint32_t eval[3], ArenaOffset proc[3])
{
    identitySlots(3, eval, proc);
    PSObject k = keyOf(key), value;
    if (!dictGetTyped(dict, k, kWantArrayOrPacked, &value))
        return;
    // The reference must point at the value inside the dictionary, which sits just after its key,
    // because the local copy dies on return. That value is a full object even when the procedure
    // is packed, so the evaluator stays kEvalCie.
    PSObject* entry = nullptr;
    if (objectType(dict) == kTypeDictionary && dictFindSlot(dictBodyOf(dict), k, &entry) && entry)
        proc[0] = arenaOff(entry + 1);
}

void cieProcedureTripleRead(const PSObject& dict, const char* key, std::uint32_t eval[3], ArenaOffset proc[3])
{
    identitySlots(3, eval, proc);
    PSObject value;
    if (!dictGetTyped(dict, keyOf(key), kWantArrayOrPacked, &value))
        return;
    procedureSlotsRead(value, 3, kEvalCie, kEvalCiePacked, eval, proc);
}

// Both kinds of space share the ABC fields. A CIEBasedA space uses only the first range pair, the
// first three matrix entries and the first decode slot, and the rest are given defaults.
void cieSpaceRead(const PSObject& dict, int abc, ColourSpaceDescriptor* d)
{
    cieWhitePointRead(dict, d->whitePoint);
    cieBlackPointRead(dict, d->blackPoint);
    if (abc) {
        cieRangeRead(dict, "RangeABC", 6, d->rangeABC);
    } else {
        // Sets all three pairs before RangeA replaces the first.
        rangeDefault(d->rangeABC, 6);
        cieRangeRead(dict, "RangeA", 2, d->rangeABC);
    }
    cieRangeRead(dict, "RangeLMN", 6, d->rangeLMN);
    if (abc)
        cieMatrixRead(dict, "MatrixABC", 9, d->matrixABC);
    else
        cieMatrixRead(dict, "MatrixA", 3, d->matrixABC);
    cieMatrixRead(dict, "MatrixLMN", 9, d->matrixLMN);
    if (abc)
        cieProcedureTripleRead(dict, "DecodeABC", d->decodeABCEval, d->decodeABCProc);
    else
        cieProcedureRead(dict, "DecodeA", d->decodeABCEval, d->decodeABCProc);
    cieProcedureTripleRead(dict, "DecodeLMN", d->decodeLMNEval, d->decodeLMNProc);
}

void colourRenderingRead(const PSObject& dict, ColourRenderingBody* b)
{
    std::memset(b, 0, sizeof *b);
    b->dictionary = NullObject;
    b->tables = 0;
    b->renderingType = std::uint8_t(dictGetIntOrUndefined(dict, keyOf("ColorRenderingType"), 1, 1));
    cieWhitePointRead(dict, b->whitePoint);
    cieBlackPointRead(dict, b->blackPoint);
    cieRangeRead(dict, "RangeABC", 6, b->rangeABC);
    cieRangeRead(dict, "RangeLMN", 6, b->rangeLMN);
    cieRangeRead(dict, "RangePQR", 6, b->rangePQR);
    cieMatrixRead(dict, "MatrixABC", 9, b->matrixABC);
    cieMatrixRead(dict, "MatrixLMN", 9, b->matrixLMN);
    cieMatrixRead(dict, "MatrixPQR", 9, b->matrixPQR);
    cieProcedureTripleRead(dict, "EncodeABC", b->encodeABCEval, b->encodeABCProc);
    cieProcedureTripleRead(dict, "EncodeLMN", b->encodeLMNEval, b->encodeLMNProc);
    PSObject pqr;
    dictGetTypedOrUndefined(dict, keyOf("TransformPQR"), kWantArrayOrPacked, &pqr);
    procedureSlotsRead(pqr, 3, kEvalPqr, kEvalPqrPacked, b->transformPQREval, b->transformPQRProc);
    identitySlots(4, b->tEval, b->tProc);
    PSObject table;
    // Read after every other key: its pointer array is what the body has to free, so an error in
    // an earlier reader leaves nothing behind.
    if (dictGetTyped(dict, keyOf("RenderTable"), kWantArrayOrPacked, &table)) {
        renderTableRead(table, b);
    } else {
        b->renderTable = 0;
        // Without a table the encoded ABC values serve directly as the output components, so each
        // range has to lie within 0 to 1.
        for (int i = 0; i < 3; ++i)
            if (b->rangeABC[2 * i] < 0.0f || b->rangeABC[2 * i + 1] > 1.0f)
                raiseRangeCheck();
    }
    jobStateSnapshotReset();
}

// Zeroing the reference makes a second call on the same body do nothing.
void colourRenderingBodyFree(ColourRenderingBody* body)
{
    if (body->renderTable) {
        memFree(arenaAt<void>(body->renderTable));
        body->renderTable = 0;
    }
}

const std::uint8_t* const* renderTableStrings(const ColourRenderingBody* body)
{
    return arenaAt<const std::uint8_t*>(body->renderTable);
}

float cieEvaluate(float value, ArenaOffset reference) { return evaluateRaising(value, reference, false); }

float cieEvaluatePacked(float value, ArenaOffset reference) { return evaluateRaising(value, reference, true); }

float pqrEvaluate(const float numbers[24], float value, ArenaOffset reference)
{
    return evaluatePqr(numbers, value, reference, false);
}

float pqrEvaluatePacked(const float numbers[24], float value, ArenaOffset reference)
{
    return evaluatePqr(numbers, value, reference, true);
}

// The codes not listed, kEvalCie among them, take the plain array path. For the two PQR codes with
// a nonzero reference, numbers must point at 24 floats.
float cieSlotEvaluate(std::uint32_t eval, ArenaOffset reference, float value, const float* numbers)
{
    switch (eval) {
    case kEvalCiePacked:
        return cieEvaluatePacked(value, reference);
    case kEvalPqr:
        return pqrEvaluate(numbers, value, reference);
    case kEvalPqrPacked:
        return pqrEvaluatePacked(numbers, value, reference);
    default:
        return cieEvaluate(value, reference);
    }
}

// The array taken from the list still holds old contents, its link in element 0 included, so the
// caller must fill all 24 elements.
void pqrArgumentsTake(PSObject* out)
{
    if (objectType(pqrHead) == kTypeArray) {
        *out = pqrHead;
        PSObject next = arenaAt<PSObject>(pqrHead.value)[0];
        next.attr &= ~kAttrColour;
        // Anything but an array in element 0 marks the end of the list.
        pqrHead = objectType(next) == kTypeArray ? next : NullObject;
        return;
    }
    // New arrays are made in global memory, since the list outlives a save and restore, which
    // would reclaim a local array. The caller's space is selected again on both paths, before an
    // allocation error travels on.
    bool wasGlobal = vm.currentSpace == vm.globalSpace;
    vmSelectSpace(true);
    ErrorFrame frame;
    if (frame.protect([&] { vmAllocArray(24, out); })) {
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
}

void pqrArgumentsGive(const PSObject& array)
{
    // The old head has to be linked in before pqrHead changes, or the array would point at itself
    // and the rest of the list be lost.
    arrayPutForceWrite(array, 0, pqrHead);
    pqrHead = array;
}

void cieModuleInit(int stage)
{
    if (stage != 0)
        return;
    pqrHead = NullObject;
    GCRootProcAddGlobal(pqrRootsMark, nullptr);
}

// ---- Operators ----

void setcolorrenderingOp()
{
    PSObject dict;
    opStackPopDict(&dict);
    // Settled first: the body keeps references into the dictionary's
    // procedures and RenderTable strings, which must not move afterwards.
    vmStoreCheck(&dict, nullptr);
    // A dictionary that fails to read leaves the current rendering as it was.
    ColourRenderingBody scratch;
    colourRenderingRead(dict, &scratch);
    ErrorFrame frame;
    // colourRenderingWritable makes the same check, but an error raised there would leave the
    // scratch body's pointer array allocated. Checking first allows it to be freed.
    if (frame.protect([&] { gsRequireNotCacheDevice(); })) {
        colourRenderingBodyFree(&scratch);
        frame.reraise();
    }
    ColourRenderingRecord* r = colourRenderingWritable();
    scratch.dictionary = dict;
    // The copy hands the pointer array over to the record, so scratch must not be freed after
    // this.
    r->body = scratch;
    // The current colour is installed again so that its device value is computed through the new
    // rendering.
    colourRecordInstall(colourValuesWritable());
}

void currentcolorrenderingOp()
{
    // Pushes null while no rendering has been set.
    const ColourRenderingRecord* r = colourRenderingAt(gstate->colourRendering);
    opStackPush(r ? r->body.dictionary : NullObject);
}
