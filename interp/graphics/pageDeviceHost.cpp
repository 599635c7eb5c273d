/*
 * Converts page device features between three forms: the 32-bit words of FeatureValues, chains of
 * HostKeyRecord handed to the host, and PostScript objects. Arrays and dictionaries are records
 * whose value points to a child chain, so conversion, copying, pushing and freeing all recurse.
 * Owner flags in each record tell keyChainFree which names and texts belong to it; the rest are
 * borrowed and must outlive the chain. hostVerify and hostConfirm build such a chain, call the
 * device and then read the flags of the top records to learn which features were not taken. The
 * saved-value functions at the end copy single features or whole sets through their feature types.
 */
#include "interp/graphics/pageDeviceHost.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/error/error.h"
#include "interp/exec/hostReport.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"

// keyRecordPairSet writes two floats over the bytes of the value, so a smaller value would let it
// overwrite the fields behind it.
static_assert(sizeof(HostParamRecord::value) >= 2 * sizeof(float), "a record's value holds two reals");

namespace {

constexpr std::int32_t kTrayRecordLimit = 15;

// The name belongs to the record and keyChainFree releases it, which lets callers pass a local
// buffer. keyRecordNew by contrast borrows the name it is given.
HostKeyRecord* namedRecord(const char* name, std::int16_t type)
{
    HostKeyRecord* r = keyRecordNew(-1, nullptr, type);
    r->head.name = featureStringCopy(name);
    r->ownsName = 1;
    return r;
}

// Appends through a tail pointer.
struct ChainBuilder {
    HostKeyRecord* first = nullptr;
    HostKeyRecord* last = nullptr;
    // A record passed here must have no successor yet, because its own next link is not cleared.
    // Records fresh from keyRecordNew are zeroed and meet this.
    void add(HostKeyRecord* r)
    {
        if (last)
            last->head.next = &r->head;
        else
            first = r;
        last = r;
    }
};

// Runs body; on an error frees what the builder holds and raises again.
template <typename Body>
HostKeyRecord* buildGuarded(Body&& body, bool freeStrings)
{
    ChainBuilder b;
    ErrorFrame frame;
    if (frame.protect([&] { body(b); })) {
        keyChainFree(b.first, freeStrings);
        frame.reraise();
    }
    return b.first;
}

HostKeyRecord* realRecord(float v)
{
    HostKeyRecord* r = keyRecordNew(-1, nullptr, kHostKeyReal);
    r->head.value.real = v;
    return r;
}

// The text is borrowed: ownsString stays 0, so keyChainFree leaves it alone. A null text is
// allowed and pushRecord turns it into a null object.
HostKeyRecord* stringRecord(const char* name, char* text)
{
    HostKeyRecord* r = name ? namedRecord(name, kHostKeyString) : keyRecordNew(-1, nullptr, kHostKeyString);
    r->head.value.text = text;
    return r;
}

// Makes one dictionary record per tray, named by its number, so tray 3 becomes a record "3". The
// strings inside still belong to the list, which has to outlive the result.
HostKeyRecord* trayListRecords(const TrayList* list, bool input)
{
    if (list->entryCount > kTrayRecordLimit)
        raiseConfigurationError();
    return buildGuarded(
        [&](ChainBuilder& out) {
            for (std::int32_t i = 0; i < list->entryCount; ++i) {
                const TrayEntry& e = list->entries[i];
                // The longest 32-bit number, -2147483648, takes 11 characters and a terminator, so
                // 16 is enough.
                char name[16];
                std::snprintf(name, sizeof name, "%d", e.tray);
                HostKeyRecord* tray = namedRecord(name, kHostKeyDictionary);
                out.add(tray);
                ChainBuilder fields;
                // The tray is already in the outer chain, so pointing it at its first field after
                // each addition lets an error part way through free the fields as well.
                auto add = [&](HostKeyRecord* r) {
                    fields.add(r);
                    tray->head.value.pointer = fields.first;
                };
                if (e.pageWidth >= 0 && e.pageHeight >= 0) {
                    HostKeyRecord* r = namedRecord("PageSize", kHostKeyPair);
                    keyRecordPairSet(r, e.pageWidth, e.pageHeight);
                    add(r);
                }
                // Undefined and null differ here: an undefined string gives no record at all, a
                // null one gives a record with a null text. For the numeric fields a negative
                // value means no record.
                if (e.type != pdpUndefStr)
                    add(stringRecord(input ? "MediaType" : "OutputType", e.type == pdpNullStr ? nullptr : e.type));
                if (input && e.colour != pdpUndefStr)
                    add(stringRecord("MediaColor", e.colour == pdpNullStr ? nullptr : e.colour));
                if (input && e.weight >= 0) {
                    HostKeyRecord* r = namedRecord("MediaWeight", kHostKeyReal);
                    r->head.value.real = e.weight;
                    add(r);
                }
                if (input && e.insertSheet >= 0) {
                    HostKeyRecord* r = namedRecord("InsertSheet", kHostKeyBoolean);
                    r->head.value.integer = e.insertSheet;
                    add(r);
                }
                if (e.matchAll >= 0) {
                    HostKeyRecord* r = namedRecord("MatchAll", kHostKeyBoolean);
                    r->head.value.integer = e.matchAll;
                    add(r);
                }
            }
            // Priority sits beside the trays in the same dictionary and does not count towards the
            // limit of 15. An empty list gives no Priority entry.
            if (list->priorityCount > 0) {
                HostKeyRecord* p = namedRecord("Priority", kHostKeyArray);
                out.add(p);
                ChainBuilder numbers;
                for (std::int32_t i = 0; i < list->priorityCount; ++i) {
                    HostKeyRecord* n = keyRecordNew(-1, nullptr, kHostKeyInteger);
                    n->head.value.integer = list->priority[i];
                    numbers.add(n);
                    p->head.value.pointer = numbers.first;
                }
            }
        },
        true);
}

// The host type of a feature; -1: converted by key.
std::int16_t hostTypeOf(std::int32_t index)
{
    switch (index) {
    case kFeaturePageSize: case kFeatureImagingBBox: case kFeatureStapleDetails: case kFeatureFoldDetails:
    case kFeatureFaxOptions: case kFeatureInputAttributes: case kFeatureOutputAttributes:
    case kFeaturePreRenderingEnhanceDetails: case kFeaturePostRenderingEnhanceDetails:
    case kFeatureSeparationColorNames: case kFeatureSeparationOrder: case kFeatureProductData:
    case kFeatureDeviceRenderingInfo: case kFeatureBookletDetails: case kFeatureBindDetails: case kFeatureReserve:
        return -1;
    case kFeatureOrientation: case kFeatureNumCopies: case kFeatureJog: case kFeatureStaple: case kFeatureFold:
    case kFeatureCutMedia: case kFeatureAdvanceMedia: case kFeatureAdvanceDistance: case kFeatureInSlot:
    case kFeatureOutSlot: case kFeatureManualFeedTimeout: case kFeatureSlipSheet: case kFeatureBind:
    case kFeatureMediaPosition: case kFeatureTrim:
        return kHostKeyInteger;
    case kFeatureHWResolution: case kFeatureMargins: case kFeaturePageOffset: case kFeatureImageShift:
        return kHostKeyPair;
    case kFeatureMediaType: case kFeatureOutputType: case kFeatureOutputDevice: case kFeatureMediaColor:
    case kFeatureProcessColorModel: case kFeaturePageDeviceName:
        return kHostKeyString;
    case kFeatureMediaWeight:
        return kHostKeyReal;
    default:
        return kHostKeyBoolean;
    }
}

// These features store their word as a key list, so the set must stay equal to the one registered
// in hostValueKindsInit.
bool isDictionaryFeature(std::int32_t index)
{
    switch (index) {
    case kFeatureStapleDetails: case kFeatureFoldDetails: case kFeatureFaxOptions:
    case kFeaturePreRenderingEnhanceDetails: case kFeaturePostRenderingEnhanceDetails: case kFeatureProductData:
    case kFeatureDeviceRenderingInfo: case kFeatureBookletDetails: case kFeatureBindDetails:
        return true;
    default:
        return false;
    }
}

std::string textOfObject(const PSObject& o)
{
    char* c = featureCString(o, 0);
    std::string s(c);
    memFree(c);
    return s;
}

// One value (named or not) converted; the caller chains it.
HostKeyRecord* recordFromObject(const char* name, const PSObject& o)
{
    auto make = [&](std::int16_t type) { return name ? namedRecord(name, type) : keyRecordNew(-1, nullptr, type); };
    HostKeyRecord* r = nullptr;
    switch (objectType(o)) {
    case kTypeInteger:
        r = make(kHostKeyInteger);
        r->head.value.integer = objectInt(o);
        return r;
    case kTypeReal:
        r = make(kHostKeyReal);
        r->head.value.real = objectReal(o);
        return r;
    case kTypeBoolean:
        r = make(kHostKeyBoolean);
        r->head.value.integer = objectBool(o);
        return r;
    case kTypeString:
    case kTypeName: {
        // The text exists before its record does, so a failed allocation of the record has to free
        // it here. Afterwards ownsString hands that duty to keyChainFree.
        char* text = featureCString(o, 0);
        ErrorFrame frame;
        if (frame.protect([&] { r = make(kHostKeyString); })) {
            memFree(text);
            frame.reraise();
        }
        r->head.value.text = text;
        r->ownsString = 1;
        return r;
    }
    case kTypeArray:
    case kTypePackedArray: {
        objectCheckReadable(o);
        r = make(kHostKeyArray);
        ErrorFrame frame;
        if (frame.protect([&] {
                ChainBuilder b;
                for (std::uint32_t i = 0; i < objectLength(o); ++i) {
                    PSObject e;
                    featureArrayElement(o, std::int32_t(i), &e);
                    b.add(recordFromObject(nullptr, e));
                    // Linking after every element keeps the finished ones reachable from r, which
                    // the error path below frees as a whole.
                    r->head.value.pointer = b.first;
                }
            })) {
            keyChainFree(r, true);
            frame.reraise();
        }
        return r;
    }
    case kTypeDictionary: {
        r = make(kHostKeyDictionary);
        // The callback captures nothing, so the parent record and the tail of its chain travel
        // through this struct.
        struct Walk {
            HostKeyRecord* dict;
            ChainBuilder b;
        } walk{r, {}};
        ErrorFrame frame;
        if (frame.protect([&] {
                dictForAll(o,
                           [](const PSObject& key, const PSObject& value, void* data, PSObject*) {
                               auto* w = static_cast<Walk*>(data);
                               std::string k = objectType(key) == kTypeName || objectType(key) == kTypeString
                                                   ? textOfObject(key)
                                                   : std::string();
                               // An empty string stands for a key that is neither a name nor a
                               // string, so such keys and truly empty ones both end in a type
                               // check.
                               if (k.empty())
                                   raiseTypeCheck();
                               w->b.add(recordFromObject(k.c_str(), value));
                               w->dict->head.value.pointer = w->b.first;
                               return 0;
                           },
                           &walk);
            })) {
            keyChainFree(r, true);
            frame.reraise();
        }
        return r;
    }
    default:
        raiseTypeCheck();
    }
}

// Leaves one operand for a nameless record and two, name then value, for a named one. That is what
// ">>" needs from the children of a dictionary, and the nameless children of an array suit "]".
void pushRecord(const HostKeyRecord* r)
{
    if (r->head.name)
        operandPushLiteralName(r->head.name);
    switch (r->head.kind) {
    case kHostKeyBoolean:
        opStackPushBool(r->head.value.integer);
        break;
    case kHostKeyInteger:
        opStackPushInt(r->head.value.integer);
        break;
    case kHostKeyReal:
        opStackPushReal(r->head.value.real);
        break;
    case kHostKeyString:
        if (r->head.value.text)
            operandPushString(r->head.value.text);
        else
            opStackPush(NullObject);
        break;
    case kHostKeyPair: {
        float p[2];
        keyRecordPair(r, p);
        // The pair becomes a two-element array: a mark and both reals go on the stack and the
        // interpreter's own "]" gathers them.
        opStackPushMark();
        opStackPushReal(p[0]);
        opStackPushReal(p[1]);
        if (executeCString("]") != 0)
            raisePendingError();
        break;
    }
    case kHostKeyArray:
    case kHostKeyDictionary:
        opStackPushMark();
        // A record without children still pushes the mark, so it comes out as an empty array or
        // dictionary.
        for (const HostKeyRecord* e = keyRecordChain(r); e; e = keyRecordNext(e))
            pushRecord(e);
        if (executeCString(r->head.kind == kHostKeyArray ? "]" : ">>") != 0)
            raisePendingError();
        break;
    default:
        CantHappenForExport(0x25001A20u);
    }
}

// ---- The key-list kind ---------------------------------------------------------------------------

void keyListConvert(std::int32_t, const PSObject& o, std::int32_t* out)
{
    if (objectType(o) != kTypeDictionary)
        raiseTypeCheck();
    *out = std::int32_t(arenaOff(recordFromObject(nullptr, o)));
}

void keyListPush(std::int32_t, std::int32_t word) { keyChainPush(featureRecord<HostKeyRecord>(word)); }

void keyListCopy(std::int32_t, std::int32_t word, std::int32_t* out)
{
    *out = std::int32_t(arenaOff(keyChainCopy(featureRecord<HostKeyRecord>(word))));
}

void keyListFree(std::int32_t, std::int32_t word) { keyChainFree(featureRecord<HostKeyRecord>(word), true); }

const char* const GrayNames[] = {"Gray"};
const char* const RgbNames[] = {"Red", "Green", "Blue"};
// The order matters: colour model 4 uses the first three names alone.
const char* const CmykNames[] = {"Cyan", "Magenta", "Yellow", "Black"};

} // namespace

const FeatureType KeyListKind{keyListConvert, keyListPush, keyListCopy, keyListFree};

void keyRecordPairSet(HostKeyRecord* r, float a, float b)
{
    float p[2] = {a, b};
    std::memcpy(&r->head.value, p, sizeof p);
}

void keyRecordPair(const HostKeyRecord* r, float out[2]) { std::memcpy(out, &r->head.value, 2 * sizeof(float)); }

// The record comes zeroed, so it has no successor, no flags and owns neither name nor text until a
// caller says so. Records that stand for no feature carry keyIndex -1. A failed allocation raises
// a limit check.
HostKeyRecord* keyRecordNew(std::int32_t keyIndex, const char* name, std::int16_t type)
{
    auto* r = static_cast<HostKeyRecord*>(memCalloc(1, sizeof(HostKeyRecord)));
    if (!r)
        raiseLimitCheck();
    r->head.name = name;
    r->head.kind = type;
    r->keyIndex = keyIndex;
    return r;
}

// Answers null for a feature that is unset or null, which callers treat as nothing to add. Names
// and strings are borrowed from the key table and from values, so values must not be freed or
// changed while the record is in use.
void featureToKeyRecord(const FeatureValues* values, std::int32_t index, HostKeyRecord** out)
{
    *out = nullptr;
    std::int32_t word = featureValueGet(values, index);
    if (word == kValueUnset || word == kValueNull)
        return;
    const char* name = index < kFeatureFixedCount ? FeatureKeyTexts[index] : nullptr;
    std::int16_t type = hostTypeOf(index);
    HostKeyRecord* r = nullptr;
    switch (type) {
    case kHostKeyBoolean:
    case kHostKeyInteger:
        r = keyRecordNew(index, name, type);
        r->head.value.integer = word;
        break;
    case kHostKeyReal:
        r = keyRecordNew(index, name, type);
        r->head.value.real = featureFloat(word);
        break;
    case kHostKeyString:
        r = keyRecordNew(index, name, type);
        r->head.value.text = featureRecord<char>(word);
        break;
    case kHostKeyPair: {
        const auto* p = featureRecord<NumberPair>(word);
        r = keyRecordNew(index, name, type);
        keyRecordPairSet(r, p->a, p->b);
        break;
    }
    default:
        // The host sees just the width and height; the scale and offsets of the fit are used by
        // the geometry code instead.
        if (index == kFeaturePageSize) {
            const auto* f = featureRecord<PageFit>(word);
            r = keyRecordNew(index, name, kHostKeyPair);
            keyRecordPairSet(r, f->width, f->height);
        } else if (index == kFeatureImagingBBox) {
            const auto* box = featureRecord<float>(word);
            r = keyRecordNew(index, name, kHostKeyArray);
            ErrorFrame frame;
            if (frame.protect([&] {
                    ChainBuilder b;
                    for (int i = 0; i < 4; ++i) {
                        b.add(realRecord(box[i]));
                        r->head.value.pointer = b.first;
                    }
                })) {
                keyChainFree(r, true);
                frame.reraise();
            }
        } else if (index == kFeatureInputAttributes || index == kFeatureOutputAttributes) {
            HostKeyRecord* trays = trayListRecords(featureRecord<TrayList>(word), index == kFeatureInputAttributes);
            r = keyRecordNew(index, name, kHostKeyDictionary);
            r->head.value.pointer = trays;
        } else if (isDictionaryFeature(index)) {
            // The copy is again a nameless dictionary record, but the host needs one with the
            // feature's name and index. The children therefore move from the copy to r.
            HostKeyRecord* copy = keyChainCopy(featureRecord<HostKeyRecord>(word));
            r = keyRecordNew(index, name, kHostKeyDictionary);
            r->head.value.pointer = copy ? keyRecordChain(copy) : nullptr;
            if (copy) {
                // Without this the next call would free the children that r has just taken over.
                copy->head.value.pointer = nullptr;
                keyChainFree(copy, true);
            }
        } else if (index == kFeatureSeparationColorNames || index == kFeatureSeparationOrder) {
            const auto* list = featureRecord<NameList>(word);
            r = keyRecordNew(index, name, kHostKeyArray);
            ChainBuilder b;
            for (std::int32_t i = 0; i < list->count; ++i) {
                HostKeyRecord* e = nullptr;
                ErrorFrame frame;
                if (frame.protect([&] { e = stringRecord(nullptr, list->names[i]); })) {
                    // The texts belong to the name list, so cleanup releases the records but not
                    // the strings.
                    keyChainFree(r, false);
                    frame.reraise();
                }
                b.add(e);
                r->head.value.pointer = b.first;
            }
        } else {
            raiseConfigurationError();
        }
    }
    *out = r;
}

// A list of indices ends at the first negative number; null instead takes the fixed features that
// values has room for. The records follow that order, and the result is null when none of the
// features has a value.
HostKeyRecord* featureChainBuild(const FeatureValues* values, const std::int32_t* indices)
{
    return buildGuarded(
        [&](ChainBuilder& b) {
            auto one = [&](std::int32_t index) {
                HostKeyRecord* r = nullptr;
                featureToKeyRecord(values, index, &r);
                if (r)
                    b.add(r);
            };
            if (indices) {
                for (; *indices >= 0; ++indices)
                    one(*indices);
            } else {
                for (std::int32_t i = 0; i < values->count && i < kFeatureFixedCount; ++i)
                    one(i);
            }
        },
        true);
}

HostKeyRecord* keyChainCopy(const HostKeyRecord* chain)
{
    return buildGuarded(
        [&](ChainBuilder& b) {
            for (const HostKeyRecord* r = chain; r; r = keyRecordNext(r)) {
                HostKeyRecord* c = keyRecordNew(r->keyIndex, r->head.name, r->head.kind);
                // The value is copied as it stands, so a text the source merely borrows is shared
                // by both chains. Owned texts and child chains are replaced by real copies below.
                c->head.value = r->head.value;
                c->head.flags = r->head.flags;
                b.add(c);
                if (r->ownsName) {
                    c->head.name = nullptr;
                    c->head.name = featureStringCopy(r->head.name);
                    c->ownsName = 1;
                }
                if (r->head.kind == kHostKeyString && r->ownsString && r->head.value.text) {
                    c->head.value.text = nullptr;
                    c->head.value.text = featureStringCopy(r->head.value.text);
                    c->ownsString = 1;
                }
                if (r->head.kind == kHostKeyArray || r->head.kind == kHostKeyDictionary) {
                    // The pointer still leads to the source's children at this point. Were it
                    // left, a failure in the nested copy would make cleanup free them.
                    c->head.value.pointer = nullptr;
                    c->head.value.pointer = keyChainCopy(keyRecordChain(r));
                }
            }
        },
        true);
}

// Accepts null. With freeStrings false even owned texts survive, but owned names are released
// either way.
void keyChainFree(HostKeyRecord* chain, bool freeStrings)
{
    while (chain) {
        // The link has to be read first, since the record is gone by the end of the pass.
        HostKeyRecord* next = keyRecordNext(chain);
        if (chain->ownsName)
            memFree(const_cast<char*>(chain->head.name));
        if (chain->head.kind == kHostKeyString && chain->ownsString && freeStrings)
            memFree(const_cast<char*>(chain->head.value.text));
        if (chain->head.kind == kHostKeyArray || chain->head.kind == kHostKeyDictionary)
            keyChainFree(keyRecordChain(chain), freeStrings);
        memFree(chain);
        chain = next;
    }
}

// The result is a single record without a name; the contents of an array or dictionary hang below
// it. The caller releases it with keyChainFree.
HostKeyRecord* keyChainFromObject(const PSObject& object) { return recordFromObject(nullptr, object); }

void keyChainPush(const HostKeyRecord* chain)
{
    for (const HostKeyRecord* r = chain; r; r = keyRecordNext(r))
        pushRecord(r);
}

void hostValueKindsInit()
{
    static const std::int32_t Indices[] = {kFeatureStapleDetails, kFeatureFoldDetails, kFeatureFaxOptions,
                                           kFeaturePreRenderingEnhanceDetails, kFeaturePostRenderingEnhanceDetails,
                                           kFeatureProductData, kFeatureDeviceRenderingInfo, kFeatureBookletDetails,
                                           kFeatureBindDetails, -1};
    featureTypeSetList(Indices, &KeyListKind);
}

std::int32_t colorantNamesOf(std::int32_t colorModel, const char* const** names)
{
    switch (colorModel) {
    case 2:
        *names = RgbNames;
        return 3;
    case 3:
        *names = CmykNames;
        return 4;
    // Gives Cyan, Magenta and Yellow, leaving Black out through the count alone.
    case 4:
        *names = CmykNames;
        return 3;
    default:
        *names = GrayNames;
        return 1;
    }
}

// SeparationOrder may list the colorants in another sequence but must hold exactly those of the
// colour model. The letters follow the model's own sequence, so model 3 always gives "CMYK"; the
// array's 5 places hold four letters and the terminator.
void separationCheck(const RODADeviceDescription* description, const FeatureValues* values, char letters[5])
{
    const char* const* names = nullptr;
    std::int32_t count = colorantNamesOf(description->colorModel, &names);
    if (const auto* order = featureRecord<NameList>(featureValueGet(values, kFeatureSeparationOrder))) {
        // Equal counts plus every expected name found also rule out duplicates: Cyan, Cyan,
        // Magenta, Yellow has four entries but lacks Black.
        bool matches = order->count == count;
        for (std::int32_t i = 0; matches && i < count; ++i) {
            bool found = false;
            for (std::int32_t j = 0; j < order->count; ++j)
                found = found || std::strcmp(order->names[j], names[i]) == 0;
            matches = found;
        }
        if (!matches) {
            hostReport("SeparationOrder does not match ProcessColorModel\n", 13);
            raiseConfigurationError();
        }
    }
    for (std::int32_t i = 0; i < count; ++i)
        letters[i] = description->colorModel == 3 && names[i][0] == 'B' ? 'K' : names[i][0];
    letters[count] = 0;
}

// Passes every set feature to the device and calls fail for each top record whose flags are still
// 0. Without a device or its setPageDevice no flag gets set, so all of them are reported except
// the two slots.
void hostVerify(RODADeviceRecord* device, const FeatureValues* values, void (*fail)(void*, std::int32_t), void* list)
{
    HostKeyRecord* chain = featureChainBuild(values, nullptr);
    ErrorFrame frame;
    // Both the device call and fail may raise, so they run inside the frame and the chain is freed
    // before the error goes on.
    bool raised = frame.protect([&] {
        if (device && device->setPageDevice)
            device->setPageDevice(&device->description, chain ? &chain->head : nullptr, 0);
        for (HostKeyRecord* r = chain; r; r = keyRecordNext(r))
            if (!r->head.flags && r->keyIndex != kFeatureInSlot && r->keyIndex != kFeatureOutSlot)
                fail(list, r->keyIndex);
    });
    keyChainFree(chain, true);
    if (raised)
        frame.reraise();
}

// Answers the index of the first feature the device left unflagged, or -1 if there is none.
// Without a getConfirmation function the first listed feature is the answer, so indices must not
// be null.
std::int32_t hostConfirm(RODADeviceRecord* device, const FeatureValues* values, const std::int32_t* indices)
{
    if (!device || !device->getConfirmation)
        return indices[0];
    HostKeyRecord* chain = featureChainBuild(values, indices);
    std::int32_t answer = -1;
    ErrorFrame frame;
    bool raised = frame.protect([&] {
        device->getConfirmation(&device->description, chain ? &chain->head : nullptr);
        for (HostKeyRecord* r = chain; r && answer < 0; r = keyRecordNext(r))
            if (!r->head.flags)
                answer = r->keyIndex;
    });
    keyChainFree(chain, true);
    if (raised)
        frame.reraise();
    return answer;
}

FeatureValues* savedValuesNew() { return featureValuesCreateOrLimit(); }

void savedValuesFree(FeatureValues** values)
{
    featureValuesFree(*values);
    *values = nullptr;
}

// The arguments come in the reverse order of featureValueFree, which takes the index first.
void savedValueFree(std::int32_t word, std::int32_t index) { featureValueFree(index, word); }

// from and to must be different sets, because the old word is freed before the new one is read.
// Null values, the two slots and ProductData end up unset in the target.
void savedValueCopy(const FeatureValues* from, FeatureValues* to, std::int32_t index)
{
    if (index < 0 || index >= to->count)
        return;
    savedValueFree(to->words[index], index);
    // Marks the entry empty before copying, so that an error raised by the copy leaves no freed
    // word behind.
    to->words[index] = kValueUnset;
    std::int32_t word = featureValueGet(from, index);
    if (word == kValueUnset || word == kValueNull || index == kFeatureInSlot || index == kFeatureOutSlot ||
        index == kFeatureProductData)
        return;
    const FeatureType* t = featureTypeOf(index);
    if (!t)
        return;
    std::int32_t copy = kValueUnset;
    t->copy(index, word, &copy);
    if (index == kFeatureInputAttributes) {
        // A tray whose MatchAll was null keeps it as not given.
        auto* list = featureRecord<TrayList>(copy);
        for (std::int32_t i = 0; i < list->entryCount; ++i)
            if (list->entries[i].matchAll == kValueNull)
                list->entries[i].matchAll = kValueUnset;
    }
    to->words[index] = copy;
}

// Replaces every entry of to, also with unset where from has no value. If a copy raises, the
// entries before it are already new and those after it still old.
void savedValuesCopy(const FeatureValues* from, FeatureValues* to)
{
    for (std::int32_t i = 0; i < to->count; ++i)
        savedValueCopy(from, to, i);
}
