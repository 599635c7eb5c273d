// Font dictionaries and font identities.
#include "interp/fonts/fontDefine.h"

#include <cstring>

#include "interp/colour/defaultScreen.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/ctm.h"
#include "interp/streams/resource.h"
#include "interp/fonts/cmapCodeMap.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/selectFont.h"
#include "interp/fonts/makeFont.h"

namespace {

// Until fontNamesInstall sets this, fontName answers NullObject for every index, so the name table
// has to be installed before a font operator looks up any of its keys.
const PSObject* names = nullptr;
// Null means no hook. Both define operators call it last, after the checks have passed and the
// caches are purged, just before the font goes back on the stack.
void (*fontDefinedHook)(const PSObject&, const PSObject&) = nullptr;

// The font mark is the same bit of the dictionary body's flagsA as kDictHookConsulted, so marking
// a dictionary as a font also sets that flag.
constexpr std::uint8_t kFontMark = kDictHookConsulted;
// Levels are counted with the root included and a depth equal to this value is refused, so five
// levels is the deepest font accepted.
constexpr std::int32_t kMaxCompositeDepth = 6;

const PSObject& fn(int index) { return fontName(index); }

// (F) and /F must reach the same directory entry, so a string is turned into a name. Keys of other
// types pass through as they are.
PSObject nameKey(PSObject key)
{
    if (objectType(key) == kTypeString)
        nameFromString(key, &key);
    return key;
}

PSObject systemDict() { return vm.sharedRoot->systemdict; }

PSObject fidObject(std::uint32_t fid)
{
    PSObject o = ObjectTemplates[kTemplateFontId];
    o.value = fid;
    return o;
}

// Runs body with the font's VM as the allocation space, put back after it
// also on error.
// BitmapWidths, ExactSize, InBetweenSize, TransformedChar of a base font.
FontBitmapFlags bitmapFlagsRead(const PSObject& font)
{
    // The four bytes have a fixed order and fontIdentityAssign compares them as one value. A font
    // with none of the entries gets 0, 1, 0, 0, because ExactSize alone defaults to 1.
    FontBitmapFlags flags{};
    flags.bytes[0] = dictGetBoolWithDefault(font, fn(kFnBitmapWidths), false) ? 1 : 0;
    flags.bytes[1] = std::uint8_t(dictGetIntWithDefault(font, fn(kFnExactSize), 0, 2, 1));
    flags.bytes[2] = std::uint8_t(dictGetIntWithDefault(font, fn(kFnInBetweenSize), 0, 2, 0));
    flags.bytes[3] = std::uint8_t(dictGetIntWithDefault(font, fn(kFnTransformedChar), 0, 2, 0));
    return flags;
}

// 0: the entry is the same in other, or its key is one a derived font may
// change.
int entryDiffers(void* data, PSObject* entry)
{
    // OrigFont has to be in this list because a defined font's OrigFont refers to itself, and FID
    // because a fresh copy need not carry one. Keys that are not names are not looked up here and
    // go straight to the comparison.
    static const int kIgnored[] = {kFnBitmapWidths, kFnEncoding,   kFnExactSize, kFnFID,
                                   kFnFontInfo,     kFnFontMatrix, kFnFontName,  kFnInBetweenSize,
                                   kFnOrigFont,     kFnScaleMatrix, kFnTransformedChar, kFnWMode};
    const PSObject& key = entry[0];
    if (objectType(key) == kTypeName)
        for (int i : kIgnored)
            if (key.value == fn(i).value)
                return 0;
    const PSObject& other = *static_cast<const PSObject*>(data);
    PSObject value;
    // A key missing from the other dictionary counts as a difference. One pass sees just the
    // entries of the dictionary it walks, which is why the caller runs the comparison in both
    // directions.
    if (!dictTryGet(other, key, &value))
        return 1;
    // The comparison is shallow: for a composite object the value is its place in VM, so two
    // arrays with equal contents but separate storage count as different.
    const PSObject& mine = entry[1];
    return objectType(mine) != objectType(value) || objectLength(mine) != objectLength(value) ||
           mine.value != value.value;
}

// An exempt font gets neither ScaleMatrix nor OrigFont from fontIdentityAssign. It must be Type 1,
// carry the FontName recorded in the local dictionary and have no OrigFont yet. The flag entry
// counts by its presence, whatever its value.
bool derivationExempt(const PSObject& font, std::int32_t fontType)
{
    if (fontType != 1 || !vm.context)
        return false;
    PSObject local = arenaAt<PSObject>(vm.context->localRoot.value)[1];
    if (objectType(local) != kTypeDictionary)
        return false;
    PSObject entry, fontNameValue, orig;
    if (!dictGetNoCheck(local, fn(kFnExemptName), &entry) || !dictGetNoCheck(font, fn(kFnFontName), &fontNameValue))
        return false;
    if (!objectsEqual(entry, fontNameValue) || dictGetNoCheck(font, fn(kFnOrigFont), &orig))
        return false;
    return dictGetNoCheck(local, fn(kFnExemptFlag), &entry);
}

// Neither the key nor the name affects the answer; it depends solely on whether the mark hooks are
// installed.
bool deviceGlyphStoreKnown(const FontUniqueKey&, const PSObject&) { return markHooksInstalled(); }

// Pushes the category name above the operands already there, then runs a procedure from systemdict
// in the interpreter. An error inside it is reported as the operator's own: the command entry of
// the error dictionary gets the operator's name before the same code is raised again.
void fontResourceOpRun(int operatorIndex, int procedureIndex)
{
    opStackPush(fn(kFnFont));
    PSObject proc;
    dictGet(systemDict(), fn(procedureIndex), &proc);
    if (interpExecute(proc) == 0)
        return;
    // Takes off one operand, which is the category name pushed above if the procedure left the
    // stack as it found it.
    opStackDrop();
    PSObject errorInfo;
    if (dictGetNoCheck(systemDict(), fn(kFnErrorDict), &errorInfo) && objectType(errorInfo) == kTypeDictionary)
        dictPutNoCheck(errorInfo, fn(kFnCommand), fn(operatorIndex));
    // The code must be read before the pending error is cleared, or there would be nothing left to
    // raise.
    std::int32_t code = interpGetError();
    interpSetError(0);
    raisePSError(code);
}

// The font directories changed under the key: a selection or a found font
// remembered for it is stale.
void fontDirectoryChanged(const PSObject& key)
{
    selectFontCachePurgeFont(key);
    resourceInstanceForget(key, fn(kFnFont));
}

// The operands of the define operators: a key (a string becomes a name)
// and a dictionary that is not a built-in one.
void popKeyAndFont(PSObject* key, PSObject* font)
{
    // The font lies on top of the key, so it is popped first.
    opStackPopDict(font);
    opStackPop(key);
    *key = nameKey(*key);
    // A nonzero length marks a built-in dictionary here; isFontDictionary applies the same test.
    if (objectLength(*font) != 0)
        raiseInvalidFont();
}

// EscChar, ShiftOut, ShiftIn: 0..255 when present, else the default is stored.
void dictIntDefault(const PSObject& font, int key, std::int32_t fallback)
{
    std::int32_t v = 0;
    if (!dictGetIntInRange(font, fn(key), 0, 255, &v))
        dictPutGrowing(font, fn(key), makeInteger(fallback));
}

} // namespace

// A missing FontMatrix raises undefined and one that is not an array raises typecheck, so on
// return the matrix has been read.
void readFontMatrix(const PSObject& font, Matrix* m)
{
    PSObject fm;
    dictGetOrUndefined(font, fn(kFnFontMatrix), &fm);
    if (objectType(fm) != kTypeArray && objectType(fm) != kTypePackedArray)
        raiseTypeCheck();
    readMatrixArray(fm, m);
}

// Just the pointer is kept. The table must hold kFontNameCount entries and outlive every later use
// of fontName.
void fontNamesInstall(const PSObject* table) { names = table; }

// An index out of range, or a call before the table is installed, gives the null object instead of
// reading outside the table.
const PSObject& fontName(int index)
{
    return names && index >= 0 && std::uint32_t(index) < kFontNameCount ? names[index] : NullObject;
}

void fontDefinedHookSet(void (*hook)(const PSObject&, const PSObject&)) { fontDefinedHook = hook; }

bool fontMarked(const PSObject& dict) { return (dictBodyOf(dict)->flagsA & kFontMark) != 0; }

// The type test has to come first, since fontMarked treats the object's value as a dictionary
// body.
bool isFontDictionary(const PSObject& object)
{
    return objectType(object) == kTypeDictionary && objectLength(object) == 0 && fontMarked(object);
}

// The changed header is built in a local copy and handed to saveRecordComposite, so that the save
// machinery takes part in the change. Six words, 24 bytes, are passed, and flagsA must lie within
// them.
void fontMarkSet(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    DictBody h = *body;
    h.flagsA |= kFontMark;
    std::uint32_t words[6];
    std::memcpy(words, &h, sizeof words);
    saveRecordComposite(dict.attr, body, words);
}

void fontMarkClear(const PSObject& dict)
{
    DictBody* body = dictBodyOf(dict);
    body->flagsA &= std::uint8_t(~kFontMark);
}

// Callers must test each result for a dictionary before using it, as either name may be unbound or
// bound to something else.
void fontDirectoriesGet(PSObject* local, PSObject* global)
{
    // Found as a name is: through the dictionary stack.
    *local = *global = NullObject;
    dictStackLoad(fn(kFnFontDirectory), local);
    PSObject globalName;
    nameFromCString("GlobalFontDirectory", &globalName);
    dictStackLoad(globalName, global);
}

// Converts to 16.16 and clamps integers that do not fit: 3 becomes 0x00030000, 40000 becomes
// 0x7FFFFFFF and -40000 becomes 0x80000000. The shift is done unsigned so that negative values are
// not shifted as signed ones.
Fixed numberToFixed(const PSObject& number)
{
    switch (objectType(number)) {
    case kTypeInteger: {
        std::int32_t v = objectInt(number);
        if (v < -32768)
            return std::int32_t(0x80000000u);
        if (v > 32767)
            return 0x7FFFFFFF;
        return Fixed(std::uint32_t(v) << 16);
    }
    case kTypeReal:
        return pflttofix(objectReal(number));
    default:
        raiseTypeCheck();
    }
}

// There is no tolerance: the smallest difference in any of the six elements makes
// fontIdentityAssign store a ScaleMatrix.
int fontMatrixEqual(const Matrix& a, const Matrix& b)
{
    return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.tx == b.tx && a.ty == b.ty;
}

// False means just that the key is absent. A present value that is no procedure raises instead: an
// operator is accepted, an array needs read or execute access (invalidaccess otherwise), and a
// literal array falls through to typecheck.
bool dictGetProcedure(const PSObject& dict, const PSObject& key, PSObject* out)
{
    if (!dictGetNoCheck(dict, key, out))
        return false;
    int type = objectType(*out);
    if (type == kTypeOperator)
        return true;
    if (type == kTypeArray || type == kTypePackedArray) {
        if (!(out->attr & (kAttrAccessExecute | kAttrAccessRead)))
            raiseInvalidAccess();
        if (objectExecutable(*out))
            return true;
    }
    raiseTypeCheck();
}

void glyphNameObject(std::uint16_t id, PSObject* out)
{
    const char* text = nullptr;
    std::uint32_t length = glyphNameText(id, &text);
    // An id without text becomes .notdef, so the caller gets a usable name in either case.
    if (length == kGlyphNameNoText) {
        *out = fn(kFnNotdef);
        return;
    }
    nameLookup(reinterpret_cast<const std::uint8_t*>(text), length, out, true);
    // Glyph names are data, so the name is made literal; an executable one would be run if the
    // interpreter met it.
    out->attr &= ~kAttrExecutable;
}

// CIDFontType 0, 1 and 2 become FontType 9, 10 and 11. Both define operators store the result in
// the font, replacing a FontType the program supplied.
std::int32_t cidFontTypeToFontType(std::int32_t cidFontType)
{
    switch (cidFontType) {
    case 0:
        return 9;
    case 1:
        return 10;
    case 2:
        return 11;
    default:
        raiseInvalidFont();
    }
}

// The FontBBox value is fetched for the sake of the check and then dropped: a missing or mistyped
// box raises before the type's own handler sees the font.
void fontTypeCheck(const PSObject& font, std::int32_t fontType)
{
    FontTypeHandler* handler = fontTypeFind(fontType);
    if (!handler)
        raiseInvalidFont();
    PSObject bbox;
    dictGetTypedOrUndefined(font, fn(kFnFontBBox), kWantArrayOrPacked, &bbox);
    handler->definefontCheck(handler, font);
}

// The values fetched are discarded; the calls matter for the errors they raise. The entries up to
// FontBBox are required, while CDevProc, Metrics and Metrics2 may be absent but must have the
// right type when present.
void cidFontCheck(const PSObject& font)
{
    PSObject v, info;
    dictGetTypedOrUndefined(font, fn(kFnCIDFontName), kTypeName, &v);
    dictGetTypedOrUndefined(font, fn(kFnCIDSystemInfo), kTypeDictionary, &info);
    dictGetTypedOrUndefined(info, fn(kFnRegistry), kTypeString, &v);
    dictGetTypedOrUndefined(info, fn(kFnOrdering), kTypeString, &v);
    dictGetTypedOrUndefined(info, fn(kFnSupplement), kTypeInteger, &v);
    dictGetTypedOrUndefined(font, fn(kFnFontBBox), kWantArrayOrPacked, &v);
    dictGetProcedure(font, fn(kFnCDevProc), &v);
    dictGetTyped(font, fn(kFnMetrics), kTypeDictionary, &v);
    dictGetTyped(font, fn(kFnMetrics2), kTypeDictionary, &v);
}

// A base font, or a dictionary without an integer FontType of 0, has depth 1. A composite font has
// one more than its deepest descendant, so a Type 0 font over base fonts has depth 2.
std::int32_t compositeFontDepth(const PSObject& font)
{
    PSObject type;
    if (!dictGetNoCheck(font, fn(kFnFontType), &type) || objectType(type) != kTypeInteger || objectInt(type) != 0)
        return 1;
    PSObject fdep;
    if (!dictGetNoCheck(font, fn(kFnFDepVector), &fdep))
        return 1;
    std::int32_t deepest = 0;
    for (std::uint32_t i = 0; i < objectLength(fdep); ++i) {
        PSObject element;
        arrayGetNoAccessCheck(fdep, i, &element);
        if (objectType(element) != kTypeDictionary)
            continue;
        std::int32_t d = compositeFontDepth(element);
        if (d > deepest)
            deepest = d;
        // Deeper than the limit need not be measured further.
        if (deepest >= kMaxCompositeDepth)
            break;
    }
    return 1 + deepest;
}

// Checks a Type 0 font before it gets an identity, hands its FDepVector back to the caller, and
// stores default escape or shift codes where the mapping needs them. Descendants must already be
// defined fonts, so nested fonts are defined from the bottom up.
void compositeFontCheck(const PSObject& font, const PSObject& encoding, PSObject* fdepVector)
{
    PSObject mapType;
    dictGetTypedOrUndefined(font, fn(kFnFMapType), kTypeInteger, &mapType);
    dictGetTypedOrUndefined(font, fn(kFnFDepVector), kTypeArray, fdepVector);
    std::int32_t parentMap = objectInt(mapType);
    std::uint32_t descendants = objectLength(*fdepVector);
    for (std::uint32_t i = 0; i < objectLength(encoding); ++i) {
        PSObject e;
        arrayGetNoAccessCheck(encoding, i, &e);
        // Each Encoding element is an index into FDepVector. With no descendants the upper bound
        // is -1, which no element can meet.
        objectToIntInRange(e, 0, std::int32_t(descendants) - 1);
    }
    for (std::uint32_t i = 0; i < descendants; ++i) {
        PSObject d;
        arrayGetNoAccessCheck(*fdepVector, i, &d);
        if (objectType(d) != kTypeDictionary)
            raiseTypeCheck();
        if (!isFontDictionary(d))
            raiseInvalidFont();
        PSObject v;
        // A CIDFont descendant has no FMapType to compare, so the nesting rules below do not apply
        // to it.
        if (dictGetNoCheck(d, fn(kFnCIDFontType), &v))
            continue;
        dictGet(d, fn(kFnFontType), &v);
        if (objectType(v) != kTypeInteger || objectInt(v) != 0)
            continue;
        PSObject childMap;
        dictGetNoCheck(d, fn(kFnFMapType), &childMap);
        std::int32_t m = objectInt(childMap);
        // Double escape (7) and shift (8) mappings may appear only at the root. Escape mapping (3)
        // may be nested, but just under a parent of type 3 or 7.
        if (m == 7 || m == 8)
            raiseInvalidFont();
        if (m == 3 && parentMap != 3 && parentMap != 7)
            raiseInvalidFont();
    }
    switch (parentMap) {
    case 2:
    case 4:
    case 5:
        break;
    case 3:
    case 7:
        dictIntDefault(font, kFnEscChar, 255);
        break;
    case 6: {
        PSObject subs;
        dictGetTypedOrUndefined(font, fn(kFnSubsVector), kTypeString, &subs);
        std::uint32_t n = objectLength(subs);
        // An empty string must be refused here because the next step reads its first byte.
        if (n == 0)
            raiseRangeCheck();
        // The first byte is the code length less one, so 0 to 3 stand for codes of one to four
        // bytes.
        std::uint32_t b = *static_cast<const std::uint8_t*>(arenaPtr(subs.value));
        if (b >= 4)
            raiseLimitCheck();
        // Each range but the last has an entry of b + 1 bytes, after the one leading byte. With b
        // = 1 and three Encoding elements the string must be 2 * 2 + 1 = 5 bytes long. The
        // arithmetic is signed, so an empty Encoding gives a total of 0 or less and cannot match.
        std::int64_t encodings = std::int64_t(objectLength(encoding)) - 1;
        if (std::int64_t(n) != std::int64_t(b + 1) * encodings + 1)
            raiseRangeCheck();
        break;
    }
    case 8:
        dictIntDefault(font, kFnShiftOut, 14);
        dictIntDefault(font, kFnShiftIn, 15);
        break;
    case 9: {
        PSObject cmap, map;
        dictGetTypedOrUndefined(font, fn(kFnCMap), kTypeDictionary, &cmap);
        dictGetTypedOrUndefined(cmap, fn(kFnCodeMap), kTypeArray, &map);
        // The decoder reads the map by its own indices and counts.
        if (!codeMapCheck(map))
            raiseInvalidFont();
        break;
    }
    default:
        raiseRangeCheck();
    }
    jobStateSnapshotReset();
    // Measured last, once the descendants are known to be defined fonts.
    if (compositeFontDepth(font) >= kMaxCompositeDepth)
        raiseLimitCheck();
}

// A full dictionary whose body still has spare slots is given one more entry of maxlength for a
// new key. With count and maxlength both 10 and 11 slots, maxlength becomes 11 before the put.
// Replacing an existing key needs no room, so it leaves maxlength alone.
void dictPutGrowing(const PSObject& dict, const PSObject& key, const PSObject& value)
{
    DictBody* body = dictBodyOf(dict);
    if (body->count >= body->maxlength && body->slots > body->maxlength && !dictKnownRaw(dict, key)) {
        DictBody h = *body;
        h.maxlength = std::uint16_t(h.maxlength + 1);
        std::uint32_t words[6];
        std::memcpy(words, &h, sizeof words);
        saveRecordComposite(dict.attr, body, words);
    }
    dictPutNoCheck(dict, key, value);
}

// Null covers a missing FID, an FID of the wrong type and one that has no record. The reference
// count is untouched, so a caller that keeps the record must retain it.
FontHashRecord* fontRecordOf(const PSObject& font)
{
    PSObject fid;
    if (!dictGetNoCheck(font, fn(kFnFID), &fid) || objectType(fid) != kTypeFontId)
        return nullptr;
    return fontHashFind(fid.value);
}

// Gives the font one counted reference to a hash record, shared with its original when nothing
// relevant changed and otherwise found or created by unique ID. It then stores the FID, sets the
// mark and records how the font's matrix relates to the record's. The reference is released by
// fontDictVMHook when the dictionary goes away.
void fontIdentityAssign(const PSObject& font, std::int32_t fontType)
{
    Matrix m;
    readFontMatrix(font, &m);
    FontBitmapFlags flags{};
    FontHashRecord* record = nullptr;
    if (fontType != 0) {
        flags = bitmapFlagsRead(font);
        PSObject orig;
        if (dictGetNoCheck(font, fn(kFnOrigFont), &orig) && isFontDictionary(orig)) {
            PSObject self = font;
            // The first pass finds entries the copy changed or added, the second finds those it
            // dropped.
            if (dictForEachEntry(font, entryDiffers, &orig) || dictForEachEntry(orig, entryDiffers, &self)) {
                // A changed copy is a new font: its unique ID no longer
                // names it.
                dictUndefNoCheck(font, fn(kFnUniqueID));
                PSObject mine, theirs;
                // Just an XUID still shared with the original is removed; a copy that was given an
                // array of its own keeps it.
                if (dictGetNoCheck(font, fn(kFnXUID), &mine) && dictGetNoCheck(orig, fn(kFnXUID), &theirs) &&
                    mine.value == theirs.value)
                    dictUndefNoCheck(font, fn(kFnXUID));
            } else {
                FontHashRecord* same = fontRecordOf(orig);
                if (!same)
                    CantHappenForExport(kFatalFontRecordMissing);
                // An unchanged copy with different bitmap flags cannot share the record. It goes
                // on to the lookup below, with its unique ID still in place.
                if (same->bitmapFlags == flags) {
                    fontHashRetain(same);
                    record = same;
                }
            }
        }
    }
    if (!record) {
        PSObject uid = NullObject;
        PSObject v;
        // XUID takes precedence over UniqueID. The type errors are raised before any record is
        // held, so nothing needs releasing.
        if (dictGetNoCheck(font, fn(kFnXUID), &v)) {
            if (objectType(v) != kTypeArray && objectType(v) != kTypePackedArray)
                raiseTypeCheck();
            uid = v;
        } else if (dictGetNoCheck(font, fn(kFnUniqueID), &v)) {
            if (objectType(v) != kTypeInteger)
                raiseTypeCheck();
            uid = v;
        }
        FontUniqueKey key;
        fontKeyBuild(fontType, uid, &key);
        PSObject fontNameValue = NullObject;
        dictGetNoCheck(font, fn(kFnFontName), &fontNameValue);
        bool known = deviceGlyphStoreKnown(key, fontNameValue);
        record = fontHashFindOrCreate(key, flags, &m);
        if (known)
            record->flags &= std::uint16_t(~kFontNoDeviceGlyphStore);
        else
            record->flags |= kFontNoDeviceGlyphStore;
    }
    ErrorFrame frame;
    // From here the font owns a reference. If the FID cannot be stored, the reference is given
    // back before the error goes on, or the record would stay counted for a font that was not
    // defined.
    if (frame.protect([&] {
            dictSetAccess(font, kDictAccessRead);
            dictPutGrowing(font, fn(kFnFID), fidObject(record->fid));
            fontMarkSet(font);
        })) {
        fontHashRelease(record);
        frame.reraise();
    }
    // Must be worked out before OrigFont is stored below, since the presence of that entry rules
    // the exemption out.
    bool exempt = derivationExempt(font, fontType);
    if (fontType == 0 || exempt || fontMatrixEqual(m, record->fontMatrix)) {
        dictUndefNoCheck(font, fn(kFnScaleMatrix));
    } else {
        // ScaleMatrix is the inverse of the record's matrix times the font's, so the record's
        // matrix times ScaleMatrix gives the font's again. A record at 0.001 and a font at 0.012
        // give a scale of 12.
        Matrix inverse, scale;
        matrixInvert(record->fontMatrix, &inverse);
        matrixConcat(inverse, m, &scale);
        PSObject array;
        // The array is allocated in the font's own VM, because a dictionary in global VM may not
        // refer to an array in local VM.
        fontVMRun(font, [&] { vmAllocArray(6, &array); });
        for (std::uint32_t i = 0; i < 6; ++i)
            arrayPutChecked(array.attr | kAttrAccessWrite, array.value, i, makeInteger(0));
        storeMatrixArray(scale, array);
        dictPutGrowing(font, fn(kFnScaleMatrix), array);
    }
    // The font becomes its own OrigFont. A program that copies the dictionary copies this entry
    // too, and that is how the next definition finds the font it was derived from.
    if (fontType == 0 || exempt)
        dictUndefNoCheck(font, fn(kFnOrigFont));
    else
        dictPutGrowing(font, fn(kFnOrigFont), font);
}

// A font that is already marked skips the checks and the identity and is merely entered under
// another key. Otherwise the checks come first, so a font that fails one gets no FID and no mark.
void fontDefineOp()
{
    PSObject font, key;
    popKeyAndFont(&key, &font);
    if (!fontMarked(font)) {
        ErrorFrame frame;
        if (frame.protect([&] {
                std::int32_t fontType = 0;
                PSObject v, encoding, fdep;
                // The presence of CIDFontType decides the path: such a font needs no Encoding, and
                // any FontType it had is overwritten.
                if (dictGetTyped(font, fn(kFnCIDFontType), kTypeInteger, &v)) {
                    fontType = cidFontTypeToFontType(objectInt(v));
                    fontTypeCheck(font, fontType);
                    dictPutGrowing(font, fn(kFnFontType), makeInteger(fontType));
                } else {
                    dictGetTypedOrUndefined(font, fn(kFnFontType), kTypeInteger, &v);
                    dictGetTypedOrUndefined(font, fn(kFnEncoding), kTypeArray, &encoding);
                    fontType = objectInt(v);
                    if (fontType == 0) {
                        compositeFontCheck(font, encoding, &fdep);
                        encodingCacheLookup(encoding, false);
                    } else {
                        fontTypeCheck(font, fontType);
                        encodingCacheLookup(encoding, true);
                    }
                }
                dictGetIntWithDefault(font, fn(kFnWMode), 0, 1, 0);
                fontIdentityAssign(font, fontType);
                jobStateSnapshotReset();
                if (fontType == 0)
                    makeFontCompositeDescendants(font);
            }))
            frame.reraise();
    }
    PSObject local, global;
    fontDirectoriesGet(&local, &global);
    // The local directory is written in either allocation mode, the global one just while
    // allocating in global VM. A local definition therefore hides a global font of the same name
    // without replacing it.
    if (vm.currentSpace == vm.globalSpace && objectType(global) == kTypeDictionary)
        dictPutNoCheck(global, key, font);
    if (objectType(local) == kTypeDictionary)
        dictPutNoCheck(local, key, font);
    fontDirectoryChanged(key);
    if (fontDefinedHook)
        fontDefinedHook(key, font);
    opStackPush(font);
}

// Unlike fontDefineOp, this requires CIDFontType and enters the font in neither font directory; it
// purges remembered selections for the key, calls the hook and returns the font.
void cidFontDefineOp()
{
    PSObject font, key;
    popKeyAndFont(&key, &font);
    if (!fontMarked(font)) {
        // The bounds let any integer through, so an unsupported value is left for
        // cidFontTypeToFontType to refuse with invalidfont.
        std::int32_t cidType = dictGetIntOrUndefined(font, fn(kFnCIDFontType), 0x80000000, 0x7FFFFFFF);
        std::int32_t fontType = cidFontTypeToFontType(cidType);
        fontTypeCheck(font, fontType);
        dictPutGrowing(font, fn(kFnFontType), makeInteger(fontType));
        dictGetIntWithDefault(font, fn(kFnWMode), 0, 1, 0);
        fontIdentityAssign(font, fontType);
        jobStateSnapshotReset();
    }
    selectFontCachePurgeFont(key);
    if (fontDefinedHook)
        fontDefinedHook(key, font);
    opStackPush(font);
}

// While allocating in global VM the key leaves both directories. In local VM just the local entry
// goes, and a global font under that key is then put back in its place.
void fontUndefineOp()
{
    PSObject key;
    opStackPop(&key);
    key = nameKey(key);
    fontDirectoryChanged(key);
    PSObject local, global;
    fontDirectoriesGet(&local, &global);
    if (objectType(local) == kTypeDictionary)
        dictUndefNoCheck(local, key);
    if (objectType(global) != kTypeDictionary)
        return;
    if (vm.currentSpace == vm.globalSpace) {
        dictUndefNoCheck(global, key);
    } else {
        // The global font of the same name shows through again.
        PSObject globalFont;
        if (dictGetNoCheck(global, key, &globalFont) && objectType(local) == kTypeDictionary)
            dictPutNoCheck(local, key, globalFont);
    }
}

// Neither operator calls the code above directly: each runs its procedure from systemdict with the
// Font category on top of the operands.
void definefontOp() { fontResourceOpRun(kFnDefinefont, kFnFontDefineProc); }
void undefinefontOp() { fontResourceOpRun(kFnUndefinefont, kFnFontUndefineProc); }

// Keeps the hash records in step with font dictionaries as VM comes and goes. When a dictionary is
// discarded its reference is released. When one has survived in VM and the font package has not
// started, its record is rebuilt from the dictionary under the same FID.
void fontDictVMHook(const PSObject& dict, DictBody*, int phase)
{
    // Relies on the phases from kPhaseRestore to kPhaseGroupEnds being contiguous in the
    // enumeration.
    if (phase >= kPhaseRestore && phase <= kPhaseGroupEnds) {
        FontHashRecord* record = fontRecordOf(dict);
        if (!record)
            CantHappenForExport(kFatalFontRecordMissing);
        fontHashRelease(record);
        return;
    }
    if (phase < kPhaseSurvivedFull)
        return;
    if (phase > kPhaseSurvivedFull)
        return; // the save and restore brackets carry nothing for fonts
    FontPackageRecord* p = fontPackage();
    if (p->started)
        return;
    PSObject fid;
    if (!dictGetNoCheck(dict, fn(kFnFID), &fid))
        CantHappenForExport(kFatalFontRecordMissing);
    Matrix m;
    readFontMatrix(dict, &m);
    PSObject scale;
    // Undoes the scale to recover the record's matrix: a font at 0.012 with a ScaleMatrix of 12
    // gives back 0.001.
    if (dictGetNoCheck(dict, fn(kFnScaleMatrix), &scale)) {
        Matrix s, inverse;
        readMatrixArray(scale, &s);
        matrixInvert(s, &inverse);
        matrixConcat(m, inverse, &m);
    }
    // Several dictionaries may carry the same FID. The first one met rebuilds the record and each
    // later one adds its reference.
    if (FontHashRecord* record = fontHashFind(fid.value)) {
        fontHashRetain(record);
        record->fontMatrix = m;
        return;
    }
    PSObject type, uid = NullObject, v;
    dictGet(dict, fn(kFnFontType), &type);
    std::int32_t fontType = objectInt(type);
    if (dictGetNoCheck(dict, fn(kFnXUID), &v) || dictGetNoCheck(dict, fn(kFnUniqueID), &v))
        uid = v;
    FontBitmapFlags flags{};
    if (fontType != 0) {
        flags = bitmapFlagsRead(dict);
    }
    FontUniqueKey key;
    fontKeyBuild(fontType, uid, &key);
    bool rebuilt = false;
    // An FID's remainder by the bucket count is the bucket of its key. If the key built from the
    // dictionary hashes elsewhere, it is not the one the FID was made from, so a fresh serial key
    // takes its place.
    if (fontKeyHash(key) != fid.value % kFontHashBuckets) {
        rebuilt = true;
        std::memset(&key, 0, sizeof key);
        key.count = kFontKeySerial;
        key.values[0] = p->serial++;
    }
    // The counter is set to the dictionary's FID for a moment, so that a newly created record
    // takes exactly that number.
    std::uint32_t next = p->nextFontId;
    p->nextFontId = fid.value;
    FontHashRecord* record = fontHashFindOrCreate(key, flags, &m);
    if (record->fid != fid.value) {
        // A record of the same identity under another FID: this font keeps
        // its own.
        fontHashRelease(record);
        // A new serial matches no existing record, so the second call creates one. The counter is
        // set again so that this record takes the FID.
        std::memset(&key, 0, sizeof key);
        key.count = kFontKeySerial;
        key.values[0] = p->serial++;
        p->nextFontId = fid.value;
        record = fontHashFindOrCreate(key, flags, &m);
    }
    // The counter must not fall below its former value, or FIDs already given out could be issued
    // again. If it stood at 500 and this FID is 120, it goes back to 500.
    if (p->nextFontId < next)
        p->nextFontId = next;
    if (rebuilt || !markHooksInstalled())
        record->flags |= kFontNoDeviceGlyphStore;
    // Set outright because the lookup may have found a record instead of creating one from m.
    record->fontMatrix = m;
}
