// The halftone operators and the halftone dictionaries of types 1, 2, 3,
// 4, 5, 6 and 10.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "interp/colour/defaultScreen.h"
#include "interp/colour/halftone.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/graphics/gstate.h"
#include "interp/streams/fileObject.h"

namespace {

// The colorant names of components 0-4 for the device's colour model.  No
// device reports a colour model yet, so every device is taken as gray.
const char* const ProcessColorants[5] = {"Default", nullptr, nullptr, nullptr, "Gray"};

// Clears the executable bit, so the keys this code looks up and puts into dictionaries are literal
// names.
PSObject key(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// Copies the text by pointer and length into a string of its own, because the name's bytes are not
// taken to end in a zero.
std::string keyText(const PSObject& name)
{
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    nameText(name, &b, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

// Copies the bits instead of converting the value: the numbers fields of a component are 32-bit
// words that hold an angle and a frequency for spot screens but a width and a height for threshold
// screens. bitsFloat is the exact inverse.
std::uint32_t bitsOfFloat(float f)
{
    std::uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}
float bitsFloat(std::uint32_t w)
{
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// May return null for slots 1 to 3, whose entries in the table can be empty, so a caller that
// passes such a slot must test the result. Slot 4 has Black as its fallback and is never null.
const char* slotColorant(int slot)
{
    if (slot == 4 && !ProcessColorants[4])
        return "Black";
    return ProcessColorants[slot];
}

// The halftone setters call this before they pop anything. While a screen is being built they
// raise limitcheck, so a spot procedure that itself calls sethalftone cannot start a second build
// inside the first.
void refuseWhileBuilding()
{
    gsRequireNotCacheDevice();
    if (screenBuildActive())
        raiseLimitCheck();
}

// Only an executable array or packed array counts as a procedure; a literal array such as [1 2]
// does not.
bool isProc(const PSObject& o)
{
    int t = objectType(o);
    return (t == kTypeArray || t == kTypePackedArray) && objectExecutable(o);
}

// Gets rid of a record whose install failed. A count of zero means nothing holds it yet, so it is
// lent one reference for halftoneRelease to drop. A record with a count above zero has a holder
// and is left alone, as is null.
void halftoneDiscard(HalftoneRecord* h)
{
    if (h && h->refCount == 0) {
        h->refCount = 1;
        halftoneRelease(arenaOff(h));
    }
}

// The descriptions of one install, with the record they point into.
struct Install {
    HalftoneRecord* h = nullptr;
    // The entries of d and dicts run in parallel: dicts[i] is the dictionary that d[i] was read
    // from, which is where the actual frequency and angle are written back after the install. The
    // two must be pushed together.
    std::vector<ScreenDescription> d;
    std::vector<PSObject> dicts;
    // Slots 0 to 4 are fixed, so colorants outside them are numbered from 5 in the order the
    // dictionary yields them.
    std::int32_t nextExtra = 5;
};

// Reads one spot screen under keys such as RedFrequency, or plain Frequency when the prefix is
// empty, and fills both the record's component and a description of it. AccurateScreens is looked
// up without the prefix, so the colours of a type 2 dictionary share it.
void spotDescribe(Install& in, const PSObject& dict, const std::string& prefix, int component, std::uint32_t colorant)
{
    float frequency = dictGetNumberOrUndefined(dict, key((prefix + "Frequency").c_str()), -1e30f, 1e30f);
    float angle = dictGetNumberOrUndefined(dict, key((prefix + "Angle").c_str()), -1e30f, 1e30f);
    PSObject proc, transfer = NullObject;
    dictGetProcOrUndefined(dict, key((prefix + "SpotFunction").c_str()), &proc);
    dictGetProc(dict, key((prefix + "TransferFunction").c_str()), &transfer);
    bool accurate = dictGetBoolWithDefault(dict, key("AccurateScreens"), false);
    HalftoneComponent& e = halftoneComponents(in.h)[component];
    // The order is angle first, then frequency. pushTriple, halftoneDictBuild and
    // spotOperatorInstall rely on the same order.
    e.numbers[0] = bitsOfFloat(angle);
    e.numbers[1] = bitsOfFloat(frequency);
    e.source = proc;
    e.transfer = transfer;
    e.colorantId = colorant;
    ScreenDescription d{};
    d.flags = kDescDeferred | kDescSpot | (accurate ? kDescAccurate : 0);
    d.component = std::uint16_t(component);
    d.colorantKey = colorant;
    spotCellFromFrequency(frequency, angle, &d);
    d.evaluator = spotEvaluatorChoose(&e.source);
    // The description points at the procedure inside the record, not at the local proc, which is
    // gone when this function returns. The record must therefore stay in place for as long as the
    // description is used.
    d.spotArgument = reinterpret_cast<std::intptr_t>(&e.source);
    d.spotProc = &e.source;
    in.d.push_back(d);
    in.dicts.push_back(dict);
}

// Reads one threshold screen, from a string or a file, into the component and a description. The
// type decides which keys give the size and which sources are allowed: types 3 and 4 take only a
// string, type 6 only a file and type 10 either.
void thresholdDescribe(Install& in, const PSObject& dict, const std::string& prefix, int component,
                       std::uint32_t colorant, std::int32_t type)
{
    ScreenDescription d{};
    std::int32_t w, h;
    std::uint64_t want;
    if (type == 10) {
        w = dictGetIntOrUndefined(dict, key("Xsquare"), 1, 0x7FFFFFFF);
        h = dictGetIntOrUndefined(dict, key("Ysquare"), 1, 0x7FFFFFFF);
        // A type 10 cell is two squares laid out one after the other, so Xsquare 3 and Ysquare 4
        // need 9 + 16 = 25 thresholds. The sum is made in 64 bits: with both sides at their limit
        // it stays below 2^63, where 32 bits would wrap.
        want = std::uint64_t(w) * std::uint64_t(w) + std::uint64_t(h) * std::uint64_t(h);
        d.flags = kDescTwoSquares;
    } else {
        w = dictGetIntOrUndefined(dict, key((prefix + "Width").c_str()), 1, 0x7FFFFFFF);
        h = dictGetIntOrUndefined(dict, key((prefix + "Height").c_str()), 1, 0x7FFFFFFF);
        want = std::uint64_t(w) * std::uint64_t(h);
    }
    PSObject thresholds, transfer = NullObject;
    dictGetOrUndefined(dict, key((prefix + "Thresholds").c_str()), &thresholds);
    dictGetProc(dict, key((prefix + "TransferFunction").c_str()), &transfer);
    int t = objectType(thresholds);
    if (t == kTypeFile && type != 3 && type != 4) {
        StreamRecord* s = fileObjectStream(thresholds);
        if (!s)
            raiseTypeCheck();
        // A file's length is not compared with want, because it is not known before the file is
        // read. The install checks the stream once the set has been prepared.
        d.flags |= kDescStream;
        d.source = reinterpret_cast<std::intptr_t>(s);
    } else if (t == kTypeString && type != 6) {
        if (!objectReadable(thresholds))
            raiseInvalidAccess();
        // The length must match exactly, so a string that is too long is refused as well as one
        // that is too short. A 4 by 4 screen takes 16 bytes and no other number.
        if (objectLength(thresholds) != want)
            raiseRangeCheck();
        d.flags |= kDescDeferred;
        d.source = reinterpret_cast<std::intptr_t>(arenaAt<std::uint8_t>(thresholds.value));
    } else {
        raiseTypeCheck();
    }
    d.component = std::uint16_t(component);
    d.colorantKey = colorant;
    d.width = w;
    d.height = h;
    HalftoneComponent& e = halftoneComponents(in.h)[component];
    // For threshold screens the two words are plain integers, width then height, and must not be
    // read back with bitsFloat.
    e.numbers[0] = std::uint32_t(w);
    e.numbers[1] = std::uint32_t(h);
    e.source = thresholds;
    e.transfer = transfer;
    e.colorantId = colorant;
    in.d.push_back(d);
    in.dicts.push_back(dict);
}

// Returns -1 for a name without a fixed slot. With the present table only Default (0) and Gray (4)
// match, so Red or Cyan in a type 5 dictionary gets a slot from 5 upwards.
int colorantSlot(const std::string& name)
{
    for (int i = 0; i < 5; ++i)
        if (ProcessColorants[i] && name == ProcessColorants[i])
            return i;
    return -1;
}

// Copies the pairs out first, so that callers can go over them more than once and can raise errors
// or write to the inner dictionaries outside the dictionary walk. The callback captures nothing
// and reaches the vector through its data argument.
std::vector<std::pair<PSObject, PSObject>> dictEntries(const PSObject& dict)
{
    std::vector<std::pair<PSObject, PSObject>> entries;
    dictForEachEntry(
        dict,
        [](void* data, PSObject* entry) {
            static_cast<std::vector<std::pair<PSObject, PSObject>>*>(data)->push_back({entry[0], entry[1]});
            return 0;
        },
        &entries);
    return entries;
}

// Works out the frequency and angle of the cell really chosen and writes them to ActualFrequency
// and ActualAngle, but only where the dictionary already has those keys. Without a device the
// identity matrix stands, which gives 72 pixels to the inch.
void actualValuesPut(const PSObject& dict, const ScreenDescription& d)
{
    Matrix m;
    matrixIdentity(&m);
    Device* dev = gstate ? gsDevice() : nullptr;
    if (dev && dev->procs && dev->procs->getDefaultMatrix)
        dev->procs->getDefaultMatrix(dev, &m);
    FloatPoint a, b;
    matrixInverseDeltaTransform(1, 0, m, &a);
    matrixInverseDeltaTransform(0, 1, m, &b);
    double la = std::hypot(double(a.x), double(a.y)), lb = std::hypot(double(b.x), double(b.y));
    // The inverse matrix turns one device pixel into user units of 1/72 inch, so 72 divided by its
    // length is the resolution along that axis. A scale of 300/72 gives a length of 0.24 and a
    // resolution of 300.
    double rx = la > 0 ? 72.0 / la : 72.0, ry = lb > 0 ? 72.0 / lb : 72.0;
    double u = d.cell[0] / rx, v = d.cell[1] / ry;
    // The cell vector is now in inches. At 300 pixels to the inch, a vector of (5, 5) pixels gives
    // u = v = 1/60, a length of about 0.0236, a frequency of about 42.4 and an angle of 45
    // degrees.
    double len = std::sqrt(u * u + v * v);
    if (dictKnown(dict, key("ActualAngle")))
        dictPutNoCheck(dict, key("ActualAngle"), makeReal(float(std::atan2(v, u) * 57.29577951308232)));
    if (dictKnown(dict, key("ActualFrequency")) && len > 0)
        dictPutNoCheck(dict, key("ActualFrequency"), makeReal(float(1.0 / len)));
}

// Builds a record and its descriptions from a halftone dictionary, prepares the screen set from
// them and installs the record as the last step, so an error on the way leaves the current
// halftone as it was.
void halftoneDictInstall(PSObject dict)
{
    std::int32_t type = dictGetIntOrUndefined(dict, key("HalftoneType"), -2147483647, 2147483647);
    std::int32_t firstType = type;
    PSObject given = dict;
    ScreenClient client{};
    bool converted = false;
    // A type that has a converter is first turned into another dictionary, and type is read again
    // from the result. From here on dict and type describe the converted form, while given and
    // firstType keep what the caller passed.
    if (HalftoneConverter convert = spotFunctionProviderFind(type)) {
        void (*freeProc)(std::intptr_t) = nullptr;
        PSObject out = NullObject;
        std::intptr_t resource = convert(&dict, &freeProc, &out);
        if (!resource)
            raiseLimitCheck();
        client = ScreenClient{std::uint32_t(firstType), resource, freeProc, 0};
        dict = out;
        type = dictGetIntOrUndefined(dict, key("HalftoneType"), -2147483647, 2147483647);
        converted = true;
    }
    std::vector<std::pair<PSObject, PSObject>> entries;
    std::uint32_t n = 5;
    if (type == 5) {
        entries = dictEntries(dict);
        // The record's size must be known before it is made, so colorants without a fixed slot are
        // counted first. A type 5 dictionary with Default, Gray and Cyan gives n = 5 + 1 = 6, and
        // Cyan takes slot 5.
        for (auto& [k, v] : entries)
            if (objectType(v) == kTypeDictionary && objectType(k) == kTypeName && colorantSlot(keyText(k)) < 0)
                n += 1;
    }
    Install in;
    in.h = halftoneCreate(n);
    in.h->dictionary = dict;
    in.h->type = std::uint32_t(type);
    in.d.reserve(n);
    ErrorFrame frame;
    // What can raise after the record is made runs inside the frame, as the record has no holder
    // until halftoneInstall and would otherwise be lost. A true result means that the body raised.
    bool failed = frame.protect([&] {
        const char* prefixes[5] = {"", "Red", "Green", "Blue", "Gray"};
        switch (type) {
        case 1:
            spotDescribe(in, dict, "", 4, screenKeyOfString(slotColorant(4), 0));
            break;
        case 2:
            for (int c : {4, 1, 2, 3})
                spotDescribe(in, dict, prefixes[c], c, screenKeyOfString(prefixes[c], 0));
            break;
        case 3:
        case 6:
            thresholdDescribe(in, dict, "", 4, screenKeyOfString(slotColorant(4), 0), type);
            break;
        case 4:
            for (int c : {1, 2, 3, 4})
                thresholdDescribe(in, dict, prefixes[c], c, screenKeyOfString(prefixes[c], 0), 4);
            break;
        case 5: {
            bool haveDefault = false;
            for (auto& [k, v] : entries) {
                // Entries that are not dictionaries, such as HalftoneType itself, are no colorants
                // and are passed over.
                if (objectType(v) != kTypeDictionary)
                    continue;
                std::string name = objectType(k) == kTypeName ? keyText(k) : std::string();
                int slot = colorantSlot(name);
                if (slot < 0)
                    slot = in.nextExtra++;
                std::int32_t sub = dictGetIntOrUndefined(v, key("HalftoneType"), -2147483647, 2147483647);
                std::uint32_t colorant = screenKeyOfString(name.c_str(), 0);
                // A colorant's dictionary may be of type 1, 3, 6 or 10 only; another type 5 inside
                // is a rangecheck, so there is no deeper nesting.
                if (sub == 1)
                    spotDescribe(in, v, "", slot, colorant);
                else if (sub == 3 || sub == 6 || sub == 10)
                    thresholdDescribe(in, v, "", slot, colorant, sub);
                else
                    raiseRangeCheck();
                haveDefault = haveDefault || slot == 0;
            }
            // Default is required because its component fills the fixed slots that the dictionary
            // does not name.
            if (!haveDefault)
                raiseTypeCheck();
            break;
        }
        case 10:
            thresholdDescribe(in, dict, "", 4, screenKeyOfString(slotColorant(4), 0), 10);
            break;
        default:
            raiseRangeCheck();
        }
        HalftoneComponent* c = halftoneComponents(in.h);
        // Slots left without a colorant take a copy of Default's component if there is one, else
        // of component 4. In a type 1 halftone slots 0 to 3 thus repeat slot 4; in a type 5 with
        // only Default, slots 1 to 4 repeat slot 0.
        int from = c[0].colorantId ? 0 : 4;
        for (int i = 0; i < 5; ++i)
            if (!c[i].colorantId)
                c[i] = c[from];
        // The record goes back to the caller's type and dictionary, so that currenthalftone
        // returns what was given to sethalftone and not the converted form.
        if (converted) {
            in.h->type = std::uint32_t(firstType);
            in.h->dictionary = given;
        }
        ScreenSet* set = screenSetPrepare(in.d.data(), std::int32_t(in.d.size()), std::int32_t(n), maxScreenItem(),
                                          converted ? &client : nullptr);
        if (!set)
            raiseLimitCheck();
        in.h->set = set;
        // Threshold files are checked between preparing and installing, so an error raised for one
        // of them still ends in the discard below and not in a half-made current halftone.
        for (const ScreenDescription& d : in.d)
            if (d.flags & kDescStream)
                fileStreamCheck(c[d.component].source);
        halftoneInstall(in.h);
    });
    if (failed) {
        halftoneDiscard(in.h);
        frame.reraise();
    }
    // Done after the install and outside the frame. The type tested here is the converted one, and
    // threshold screens are skipped because only spot screens have a frequency and an angle to
    // report.
    if (type == 1 || type == 5)
        for (std::size_t i = 0; i < in.d.size(); ++i)
            if (in.d[i].flags & kDescSpot)
                actualValuesPut(in.dicts[i], in.d[i]);
}

// Handles a dictionary given in place of the spot procedure. For type 1 the frequency and angle
// operands win over the dictionary's own; for other types they are ignored.
void setscreenDictApply(float frequency, float angle, PSObject dict)
{
    std::int32_t type = dictGetIntOrUndefined(dict, key("HalftoneType"), -2147483647, 2147483647);
    if (type == 1) {
        float f = dictGetNumberOrUndefined(dict, key("Frequency"), -1e30f, 1e30f);
        float a = dictGetNumberOrUndefined(dict, key("Angle"), -1e30f, 1e30f);
        // If the numbers agree the dictionary is used untouched, so a triple from currentscreen
        // can be handed straight back. Changing its 60 to 85 gives a screen with Frequency 85.
        if (f != frequency || a != angle) {
            // A dictionary without write access is copied into the same kind of VM, global or
            // local, and the copy is changed. A writable one is changed in place, which the
            // program can see.
            if (!(dictBodyOf(dict)->flagsB & kDictAccessWrite)) {
                PSObject copy;
                vmAllocateIn(objectGlobal(dict), [&] {
                    dictCreate(dictMaxLength(dict), &copy);
                    dictCopyChecked(dict, &copy);
                });
                dict = copy;
            }
            dictPut(dict, key("Frequency"), makeReal(frequency));
            dictPut(dict, key("Angle"), makeReal(angle));
            dictPut(dict, key("AccurateScreens"), makeBoolean(accurateScreens()));
        }
    }
    halftoneDictInstall(dict);
}

// One triple of setscreen or setcolorscreen, popped.
struct Triple {
    float frequency, angle;
    PSObject proc;
};

// Pops in the reverse of the operand order: procedure, angle, frequency. What is called proc may
// be a dictionary; callers check its type.
Triple popTriple()
{
    Triple t;
    opStackPop(&t.proc);
    // The screen keeps the procedure outside VM: it leaves the recent range
    // now, while the other operands are still on the stack, or the next
    // composite made would take its storage back.
    if (t.proc.attr & kAttrRecent)
        vmStoreCheck(&t.proc, nullptr);
    opStackPopNumber(&t.angle);
    opStackPopNumber(&t.frequency);
    return t;
}

// Installs the screens of setscreen (type 1) or setcolorscreen (type 2) without a dictionary.
// There may be at most four components and component 4 must be among them, since it fills the
// slots that are not listed.
void spotOperatorInstall(const Triple* triples, const int* components, int count, std::uint32_t type)
{
    HalftoneRecord* h = halftoneCreate(5);
    h->type = type;
    ErrorFrame frame;
    if (frame.protect([&] {
            HalftoneComponent* c = halftoneComponents(h);
            ScreenDescription d[4]{};
            for (int i = 0; i < count; ++i) {
                int k = components[i];
                c[k].numbers[0] = bitsOfFloat(triples[i].angle);
                c[k].numbers[1] = bitsOfFloat(triples[i].frequency);
                c[k].source = triples[i].proc;
                c[k].colorantId = screenKeyOfString(slotColorant(k) ? slotColorant(k) : "Gray", 0);
                // The unwrapped procedure is what the screen evaluates.
                c[k].transfer = NullObject;
                // Unlike spotDescribe, this leaves out kDescDeferred: the procedures the
                // description points to are freed at the end of this block, so they must not be
                // needed after it.
                d[i].flags = kDescSpot | (accurateScreens() ? kDescAccurate : 0);
                d[i].component = std::uint16_t(k);
                d[i].colorantKey = c[k].colorantId;
                spotCellFromFrequency(triples[i].frequency, triples[i].angle, &d[i]);
                d[i].evaluator = spotProcEval;
            }
            // The evaluated objects live in the record: unwrap in a place
            // of their own so currentscreen still gives the operands back.
            static_assert(sizeof(PSObject) == 8);
            auto* unwrapped = static_cast<PSObject*>(memCalloc(std::uint32_t(count), sizeof(PSObject)));
            if (!unwrapped)
                raiseLimitCheck();
            struct Free {
                PSObject* p;
                ~Free() { memFree(p); }
            } free{unwrapped};
            for (int i = 0; i < count; ++i) {
                unwrapped[i] = triples[i].proc;
                procUnwrapSingle(&unwrapped[i]);
                d[i].spotArgument = reinterpret_cast<std::intptr_t>(&unwrapped[i]);
                d[i].spotProc = &unwrapped[i];
            }
            // Colours that got no screen of their own share component 4.
            for (int i = 0; i < 5; ++i)
                if (!c[i].colorantId)
                    c[i] = c[4];
            ScreenSet* set = screenSetPrepare(d, count, 5, maxScreenItem(), nullptr);
            if (!set)
                raiseLimitCheck();
            h->set = set;
            halftoneInstall(h);
        })) {
        halftoneDiscard(h);
        frame.reraise();
    }
}

// Pushes frequency, angle and procedure, the order in which popTriple expects to find them,
// although the record keeps the angle first.
void pushTriple(const HalftoneComponent& c)
{
    opStackPushReal(bitsFloat(c.numbers[1]));
    opStackPushReal(bitsFloat(c.numbers[0]));
    opStackPush(c.source);
}

// The thresholds of a screen as a new string, row by row.
PSObject thresholdsString(ScreenRecord* r)
{
    // The size is multiplied in 64 bits and held to the longest string, 65535 bytes: 255 by 257
    // just fits, while 256 by 256 raises limitcheck.
    std::uint64_t size = std::uint64_t(r->width) * std::uint64_t(r->height);
    if (size > 65535)
        raiseLimitCheck();
    PSObject s;
    vmAllocString(std::uint32_t(size), &s);
    struct Cursor {
        std::uint8_t* at;
    } cursor{arenaAt<std::uint8_t>(s.value)};
    screenForEachRow(
        r,
        [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
            auto* c = static_cast<Cursor*>(arg);
            std::memcpy(c->at, p, std::size_t(end - p));
            // The cursor moves on by the length of the row, so rows follow one another without
            // gaps.
            c->at += end - p;
            return 0;
        },
        &cursor);
    return s;
}

// Makes the dictionary for a halftone that was set without one. It accepts types 1 to 4 with a
// null dictionary and treats anything else as a fatal internal error.
PSObject halftoneDictBuild(HalftoneRecord* h)
{
    if (h->type < 1 || h->type > 4 || !objectIsNull(h->dictionary))
        CantHappenForExport(kFatalScreenBuild);
    PSObject dict;
    // The size is exact: HalftoneType plus three keys makes 4, and HalftoneType plus three keys
    // for each of four colours makes 13. A new key here needs a larger size.
    dictCreate(h->type == 1 || h->type == 3 ? 4 : 13, &dict);
    dictPut(dict, key("HalftoneType"), makeInteger(std::int32_t(h->type)));
    HalftoneComponent* c = halftoneComponents(h);
    const char* prefixes[5] = {"", "Red", "Green", "Blue", "Gray"};
    auto spot = [&](int k, const std::string& prefix) {
        dictPut(dict, key((prefix + "Angle").c_str()), makeReal(bitsFloat(c[k].numbers[0])));
        dictPut(dict, key((prefix + "Frequency").c_str()), makeReal(bitsFloat(c[k].numbers[1])));
        dictPut(dict, key((prefix + "SpotFunction").c_str()), c[k].source);
    };
    // The thresholds are read back from the finished screen. The component is then updated to the
    // new string and size, so that record and dictionary agree.
    auto thresholds = [&](int k, const std::string& prefix) {
        ScreenRecord* r = h->set ? h->set->screens[k] : nullptr;
        if (!r)
            raiseLimitCheck();
        dictPut(dict, key((prefix + "Width").c_str()), makeInteger(r->width));
        dictPut(dict, key((prefix + "Height").c_str()), makeInteger(r->height));
        PSObject s = thresholdsString(r);
        dictPut(dict, key((prefix + "Thresholds").c_str()), s);
        c[k].source = s;
        c[k].numbers[0] = std::uint32_t(r->width);
        c[k].numbers[1] = std::uint32_t(r->height);
    };
    switch (h->type) {
    case 1:
        spot(4, "");
        break;
    case 2:
        for (int k = 1; k <= 4; ++k)
            spot(k, prefixes[k]);
        break;
    case 3:
        thresholds(4, "");
        break;
    default:
        for (int k = 1; k <= 4; ++k)
            thresholds(k, prefixes[k]);
        break;
    }
    return dict;
}

// Makes the default halftone the first time one is asked for. The callers use the result without a
// null test and do not own it.
HalftoneRecord* currentHalftoneEnsured()
{
    HalftoneRecord* h = halftoneAt(gstate->halftone);
    if (!h) {
        halftoneDefaultEnsure();
        h = halftoneAt(gstate->halftone);
    }
    return h;
}

// A Thresholds file given out by currenthalftone is a fresh, unread
// threshold stream over the slot's screen, so that giving the dictionary
// back to sethalftone finds the screen again instead of building it anew.
void thresholdStreamRefresh(const PSObject& dict, HalftoneRecord* h, std::int32_t slot)
{
    if (objectType(dict) != kTypeDictionary)
        return;
    std::int32_t type = dictGetIntWithDefault(dict, key("HalftoneType"), -2147483647, 2147483647, 0);
    PSObject old;
    // Only a Thresholds entry that is still a file is replaced; string thresholds can be read
    // again as they are.
    if ((type != 6 && type != 10) || !dictGetNoCheck(dict, key("Thresholds"), &old) || objectType(old) != kTypeFile)
        return;
    ScreenSet* set = h->set;
    // The slot may lie outside the set, or its screen may be absent or not yet built. In those
    // cases the old file stays in the dictionary.
    ScreenRecord* r = set && slot >= 0 && slot < set->count ? set->screens[slot] : nullptr;
    if (!r || !(r->flags & kScreenBuilt))
        return;
    StreamRecord* s = screenStreamOpen(r);
    // The file lives where the dictionary does.
    PSObject made;
    ErrorFrame frame;
    // Until the file object is made nothing else owns the stream, so it is closed here if the
    // allocation raises.
    if (frame.protect([&] { vmAllocateIn(objectGlobal(dict), [&] { fileObjectFromStream(s, objectExecutable(old), &made); }); })) {
        s->streamClass->close(s);
        frame.reraise();
    }
    // The new file takes over the old one's access, as it did the executable bit, so the program
    // sees the same attributes.
    objectSetAccess(made, objectAccess(old));
    dictPutNoCheck(dict, key("Thresholds"), made);
}

// The same for every type 6 or 10 colorant dictionary of a type 5
// halftone whose colorant has a component in the set.
void colorantStreamRefresh(const PSObject& dict, HalftoneRecord* h)
{
    ScreenSet* set = h->set;
    if (!set)
        return;
    for (auto& [k, v] : dictEntries(dict)) {
        if (objectType(v) != kTypeDictionary || objectType(k) != kTypeName)
            continue;
        // The colorant is found by the key made from its name, the same way halftoneDictInstall
        // made it, because the order of the entries does not have to give the slot.
        std::uint32_t colorant = screenKeyOfString(keyText(k).c_str(), 0);
        for (std::int32_t c = 0; c < set->count; ++c)
            if (set->screens[c] && set->colorantKeys[c] == colorant) {
                thresholdStreamRefresh(v, h, c);
                break;
            }
    }
}

} // namespace

void setscreenOp()
{
    refuseWhileBuilding();
    Triple t = popTriple();
    if (objectType(t.proc) == kTypeDictionary) {
        setscreenDictApply(t.frequency, t.angle, t.proc);
        return;
    }
    if (!isProc(t.proc))
        raiseTypeCheck();
    const int component = 4;
    spotOperatorInstall(&t, &component, 1, 1);
}

// Checks all four triples before it installs anything. t[0] to t[3] are red, green, blue and gray,
// so component k is found in t[k - 1].
void setcolorscreenOp()
{
    refuseWhileBuilding();
    Triple t[4];
    for (int i = 3; i >= 0; --i) // gray, blue, green, red
        t[i] = popTriple();
    bool anyDict = false;
    for (const Triple& x : t) {
        if (objectType(x.proc) == kTypeDictionary)
            anyDict = true;
        else if (!isProc(x.proc))
            raiseTypeCheck();
        // Written as a negated comparison so that a NaN is refused along with zero and negative
        // values.
        if (!(x.frequency > 0))
            raiseRangeCheck();
    }
    // If a dictionary occurs among the four, the gray operand must be one, and it alone is
    // installed; the other three are dropped.
    if (anyDict) {
        if (objectType(t[3].proc) != kTypeDictionary)
            raiseTypeCheck();
        setscreenDictApply(t[3].frequency, t[3].angle, t[3].proc);
        return;
    }
    // Components 4, 3, 2, 1 that the device's colour model names.
    Triple chosen[4];
    int components[4];
    int count = 0;
    // Gray comes first and is always taken. With the present table it is the only one, so count is
    // 1 and a single screen is built.
    for (int k = 4; k >= 1; --k)
        if (k == 4 || ProcessColorants[k]) {
            chosen[count] = t[k - 1];
            components[count++] = k;
        }
    spotOperatorInstall(chosen, components, count, 2);
    // Every colour's triple is remembered for currentcolorscreen.
    HalftoneRecord* h = halftoneAt(gstate->halftone);
    HalftoneComponent* c = halftoneComponents(h);
    for (int k = 1; k <= 4; ++k) {
        c[k].numbers[0] = bitsOfFloat(t[k - 1].angle);
        c[k].numbers[1] = bitsOfFloat(t[k - 1].frequency);
        c[k].source = t[k - 1].proc;
    }
    c[0] = c[4];
}

void sethalftoneOp()
{
    refuseWhileBuilding();
    PSObject dict;
    opStackPopDict(&dict);
    halftoneDictInstall(dict);
}

void currenthalftoneOp()
{
    HalftoneRecord* h = currentHalftoneEnsured();
    if (objectIsNull(h->dictionary)) {
        // The dictionary is put into a copy of the record that shares the same screen set, and the
        // copy becomes current. The old record is not changed, and a second call finds the
        // dictionary already there.
        HalftoneRecord* copy = halftoneCreate(h->componentCount);
        copy->type = h->type;
        std::memcpy(halftoneComponents(copy), halftoneComponents(h), sizeof(HalftoneComponent) * h->componentCount);
        ErrorFrame frame;
        if (frame.protect([&] {
                // The use of the set is counted before the copy points to it, so that discarding
                // the copy after an error gives back a use it really has.
                screenSetUseBegin(h->set);
                copy->set = h->set;
                bool forDefault = h->set && h->set == halftoneDefaultSetMade();
                // The dictionary for the default set goes to global VM whatever the current space
                // is; otherwise the current space decides.
                vmAllocateIn(forDefault || vmSpaceIsGlobal(vm.currentSpace),
                             [&] { copy->dictionary = halftoneDictBuild(copy); });
                halftoneInstall(copy);
            })) {
            halftoneDiscard(copy);
            frame.reraise();
        }
        h = copy;
    }
    // Types 6 and 10 keep their only screen in component 4; a type 5 halftone may have a stream
    // for each colorant.
    if (h->type == 6 || h->type == 10)
        thresholdStreamRefresh(h->dictionary, h, 4);
    else if (h->type == 5)
        colorantStreamRefresh(h->dictionary, h);
    opStackPush(h->dictionary);
}

void currentscreenOp()
{
    HalftoneRecord* h = currentHalftoneEnsured();
    // A halftone set by procedures gives back its gray triple. Otherwise the dictionary takes the
    // procedure's place, with its own frequency and angle for type 1 and with 60 and 0 for the
    // other types.
    if (objectIsNull(h->dictionary) && (h->type == 1 || h->type == 2)) {
        pushTriple(halftoneComponents(h)[4]);
        return;
    }
    float frequency = 60.0f, angle = 0.0f;
    if (h->type == 1 && !objectIsNull(h->dictionary)) {
        frequency = dictGetNumberWithDefault(h->dictionary, key("Frequency"), -1e30f, 1e30f, 60.0f);
        angle = dictGetNumberWithDefault(h->dictionary, key("Angle"), -1e30f, 1e30f, 0.0f);
    }
    opStackPushReal(frequency);
    opStackPushReal(angle);
    currenthalftoneOp();
}

void currentcolorscreenOp()
{
    HalftoneRecord* h = currentHalftoneEnsured();
    if (objectIsNull(h->dictionary) && h->type == 2) {
        // Red comes first and gray last, so the twelve values can go straight back to
        // setcolorscreen.
        for (int k = 1; k <= 4; ++k)
            pushTriple(halftoneComponents(h)[k]);
        return;
    }
    // Without separate colours the same triple is pushed four times.
    for (int i = 0; i < 4; ++i)
        currentscreenOp();
}
