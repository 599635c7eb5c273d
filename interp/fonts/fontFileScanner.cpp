// The font-file scanner: runs a font file token by token, leaving its glyph
// programs (Type 1) or TrueType data (Type 42) in the file and recording
// where they lie.
#include "interp/fonts/fontFileScanner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/scanner.h"
#include "interp/memory/gc.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontNames.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/resourceDevice.h"
#include "interp/streams/streamFormat.h"

// run (the interpreter's own step: pops the name, opens the file and puts
// it on the execution stack).
void runFileOp();

namespace {

// Opens a font file as run would, then reads it token by token, so that bulky glyph data can stay
// on disk while a record of offsets goes into the font dictionary. fontFileRunOp picks the kind
// from the header line, and tokenLoop pushes operands and runs names, first offering each name to
// the rule table in force. The rules share one Scan: they watch the operand stack, switch tables,
// suppress tokens and collect segments. The order of the file matters: the font dictionary must be
// begun and the type checked before glyph data is accepted. A rule that meets something unexpected
// calls stop, after which the file is normally rewound and left for the interpreter to run
// plainly.
constexpr std::uint32_t kStandardGlyphCount = 229;
// The values of password the Type 1 format fixes (the first is the one
// every published font carries).
constexpr std::int32_t kPasswords[] = {5839, 9711};
// Buffer for the header line. The longest header tested has 31 characters, so it fits together
// with its terminating zero.
constexpr int kHeaderLineBytes = 35;
// Size of the stack buffer for reading data, and also the limit under which segmentsRecord joins a
// tail to the segment before it.
constexpr std::uint32_t kSkipPiece = 128;
constexpr std::uint32_t kRunPieceMax = 512;

// Bits valueRule sets in Scan::seen. Type 1 glyphs and Subrs are accepted with both bits present;
// sfnts and StartData need the font type bit.
enum Seen : std::uint32_t { kSeenFontType = 1u << 0, kSeenPassword = 1u << 2 };

enum class Kind { None, Type1, Type42, CIDFont };
// The rule set in force. The exec tables choose what executable names trigger, the literal ones
// what literal names trigger. Prologue, Glyphs and Reference are temporary sets put over the main
// one by tablesInstall.
enum class Table { None, Exec1, Literal1, Exec42, Literal42, Exec0, Prologue, Glyphs, Reference };

// Until type42KindRegister sets this, kindDetect answers None for a TrueType header and the file
// runs plainly.
bool type42Known = false;

// One stretch of data left in the file: a glyph program with its name, or a piece of sfnts or
// CIDFont data, for which the name, index and key go unused.
struct Segment {
    PSObject name;
    std::uint32_t index;
    std::uint32_t length;
    // The decryption state at the segment's first byte, for data inside an eexec section; 0 for
    // data that is not encrypted. Kept so that decryption can begin in the middle of the section.
    std::uint16_t key;
    std::uint32_t position;
};

struct Names {
    PSObject dict, begin, def, put, eexec, definefont, closefile, fontDirectory, charStrings, subrs, fontType,
        password, formatVersion, resolutionSwitch, known, end, sfnts, open, close, userdict, prologueEnd, startData,
        cidFontType, glyphData, setupProc, cidFontDefine;

    // Visits every name held, for the collector. A name added to the struct must be added to this
    // list as well, or it goes unmarked while a scan runs.
    template <typename F>
    void forEach(F f)
    {
        for (PSObject* o : {&dict, &begin, &def, &put, &eexec, &definefont, &closefile, &fontDirectory,
                            &charStrings, &subrs, &fontType, &password, &formatVersion, &resolutionSwitch, &known,
                            &end, &sfnts, &open, &close, &userdict, &prologueEnd, &startData, &cidFontType,
                            &glyphData, &setupProc, &cidFontDefine})
            f(o);
    }
};

PSObject nameOf(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    return n;
}

Names namesMake()
{
    Names n;
    n.dict = nameOf("dict");
    n.begin = nameOf("begin");
    n.def = nameOf("def");
    n.put = nameOf("put");
    n.eexec = nameOf("eexec");
    n.definefont = nameOf("definefont");
    n.closefile = nameOf("closefile");
    n.fontDirectory = nameOf("FontDirectory");
    n.charStrings = nameOf("CharStrings");
    n.subrs = nameOf("Subrs");
    n.fontType = nameOf("FontType");
    n.password = nameOf("password");
    n.formatVersion = nameOf("FormatVersion");
    n.resolutionSwitch = nameOf("hires");
    n.known = nameOf("known");
    n.end = nameOf("end");
    n.sfnts = nameOf("sfnts");
    n.open = nameOf("[");
    n.close = nameOf("]");
    n.userdict = nameOf("userdict");
    n.prologueEnd = nameOf("Sizes");
    n.startData = nameOf("StartData");
    n.cidFontType = nameOf("CIDFontType");
    n.glyphData = nameOf("GlyphData");
    n.setupProc = nameOf("SetupProc");
    n.cidFontDefine = nameOf("@cidfontdefine");
    return n;
}

// Compares the name itself and ignores the executable attribute, so one stored name matches both
// /sfnts and sfnts. An operator object matches nothing here and is simply run.
bool sameName(const PSObject& a, const PSObject& b)
{
    return objectType(a) == kTypeName && objectType(b) == kTypeName && a.value == b.value;
}

// The scan of one font file.  What it holds of VM (its names among them:
// a name that nothing else refers to yet, such as sfnts in a fresh
// interpreter, would otherwise go with the first collection the scan
// causes, and the file's own name would no longer match it) is marked by
// the collector while the scan runs.
struct Scan {
    Scan* nextActive = nullptr; // the scan begun before it, still running
    Kind kind = Kind::None;
    std::int32_t fontType = 0;
    std::string fileName;
    PSObject fontDict = NullObject;
    PSObject referenced = NullObject;
    PSObject file = NullObject;
    // The plain file as run opened it. file moves to the decrypting file after eexec, while this
    // one stays put, for the return at closefile and for rewinding.
    PSObject savedFile = NullObject;
    // How the recorded data is stored: 0 plain binary, 1 hexadecimal strings, 2 a binary eexec
    // section, 3 a hexadecimal eexec section. Values from 2 up mean that segments carry a key.
    std::uint8_t dataMode = 0;
    std::uint32_t seen = 0;
    Table exec = Table::None, literal = Table::None;
    Table savedExec = Table::None, savedLiteral = Table::None;
    bool tablesSaved = false;
    // 0 before the font dictionary is begun, 1 inside it, 2 once /CharStrings has been seen and
    // the next dict opens the glyph body.
    int state = 0;
    std::vector<Segment> segments;
    std::uint32_t glyphCount = 0;
    // With execute false, names are dispatched but not run; skipOnce limits that to the current
    // token. go false ends the scan, and keepPosition then leaves the file where it stands instead
    // of rewinding it.
    bool execute = true, skipOnce = false, go = true, fontReference = false, keepPosition = false;
    Names n;

    template <typename F>
    void forEachObject(F f)
    {
        n.forEach(f);
        for (PSObject* o : {&fontDict, &referenced, &file, &savedFile})
            f(o);
        for (Segment& seg : segments)
            f(&seg.name);
    }
};

// The scans running now, the newest first (a font file may load another,
// and another context's job may be scanning one too).
Scan* activeScans = nullptr;

// Collector root procedure: marks the objects of every scan in the list, including outer scans
// that wait while a nested font file loads.
void activeScansMark(void*, CollectorNode* node)
{
    for (Scan* scan = activeScans; scan; scan = scan->nextActive)
        scan->forEachObject([node](PSObject* o) { gcMarkPointer(node, o); });
}

// Keeps a scan among the active ones while it runs.
class ScanActive {
public:
    explicit ScanActive(Scan& scan) : scan_(scan)
    {
        scan.nextActive = activeScans;
        activeScans = &scan;
    }
    ~ScanActive()
    {
        // Searches the list instead of removing its head, since scans of different contexts need
        // not end in the reverse order of their start.
        for (Scan** link = &activeScans; *link; link = &(*link)->nextActive)
            if (*link == &scan_) {
                *link = scan_.nextActive;
                break;
            }
    }
    ScanActive(const ScanActive&) = delete;
    ScanActive& operator=(const ScanActive&) = delete;

private:
    Scan& scan_;
};

StreamRecord* streamOf(const Scan& scan) { return fileObjectStream(scan.file); }

// Gives up recording without raising an error. The caller must still return by itself; tokenLoop
// sees the flag after the dispatch and does not run the current token.
void stop(Scan& scan) { scan.go = false; }

// Puts a temporary table over the current pair and switches literal rules off until tablesRestore.
// A second install before the restore would overwrite the saved pair, so it ends the scan instead.
void tablesInstall(Scan& scan, Table exec)
{
    if (scan.tablesSaved) {
        stop(scan); // one level of saving only
        return;
    }
    scan.savedExec = scan.exec;
    scan.savedLiteral = scan.literal;
    scan.tablesSaved = true;
    scan.exec = exec;
    scan.literal = Table::None;
}

void tablesRestore(Scan& scan)
{
    if (!scan.tablesSaved)
        return;
    scan.exec = scan.savedExec;
    scan.literal = scan.savedLiteral;
    scan.tablesSaved = false;
}

// Suppresses the current token alone: tokenLoop sees skipOnce, passes over the token and turns
// execution back on for the next one. It also ends a longer suppression, as at the end of the
// glyph body.
void notExecuted(Scan& scan)
{
    scan.execute = false;
    scan.skipOnce = true;
}

std::int32_t depthOf(ObjectStack* s) { return stackDepth(s); }

bool topIs(int type, PSObject* out = nullptr)
{
    if (stackDepth(operandStack) < 1)
        return false;
    PSObject top;
    opStackTop(&top);
    if (out)
        *out = top;
    return objectType(top) == type;
}

// Reads and throws away n bytes (invalidfont when the data ends first).
void skipBytes(StreamRecord* s, std::uint32_t n)
{
    std::uint8_t buffer[kSkipPiece];
    while (n) {
        // readItems may deliver less than asked, so the count drops by what really came. 300 bytes
        // take reads of 128, 128 and 44 when each is complete.
        std::uint32_t take = std::min(n, kSkipPiece);
        int got = s->streamClass->readItems(buffer, 1, int(take), s);
        if (got <= 0)
            raiseInvalidFont();
        n -= std::uint32_t(got);
    }
}

// ---- Kind detection ------------------------------------------------------------------

Kind kindDetect(Scan& scan)
{
    StreamRecord* s = streamOf(scan);
    // A stream that cannot be positioned is refused at once, because both the rewind after a stop
    // and the recorded offsets depend on positions.
    if (!(s->flags & kStreamPositionable))
        return Kind::None;
    char line[kHeaderLineBytes] = {};
    if (!streamGets(line, kHeaderLineBytes, s))
        return Kind::None;
    // Goes back to the start before the header is compared, so that a recognised file is scanned
    // from its first byte and an unrecognised one runs from there too.
    if (s->streamClass->setPosition(s, 0, 0) < 0)
        return Kind::None;
    streamClearErr(s);
    auto starts = [&](const char* header) { return std::strncmp(line, header, std::strlen(header)) == 0; };
    if (starts("%!PS-AdobeFont-1.") || starts("%!FontType1-"))
        return Kind::Type1;
    if (type42Known && starts("%!PS-TrueTypeFont-"))
        return Kind::Type42;
    if (starts("%!PS-Adobe-3.0 Resource-CIDFont"))
        return Kind::CIDFont;
    return Kind::None;
}

// ---- Records ---------------------------------------------------------------------------

// Makes the record of the entries and stores it in the font dictionary.
void recordStore(Scan& scan, const std::vector<FontFileEntry>& entries)
{
    // Added up in 64 bits so that the sum cannot wrap before the test against 0xFFFF. The extra
    // byte is for the zero that ends the file name.
    std::uint64_t size = kFontFileRecordHead + std::uint64_t(kFontFileEntryBytes) * entries.size() +
                         scan.fileName.size() + 1;
    // Too many entries, too large a record or no font dictionary yet all end the scan, and the
    // file then runs plainly with its data in memory.
    if (objectType(scan.fontDict) != kTypeDictionary || entries.size() > 0xFFFF || size > 0xFFFF) {
        stop(scan);
        return;
    }
    PSObject record;
    fontFileRecordMake(std::uint8_t(scan.fontType), scan.dataMode, 0, entries.data(),
                       std::uint16_t(entries.size()), scan.fileName.c_str(), &record);
    dictPut(scan.fontDict, fontName(kFnFontFileRecord), record);
}

// The byte-range entries of the segments recorded, and the final one
// {-1, total}: the record of data that stays in the file.
void rangeRecordStore(Scan& scan)
{
    std::vector<FontFileEntry> entries;
    std::uint64_t offset = 0;
    for (const Segment& seg : scan.segments) {
        entries.push_back(FontFileEntry{seg.position, std::uint32_t(offset)});
        offset += seg.length;
    }
    entries.push_back(FontFileEntry{0xFFFFFFFFu, std::uint32_t(offset)});
    recordStore(scan, entries);
}

// ---- Type 1 rules ------------------------------------------------------------------

void dictRule(Scan& scan)
{
    if (scan.fontReference && scan.state != 0) {
        stop(scan); // a font built inside another's definition runs plainly
        return;
    }
    PSObject top;
    if (scan.state == 1)
        return;
    if (!topIs(kTypeInteger, &top)) {
        stop(scan);
        return;
    }
    std::int32_t n = objectInt(top);
    if (scan.state == 0) {
        opStackDrop();
        if (scan.kind == Kind::Type1 && n == 4) {
            // A four-entry prologue dictionary: userdict stands for it and
            // its definitions are dropped.
            PSObject user;
            // userdict goes on the stack in place of the size, and dict itself is skipped, so the
            // begin that follows opens userdict instead of a new dictionary.
            if (!dictGetNoCheck(vm.sharedRoot->systemdict, scan.n.userdict, &user)) {
                stop(scan);
                return;
            }
            opStackPush(user);
            tablesInstall(scan, Table::Prologue);
            notExecuted(scan);
            scan.keepPosition = true;
            return;
        }
        // One entry more for the record.
        opStackPush(makeInteger(n >= 0 && n < 65535 ? n + 1 : n));
        return;
    }
    // State 2: the CharStrings body follows; nothing of it is executed.
    if (n < 0 || n > 0xFFFF) {
        stop(scan);
        return;
    }
    opStackDrop();
    scan.glyphCount = std::uint32_t(n);
    // skipOnce stays clear, so names from this dict onward remain unexecuted until
    // charStringsComplete handles the closing end.
    scan.execute = false;
    tablesInstall(scan, Table::Glyphs);
}

// The first begin that finds an operand names the font dictionary, where the record will be
// stored. Later ones, such as that of the Private dictionary, find state 1 and change nothing.
void beginRule(Scan& scan)
{
    if (scan.state != 0 || stackDepth(operandStack) < 1)
        return;
    opStackTop(&scan.fontDict);
    scan.state = 1;
}

// Serves def and put alike, since both have the value on top and the key just below. It looks
// without popping, because the token still runs afterwards. Values other than integers pass
// unchecked, apart from the resolution switch of Type 1.
void valueRule(Scan& scan)
{
    if (stackDepth(operandStack) < 2)
        return;
    PSObject value = *stackIndex(operandStack, 0), key = *stackIndex(operandStack, 1);
    if (objectType(value) == kTypeInteger) {
        std::int32_t v = objectInt(value);
        if (scan.kind == Kind::CIDFont) {
            // FontType belongs to the FDArray's dictionaries here.
            if (sameName(key, scan.n.cidFontType)) {
                scan.seen |= kSeenFontType;
                if (v != 0)
                    stop(scan);
            } else if (sameName(key, scan.n.formatVersion) && v != 1) {
                stop(scan);
            }
        } else if (sameName(key, scan.n.fontType)) {
            scan.seen |= kSeenFontType;
            if (v != scan.fontType)
                stop(scan);
        } else if (sameName(key, scan.n.password) && scan.kind == Kind::Type1) {
            scan.seen |= kSeenPassword;
            if (std::find(std::begin(kPasswords), std::end(kPasswords), v) == std::end(kPasswords))
                stop(scan);
        } else if (sameName(key, scan.n.formatVersion) && v != 1) {
            stop(scan);
        }
    } else if (objectType(value) == kTypeBoolean && scan.kind == Kind::Type1 &&
               sameName(key, scan.n.resolutionSwitch)) {
        stop(scan); // fonts with two resolutions run plainly
    }
}

// Runs eexec here instead of in tokenLoop, because the scan must follow the new decrypting file
// from the very next token. The operand has to be the file being scanned, and a second eexec is
// refused since dataMode is no longer 0.
void eexecRule(Scan& scan)
{
    PSObject top;
    if (scan.kind != Kind::Type1 || scan.dataMode != 0 || !topIs(kTypeFile, &top) ||
        !objectsEqual(top, scan.file)) {
        stop(scan);
        return;
    }
    eexecOp();
    execStackTop(&scan.file);
    scan.dataMode = cryptStreamIsBinary(streamOf(scan)) ? 2 : 3;
    // eexec has already run above; letting tokenLoop run the name again would start another
    // decryption layer.
    notExecuted(scan);
}

// Acts when the decrypting file is about to be closed. It takes that file off the execution stack
// and returns the scan to the plain file; closefile itself then runs as usual. Closing the plain
// file or some other file is left alone.
void closefileRule(Scan& scan)
{
    PSObject top, running;
    if (!topIs(kTypeFile, &top) || !objectsEqual(top, scan.file) || objectsEqual(scan.file, scan.savedFile))
        return;
    execStackTop(&running);
    if (!objectsEqual(running, scan.file)) {
        stop(scan);
        return;
    }
    execStackPop(&running);
    scan.file = scan.savedFile;
}

// FontDirectory inside a font that is already begun may introduce a test for an existing copy of
// it. The Reference table then waits for known, while the tokens in between still run.
void referenceRule(Scan& scan)
{
    if (scan.state == 0)
        return;
    scan.fontReference = true;
    tablesInstall(scan, Table::Reference);
}

// Reads the two operands before known consumes them and keeps the font found under that name, or
// null, for definitionRule to use at definefont.
void knownRule(Scan& scan)
{
    PSObject name, dict;
    if (stackDepth(operandStack) < 2) {
        stop(scan);
        return;
    }
    name = *stackIndex(operandStack, 0);
    dict = *stackIndex(operandStack, 1);
    if (objectType(name) != kTypeName || objectType(dict) != kTypeDictionary) {
        stop(scan);
        return;
    }
    if (!dictTryGet(dict, name, &scan.referenced))
        scan.referenced = NullObject;
    tablesRestore(scan);
}

void definitionRule(Scan& scan)
{
    if (!scan.fontReference || objectType(scan.referenced) != kTypeDictionary ||
        objectType(scan.fontDict) != kTypeDictionary)
        return;
    // A font derived from one already on file shares its record.
    PSObject record;
    if (dictGetNoCheck(scan.referenced, fontName(kFnFontFileRecord), &record) && fontFileRecordValid(record))
        dictPut(scan.fontDict, fontName(kFnFontFileRecord), record);
}

// The glyph body may be skipped only after both FontType and password have been read and accepted,
// so a font that sets either one later is run plainly.
void charStringsRule(Scan& scan)
{
    if ((scan.seen & (kSeenFontType | kSeenPassword)) != (kSeenFontType | kSeenPassword))
        stop(scan);
    else
        scan.state = 2;
}

void subrsRule(Scan& scan)
{
    if ((scan.seen & (kSeenFontType | kSeenPassword)) != (kSeenFontType | kSeenPassword))
        stop(scan);
    // Otherwise the subroutines are read as usual.
}

// A glyph of the CharStrings body: /name n RD <n bytes> ND.
void glyphRule(Scan& scan)
{
    PSObject top;
    if (!topIs(kTypeInteger, &top))
        return; // dup, begin, the font's define procedures: nothing
    std::int32_t n = objectInt(top);
    if (n < 0 || n > 0xFFFF || stackDepth(operandStack) < 2 || scan.segments.size() >= 0xFFFF) {
        stop(scan);
        return;
    }
    opStackDrop();
    Segment seg{};
    opStackPop(&seg.name);
    StreamRecord* s = streamOf(scan);
    // The name has just been scanned, so the stream stands at the first data byte. Position and
    // key must both be taken before skipBytes moves on and changes the decryption state.
    int position = s->streamClass->getPosition(s);
    if (position < 0) {
        stop(scan);
        return;
    }
    seg.position = std::uint32_t(position);
    seg.length = std::uint32_t(n);
    seg.key = scan.dataMode >= 2 ? cryptStreamGetKey(s) : 0;
    seg.index = std::uint32_t(scan.segments.size());
    scan.segments.push_back(seg);
    skipBytes(s, std::uint32_t(n));
}

// The standard glyph index of every segment's name, and the first .notdef
// segment; false at the first name that is not a standard one.
bool standardIndexes(Scan& scan, const PSObject& standard, std::int64_t* notdef)
{
    *notdef = -1;
    for (std::size_t i = 0; i < scan.segments.size(); ++i) {
        Segment& seg = scan.segments[i];
        PSObject v;
        if (!dictGetNoCheck(standard, seg.name, &v) || objectType(v) != kTypeInteger || objectInt(v) < 0 ||
            std::uint32_t(objectInt(v)) >= kStandardGlyphCount)
            return false;
        // Overwrites the index as it goes. If a later name fails, the earlier segments keep
        // standard indexes, and charStringsComplete renumbers them all for the private dictionary.
        seg.index = std::uint32_t(objectInt(v));
        if (*notdef < 0 && sameName(seg.name, fontName(kFnNotdef)))
            *notdef = std::int64_t(i);
    }
    return true;
}

// The end of the CharStrings body: the dictionary (private or the standard
// one) for the font's define procedure, and the record.
void charStringsComplete(Scan& scan)
{
    // Brings back the Type 1 tables and lets execution resume after this end, which is skipped
    // because the begin of the body was skipped too.
    tablesRestore(scan);
    notExecuted(scan);
    PSObject top;
    // The size and every glyph name have been popped by now, so /CharStrings should be on top
    // again. Anything else means the body did not follow the expected pattern.
    if (!topIs(kTypeName, &top) || !sameName(top, scan.n.charStrings)) {
        stop(scan);
        return;
    }
    PSObject standard;
    std::int64_t notdef = -1;
    bool isStandard = scan.glyphCount <= kStandardGlyphCount && scan.segments.size() <= kStandardGlyphCount &&
                      dictGetNoCheck(vm.sharedRoot->systemdict, fontName(kFnStandardGlyphs), &standard) &&
                      objectType(standard) == kTypeDictionary && standardIndexes(scan, standard, &notdef);
    std::vector<FontFileEntry> entries;
    auto entryOf = [](const Segment& s) {
        // Length in the high 16 bits, key in the low 16: 50 bytes with key 0x1234 become
        // 0x00321234. glyphRule keeps lengths within 0xFFFF, so nothing is shifted out.
        return FontFileEntry{s.position, s.length << 16 | s.key};
    };
    if (isStandard) {
        // 229 slots indexed by standard glyph index; the slots the font
        // leaves empty hold its .notdef.  (Whatever the dict operand says,
        // the record always has all 229 slots.)
        if (notdef < 0 && scan.segments.size() < kStandardGlyphCount) {
            stop(scan);
            return;
        }
        // A font of 100 standard glyphs with .notdef still gets 229 entries, the unnamed ones
        // pointing at .notdef. A zero fill can arise only with 229 segments, where the check
        // further down refuses any slot left unset.
        FontFileEntry fill = notdef >= 0 ? entryOf(scan.segments[std::size_t(notdef)]) : FontFileEntry{0, 0};
        entries.assign(kStandardGlyphCount, fill);
        std::vector<bool> set(kStandardGlyphCount, false);
        for (const Segment& s : scan.segments) {
            entries[s.index] = entryOf(s);
            set[s.index] = true;
        }
        if (notdef < 0 && std::find(set.begin(), set.end(), false) != set.end()) {
            stop(scan); // duplicate names left a slot without a glyph
            return;
        }
        recordStore(scan, entries);
        if (scan.go)
            opStackPush(standard);
        return;
    }
    PSObject charStrings;
    // The larger count is used because the size given in the file may be below the number of
    // glyphs found. Each name maps to its segment's number, which is also its place in the record.
    dictCreate(std::max<std::uint32_t>(scan.glyphCount, std::uint32_t(scan.segments.size())), &charStrings);
    for (std::size_t i = 0; i < scan.segments.size(); ++i) {
        scan.segments[i].index = std::uint32_t(i);
        dictPutNoCheck(charStrings, scan.segments[i].name, makeInteger(std::int32_t(i)));
        entries.push_back(entryOf(scan.segments[i]));
    }
    recordStore(scan, entries);
    if (scan.go)
        opStackPush(charStrings);
}

// Drops key and value and skips def while userdict is the current dictionary, so the prologue
// leaves nothing behind there. With another dictionary current, def runs normally.
void prologueDefinition(Scan& scan)
{
    PSObject current, user;
    dictStackTop(&current);
    if (!dictGetNoCheck(vm.sharedRoot->systemdict, scan.n.userdict, &user) || !objectsEqual(current, user) ||
        stackDepth(operandStack) < 2)
        return;
    opStackDrop();
    opStackDrop();
    notExecuted(scan);
}

// ---- Dispatch ------------------------------------------------------------------------

void cidStartDataScan(Scan& scan);

// Sees the names at the top level of the file. Those inside a procedure that interpExecute runs do
// not come through here, so a font's own helper procedures trigger no rules.
void execDispatch(Scan& scan, const PSObject& token)
{
    const Names& n = scan.n;
    switch (scan.exec) {
    case Table::Exec1:
    case Table::Exec42:
        if (sameName(token, n.dict))
            dictRule(scan);
        else if (sameName(token, n.begin))
            beginRule(scan);
        else if (sameName(token, n.def) || sameName(token, n.put))
            valueRule(scan);
        else if (sameName(token, n.eexec))
            eexecRule(scan);
        else if (sameName(token, n.definefont))
            definitionRule(scan);
        else if (sameName(token, n.closefile))
            closefileRule(scan);
        else if (sameName(token, n.fontDirectory))
            referenceRule(scan);
        break;
    case Table::Exec0:
        if (sameName(token, n.startData))
            cidStartDataScan(scan);
        else if (sameName(token, n.def) || sameName(token, n.put))
            valueRule(scan);
        break;
    case Table::Prologue:
        if (sameName(token, n.def))
            prologueDefinition(scan);
        else if (sameName(token, n.prologueEnd))
            stop(scan);
        break;
    case Table::Glyphs:
        // Inside the glyph body every name but end goes to glyphRule, because fonts are free to
        // choose what they call their reading procedure.
        if (sameName(token, n.end))
            charStringsComplete(scan);
        else
            glyphRule(scan);
        break;
    case Table::Reference:
        if (sameName(token, n.known))
            knownRule(scan);
        break;
    default:
        break;
    }
}

void sfntsScan(Scan& scan);

void literalDispatch(Scan& scan, const PSObject& token)
{
    if (scan.literal == Table::Literal1) {
        if (sameName(token, scan.n.charStrings))
            charStringsRule(scan);
        else if (sameName(token, scan.n.subrs))
            subrsRule(scan);
    } else if (scan.literal == Table::Literal42 && sameName(token, scan.n.sfnts)) {
        sfntsScan(scan);
    }
}

// ---- Type 42 ---------------------------------------------------------------------------

// Records n bytes of data (binary, or hexadecimal up to its ">") as
// segments of at most 512 data bytes, a short tail joining the piece before
// it; lengths rounded down to even when asked.  The bytes recorded, 0 on
// failure.
std::uint32_t segmentsRecord(Scan& scan, std::uint32_t n, bool even, bool hex)
{
    StreamRecord* s = streamOf(scan);
    std::uint32_t total = 0, consumed = 0;
    // Marks where this string's segments begin, so that a short tail is not joined to a piece of
    // an earlier string, which lies elsewhere in the file.
    std::size_t first = scan.segments.size();
    bool ended = false;
    while (!ended && (hex || consumed < n)) {
        int p = s->streamClass->getPosition(s);
        if (p < 0)
            return 0;
        std::uint32_t length = 0;
        // Binary data of known length is passed in one step and becomes a single segment. If the
        // stream refuses the move, the bytes are read in pieces instead.
        if (!hex && s->streamClass->setPosition(s, p + int(n - consumed), 0) >= 0) {
            length = n - consumed;
        } else {
            std::uint8_t buffer[kSkipPiece];
            while (length < kRunPieceMax && (hex || consumed + length < n)) {
                std::uint32_t take = std::min<std::uint32_t>(kSkipPiece, kRunPieceMax - length);
                if (!hex)
                    take = std::min(take, n - consumed - length);
                std::int32_t got = hex ? streamReadHex(s, buffer, std::int32_t(take), true)
                                       : s->streamClass->readItems(buffer, 1, int(take), s);
                if (got < 0)
                    return 0;
                length += std::uint32_t(got);
                // Fewer bytes than asked means the hexadecimal digits ran out. A string of exactly
                // 512 bytes is noticed on the next round, which reads 0 bytes, meets the > and
                // adds nothing.
                if (hex && std::uint32_t(got) < take) {
                    // The string ended: its ">" must follow.
                    int c = streamGetc(s);
                    if (c != '>')
                        return 0;
                    ended = true;
                    break;
                }
                if (!hex && got == 0)
                    return 0;
            }
        }
        // Counts the bytes before rounding. An odd string of 101 bytes records 100 but consumes
        // 101, so the loop still ends where the string does.
        consumed += length;
        if (!hex && length == 0)
            return 0;
        if (even)
            length &= ~1u;
        // When read in pieces, 600 bytes give 512 and 88, and the 88 join to make one segment of
        // 600; 700 bytes give two segments, 512 and 188.
        if (length < kSkipPiece && scan.segments.size() > first) {
            scan.segments.back().length += length;
        } else if (length || !hex) {
            Segment seg{};
            seg.position = std::uint32_t(p);
            seg.length = length;
            scan.segments.push_back(seg);
        }
        total += length;
    }
    return total;
}

enum class Element { Hex, Name, Integer, Other };

// Finds the next element of the sfnts array, skipping white space and comments. A < is taken from
// the stream without calling scanToken, so the hexadecimal string is not built in memory and
// segmentsRecord can read on from its first digit.
Element elementClassify(Scan& scan, PSObject* token)
{
    StreamRecord* s = streamOf(scan);
    for (;;) {
        int c = streamGetc(s);
        if (c < 0)
            return Element::Other;
        if (c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ')
            continue;
        if (c == '%') {
            do
                c = streamGetc(s);
            while (c >= 0 && c != '\n' && c != '\f' && c != '\r');
            continue;
        }
        if (c == '<')
            return Element::Hex;
        // The character belongs to the next token, so it goes back before scanToken reads it.
        s->streamClass->ungetc(c, s);
        if (!scanToken(s, token, false))
            return Element::Other;
        if (objectType(*token) == kTypeName)
            return Element::Name;
        if (objectType(*token) == kTypeInteger)
            return Element::Integer;
        return Element::Other;
    }
}

// sfnts [ <hex> <hex> ... ] or [ n RD <n bytes> ... ]: the strings stay in
// the file and sfnts becomes their byte count.
void sfntsScan(Scan& scan)
{
    if (!(scan.seen & kSeenFontType) || (scan.seen & kSeenPassword)) {
        stop(scan);
        return;
    }
    PSObject token;
    StreamRecord* s = streamOf(scan);
    if (!scanToken(s, &token, false) || !sameName(token, scan.n.open)) {
        stop(scan);
        return;
    }
    std::uint64_t total = 0;
    for (;;) {
        std::uint32_t got = 0;
        switch (elementClassify(scan, &token)) {
        case Element::Hex:
            // One record has one data mode, so hexadecimal and binary strings cannot be mixed. The
            // first string is free to choose, as there are no segments yet.
            if (!scan.segments.empty() && scan.dataMode != 1) {
                stop(scan);
                return;
            }
            scan.dataMode = 1;
            got = segmentsRecord(scan, 0, true, true);
            break;
        case Element::Integer: {
            std::int32_t n = objectInt(token);
            if (n <= 0 || n > 0xFFFF || (!scan.segments.empty() && scan.dataMode != 0)) {
                stop(scan);
                return;
            }
            scan.dataMode = 0;
            // The name after the length is read but not run. Whatever it is called, the binary
            // data must begin where scanToken leaves the stream.
            if (elementClassify(scan, &token) != Element::Name) {
                stop(scan);
                return;
            }
            got = segmentsRecord(scan, std::uint32_t(n), true, false);
            break;
        }
        case Element::Name: {
            // The closing bracket ends the array. The total must fit the 32-bit offsets of the
            // record.
            if (!sameName(token, scan.n.close) || total > 0xFFFFFFFEu) {
                stop(scan);
                return;
            }
            rangeRecordStore(scan);
            if (scan.go)
                opStackPush(makeInteger(std::int32_t(std::min<std::uint64_t>(total, 0x7FFFFFFF))));
            return;
        }
        default:
            stop(scan);
            return;
        }
        if (got == 0) {
            stop(scan);
            return;
        }
        total += got;
    }
}

// ---- CIDFonts -------------------------------------------------------------------------

[[noreturn]] void raisePending();

// (Binary) n StartData <n bytes>: the CIDFont's glyph data stays in the
// file; GlyphData becomes its byte count.  StartData itself is never run:
// the font is defined as StartData defines it once it has read the data.
void cidStartDataScan(Scan& scan)
{
    if (!(scan.seen & kSeenFontType) || (scan.seen & kSeenPassword) || stackDepth(operandStack) < 2) {
        stop(scan);
        return;
    }
    PSObject count = *stackIndex(operandStack, 0), kind = *stackIndex(operandStack, 1);
    static const char kBinary[] = "Binary";
    constexpr std::uint32_t kBinaryLength = sizeof kBinary - 1;
    // Compares the first six characters, so a longer string that begins with Binary is accepted as
    // well.
    if (objectType(count) != kTypeInteger || objectInt(count) < 0 || objectType(kind) != kTypeString ||
        objectLength(kind) < kBinaryLength || std::memcmp(arenaPtr(kind.value), kBinary, kBinaryLength) != 0) {
        stop(scan); // hexadecimal data is read by StartData as the file runs
        return;
    }
    opStackDrop();
    opStackDrop();
    const std::uint32_t n = std::uint32_t(objectInt(count));
    // StartData names no dictionary, so the font being built is the current one on the dictionary
    // stack.
    dictStackTop(&scan.fontDict);
    PSObject setup;
    if (objectType(scan.fontDict) == kTypeDictionary && dictGetNoCheck(scan.fontDict, scan.n.setupProc, &setup)) {
        // Gives the font dictionary to SetupProc before the data is recorded, and turns an error
        // in it into one raised here.
        opStackPush(scan.fontDict);
        if (interpExecute(setup))
            raisePending();
    }
    scan.dataMode = 0;
    // Lengths are not rounded here, so the bytes recorded must equal n exactly. With n at 0 the
    // record holds just its final entry.
    if (n > 0 && segmentsRecord(scan, n, false, false) != n) {
        stop(scan);
        return;
    }
    rangeRecordStore(scan);
    if (!scan.go)
        return;
    dictPut(scan.fontDict, scan.n.glyphData, makeInteger(std::int32_t(n)));
    notExecuted(scan);
    PSObject define;
    if (!dictGetNoCheck(indexedDictObject(true, kGlobalRootInternaldict), scan.n.cidFontDefine, &define)) {
        stop(scan);
        return;
    }
    // The definition procedure finishes the font in place of StartData, which notExecuted has
    // already marked to be skipped.
    if (interpExecute(define))
        raisePending();
}

// ---- Running a font file -------------------------------------------------------------

void stacksReset(std::int32_t operands, std::int32_t dicts)
{
    while (stackDepth(operandStack) > operands)
        opStackDrop();
    while (stackDepth(dictionaryStack) > dicts)
        dictStackEnd();
}

// Takes the error code left by interpExecute, clears it so that it is not found again, and raises
// it for the ErrorFrame in fontFileRunOp.
[[noreturn]] void raisePending()
{
    std::int32_t code = interpGetError();
    interpSetError(0);
    raisePSError(code);
}

// Ends in two ways: scanToken finds no more tokens and go stays true, or a rule stops the scan.
// fontFileRunOp rewinds only in the second case.
void tokenLoop(Scan& scan)
{
    while (scan.go) {
        PSObject token;
        if (!scanToken(streamOf(scan), &token, false))
            break;
        int type = objectType(token);
        if ((type == kTypeName && objectExecutable(token)) || type == kTypeOperator) {
            // The rules come before execution, so they see the operands the name is about to
            // consume and can change them or suppress the name.
            execDispatch(scan, token);
            if (!scan.go)
                break;
            if (scan.execute) {
                if (interpExecute(token))
                    raisePending();
            } else if (scan.skipOnce) {
                scan.skipOnce = false;
                scan.execute = true;
            }
        } else {
            // Pushed before the dispatch, because charStringsRule and sfntsScan expect their name
            // to be on the stack already. Procedures, strings and numbers are pushed here as well.
            opStackPush(token);
            if (!objectExecutable(token) && type == kTypeName && scan.literal != Table::None)
                literalDispatch(scan, token);
        }
    }
}

} // namespace

void fontFileRunOp()
{
    Scan scan;
    // Declared after scan, so on leaving the scope it takes the scan off the active list before
    // the scan itself is destroyed.
    ScanActive active(scan);
    bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
    std::int32_t operands = depthOf(operandStack), dicts = depthOf(dictionaryStack);
    ErrorFrame frame;
    // Errors are caught so that the device flag, the allocation space and the stack depths can be
    // put right before the error goes on to the caller.
    bool failed = frame.protect([&] {
        PSObject name;
        opStackNeed(1);
        opStackTop(&name);
        if (objectType(name) != kTypeString)
            raiseTypeCheck();
        scan.fileName.assign(reinterpret_cast<const char*>(objectLength(name) ? arenaPtr(name.value) : ""),
                             objectLength(name));
        resourceDeviceFlagSet(1);
        runFileOp();
        resourceDeviceFlagSet(0);
        // run has taken the file name, so the depth to return to is one less than at entry.
        --operands;
        execStackTop(&scan.file);
        scan.savedFile = scan.file;
        // Only names that stay in the font folders are recorded; another
        // file runs as it is.
        if (scan.fileName.find('\0') != std::string::npos || !fontFileNameConfined(scan.fileName))
            return;
        scan.kind = kindDetect(scan);
        if (scan.kind == Kind::None)
            return;
        scan.n = namesMake();
        if (scan.kind == Kind::Type1) {
            scan.fontType = 1;
            scan.exec = Table::Exec1;
            scan.literal = Table::Literal1;
        } else if (scan.kind == Kind::Type42) {
            scan.fontType = 42;
            scan.exec = Table::Exec42;
            scan.literal = Table::Literal42;
        } else {
            scan.fontType = 0;
            scan.exec = Table::Exec0;
            scan.literal = Table::None;
        }
        if (vm.languageLevel >= 3)
            setGlobalAllocation(true);
        tokenLoop(scan);
        if (!scan.go && !scan.keepPosition) {
            // Back to the file as run opened it, from its start.
            PSObject running;
            // A stop inside an eexec section leaves the decrypting file on the execution stack.
            // Such files are popped and closed until the plain file is on top; anything that is
            // not a decrypting file ends the loop.
            while (execStackTop(&running), !objectsEqual(running, scan.savedFile) &&
                                               objectType(running) == kTypeFile && fileIsCryptStream(running)) {
                execStackPop(&running);
                fileObjectClose(running, true);
            }
            stacksReset(operands, dicts);
            StreamRecord* s = fileObjectStream(scan.savedFile);
            streamClearErr(s);
            // The plain file is still on the execution stack, so after this operator returns the
            // interpreter reads it from byte 0.
            s->streamClass->setPosition(s, 0, 0);
        }
    });
    // Repeated outside the protected part, because an error in opening the file would skip the
    // reset there.
    resourceDeviceFlagSet(0);
    setGlobalAllocation(wasGlobal);
    if (failed) {
        stacksReset(operands, dicts);
        frame.reraise();
    }
}

void type42KindRegister() { type42Known = true; }

// Acts at stage 0 alone: empties the list of scans and registers the procedure that marks what
// they hold.
void fontFileScannerStart(int stage)
{
    if (stage != 0)
        return;
    activeScans = nullptr;
    // (Local objects it holds are on the interpreter's stacks as well.)
    GCRootProcAddGlobal(activeScansMark, nullptr);
}
