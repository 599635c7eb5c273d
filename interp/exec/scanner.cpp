// The scanner: the token loop, the token buffer, procedures and arrays from
// marks, the memory stream it scans strings through, and its operators.
#include "interp/exec/scanner.h"

#include <cmath>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/arith/fixed.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/packedArray.h"
#include "interp/streams/stream.h"

namespace {

constexpr std::uint32_t kFatalScannerUnget = 0x24000C01u; // a byte could not be given back

ScannerHooks hooks;
// Indexed by ScannerJobWord, so the order must follow that enum: PushOffending starts at 1,
// Packing and ObjectFormat at 0. These words serve only while no jobWord hook is set.
std::int32_t ownWords[3] = {1, 0, 0};

// Number limits: the integer limit at the start of a decimal number and
// the greatest last digit that still fits.
std::uint32_t decimalLimit = 214748364;
// The digit 8 is allowed only after a minus sign, since -2147483648 fits in 32 bits and 2147483648
// does not; decimalDigit makes that distinction.
std::uint32_t decimalLastDigit = 8;

// The texts of the executable names the array and dictionary marks return.
constexpr const char* kMarkNameTexts[4] = {"[", "]", "<<", ">>"};

// Indexed by the count of digits after the point, 0 to 9. realValue checks that count before it
// uses the table.
constexpr double kPowersOfTen[10] = {1.0, 0.1, 0.01, 0.001, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};
// Half an ulp above the greatest single: anything this large rounds to
// infinity.
constexpr double kSingleOverflow = 3.4028235677973366e38;

// The hook is asked again on each call, so the word found is that of the job current at that
// moment. A caller that writes through the reference changes the job state itself.
std::int32_t& jobWord(ScannerJobWord which)
{
    if (hooks.jobWord)
        return *hooks.jobWord(which);
    return ownWords[int(which)];
}

int digitValue(int byte)
{
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'Z')
        return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'z')
        return byte - 'a' + 10;
    // Greater than the largest radix, 36, so the test v >= base in the radix code rejects such a
    // byte without a separate check.
    return 99;
}

// The default answers a tab for whatever is not listed, so the state table must send only b, f, n,
// r and t here.
int escapeValue(int byte)
{
    switch (byte) {
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    default: return 9; // 't'
    }
}

struct BlockHeader {
    std::uint32_t link; // next block, 0 at the end
};

// The data follows the 4-byte link word, which is why a block of 1024 bytes has room for 1020.
std::uint8_t* blockData(std::uint32_t block) { return arenaAt<std::uint8_t>(block) + 4; }

} // namespace

void scannerHooksSet(const ScannerHooks& h) { hooks = h; }
std::int32_t* scannerJobWord(ScannerJobWord which) { return &jobWord(which); }
const ScannerHooks& scannerHooks() { return hooks; }

// ---- Token buffer -------------------------------------------------------------------

bool tokenBufferExtend(TokenBuffer* b)
{
    // The refusal looks at the running total before the newest block.
    if (b->held >= kTokenRefuseAt)
        return false;
    // Taken before any field changes: size() is held plus the filled part of the current region,
    // and start and cur are about to move to the new block.
    std::uint32_t total = b->size();
    void* p = memAlloc(kTokenBlockBytes);
    if (!p)
        return false;
    std::uint32_t block = arenaOff(p);
    static_cast<BlockHeader*>(p)->link = 0;
    if (b->lastBlock)
        arenaAt<BlockHeader>(b->lastBlock)->link = block;
    else
        b->firstBlock = block;
    b->lastBlock = block;
    // Blocks hold 1020 bytes until the token nears its maximum. With the local 127 bytes and 64
    // full blocks the total is 65407, so the 65th block gets only 65535 - 65407 = 128. After that
    // held is 65407, past the refusal mark of 64515, and no further block is added.
    std::uint32_t room = kTokenMaxBytes - total < kTokenBlockData ? kTokenMaxBytes - total : kTokenBlockData;
    b->held = total;
    b->start = b->cur = blockData(block);
    b->limit = b->start + room;
    return true;
}

void tokenBufferFree(TokenBuffer* b)
{
    for (std::uint32_t block = b->firstBlock; block;) {
        // The link lives inside the block, so it must be read before the block is freed.
        std::uint32_t next = arenaAt<BlockHeader>(block)->link;
        memFree(arenaPtr(block));
        block = next;
    }
    // Back to the state the constructor makes. Calling this again on an emptied buffer does
    // nothing harmful, so error paths and scanToken may both free the buffer without tracking who
    // did it first.
    b->firstBlock = b->lastBlock = 0;
    b->held = 0;
    b->start = b->cur = b->local;
    b->limit = b->local + kTokenLocalBytes;
}

void tokenBufferToString(TokenBuffer* b, PSObject* result)
{
    ErrorFrame frame;
    // The allocation may raise, and the heap blocks hang only from this buffer, so they are freed
    // before the error travels on.
    if (frame.protect([&] { vmAllocString(b->size(), result); })) {
        tokenBufferFree(b);
        frame.reraise();
    }
    std::uint8_t* out = objectLength(*result) ? arenaAt<std::uint8_t>(result->value) : nullptr;
    if (!b->extended()) {
        if (out)
            std::memcpy(out, b->local, b->size());
    } else {
        // An extended buffer has a full local part, because a block is added only when the current
        // region has no room left. The string is therefore at least 127 bytes long and out is not
        // null here.
        std::memcpy(out, b->local, kTokenLocalBytes);
        out += kTokenLocalBytes;
        for (std::uint32_t block = b->firstBlock; block; block = arenaAt<BlockHeader>(block)->link) {
            std::uint8_t* data = blockData(block);
            // Only the last block can be partly filled, and only it can have less than the full
            // room. Its length comes from cur; the blocks before it are copied whole.
            std::uint32_t n = block == b->lastBlock ? std::uint32_t(b->cur - data) : kTokenBlockData;
            std::memcpy(out, data, n);
            out += n;
        }
    }
    tokenBufferFree(b);
}

// ---- The memory stream ---------------------------------------------------------------

namespace {

int memFill(StreamRecord* s)
{
    s->count = 0;
    s->flags |= kStreamAtEof;
    return -1;
}

int memReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    // Only whole items are delivered. With 10 bytes left and items of 4, two items are copied and
    // the last 2 bytes stay in the stream.
    if (itemSize <= 0 || itemCount <= 0 || s->count <= 0)
        return 0;
    int n = s->count / itemSize < itemCount ? s->count / itemSize : itemCount;
    std::memcpy(buffer, s->ptr, std::size_t(n) * std::size_t(itemSize));
    s->ptr += n * itemSize;
    s->count -= n * itemSize;
    return n;
}

int memUngetc(int byte, StreamRecord* s)
{
    // Nothing is written back, as the bytes may be constant text: the pointer just steps over the
    // byte again. The caller must therefore give back the byte it has just read. At the start of
    // the data there is nothing to step back over, and -1 is answered.
    if (byte == -1 || s->ptr <= s->base)
        return -1;
    --s->ptr;
    ++s->count;
    s->flags &= ~kStreamAtEof;
    return byte & 0xFF;
}

int memSkipRest(StreamRecord* s)
{
    if (s->count > 0)
        s->ptr += s->count;
    s->count = 0;
    return 0;
}

// A record made on the heap carries its free procedure in classWord1
// (stringStreamOpen); one made on the caller's storage has none.
int memClose(StreamRecord* s)
{
    // The readable flag doubles as the open mark, so a second close does nothing. It is cleared
    // before the free procedure runs, because the record may be gone afterwards.
    if (!(s->flags & kStreamReadable))
        return 0;
    s->flags &= ~kStreamReadable;
    s->count = 0;
    if (s->classWord1)
        reinterpret_cast<void (*)(StreamRecord*)>(s->classWord1)(s);
    return 0;
}

int memAvailable(StreamRecord* s) { return s->count; }

} // namespace

// The entries are positional and must keep the member order of StreamClass. Skipping the rest of
// the data serves for two of the slots.
const StreamClass scanMemoryStreamClass = {
    memFill,
    streamProcUnsupported,
    memReadItems,
    streamProcUnsupported,
    memUngetc,
    memSkipRest,
    memClose,
    memAvailable,
    memSkipRest,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcUnsupported,
    "String",
};

void scanMemoryStreamInit(StreamRecord* s, const std::uint8_t* bytes, std::uint32_t length)
{
    // Clearing the record also zeroes classWord1, which tells memClose that there is no storage to
    // free.
    std::memset(s, 0, sizeof(*s));
    // The stream never writes: the bytes may be a string's or constant text.
    s->base = s->ptr = const_cast<std::uint8_t*>(bytes);
    s->count = std::int32_t(length);
    s->flags = kStreamReadable;
    s->streamClass = &scanMemoryStreamClass;
}

// ---- Arrays from marks -----------------------------------------------------------------

void buildArrayFromMark(PSObject* result, bool literal)
{
    // The count is taken first, so a missing mark raises before anything is allocated or popped.
    std::uint32_t n = std::uint32_t(stackCountToMark(operandStack));
    // Both branches must leave the mark on top of the stack for the drop below. The plain array
    // branch copies the operands and then drops them itself, one by one.
    if (jobWord(ScannerJobWord::Packing) && !literal) {
        packedArrayBuild(n, result);
    } else {
        vmAllocArray(n, result);
        stackToArray(result, operandStack);
        for (std::uint32_t i = 0; i < n; ++i)
            stackDropObject(operandStack);
    }
    stackDropObject(operandStack); // the mark
    if (!literal)
        result->attr |= kAttrExecutable;
}

// ---- The token loop ----------------------------------------------------------------------

namespace {

// The working state of one scanToken call. The number and string actions share acc and counter:
// counter is the count of fraction digits, the radix base, the depth of nested parentheses, the
// hexadecimal half-byte state or the position in an ASCII85 group, depending on the token.
struct Scan {
    StreamRecord* s;
    const ScanClassTable* classes;
    TokenBuffer buf;
    std::uint32_t acc = 0;
    // The largest acc that can take one more digit of any value is just below this. It is also a
    // flag: 0 means that acc no longer holds the number, and it stays 0 until the next number
    // starts.
    std::uint32_t limit = 0;
    bool negative = false;
    std::int32_t counter = 0;
    std::int32_t procDepth = 0;
};

void unget(Scan& w, int byte)
{
    // End of data takes no place in the stream, so there is nothing to give back. A token ended by
    // it is returned first, and the next read meets the end again.
    if (byte == -1)
        return;
    if (w.s->streamClass->ungetc(byte, w.s) == -1)
        CantHappenForExport(kFatalScannerUnget);
}

void bufStart(Scan& w)
{
    tokenBufferFree(&w.buf);
}

// Appends to a name or real: at most the buffer's own bytes.
void appendName(Scan& w, int byte);
// Appends to a string or integer, extending the buffer.
bool appendLong(Scan& w, int byte)
{
    // The region is extended only when a byte is waiting for it, so a token that fills the local
    // 127 bytes exactly needs no heap block.
    if (w.buf.cur == w.buf.limit && !tokenBufferExtend(&w.buf))
        return false;
    *w.buf.cur++ = std::uint8_t(byte);
    return true;
}

// The error exit of the loop: the offending object is the token text (or,
// with the push-offending flag clear, the object on top of the operand
// stack), open procedures are dropped, and the error is raised.
[[noreturn]] void scanFail(Scan& w, int errorIndex)
{
    // Recent storage is given back first, while the object that may become
    // the offending one is still counted on the operand stack; once popped
    // it would be taken with the rest and then pushed back dangling.
    recentRangeReclaim();
    std::int32_t& pushOffending = jobWord(ScannerJobWord::PushOffending);
    PSObject kept = NullObject;
    if (!pushOffending)
        opStackPop(&kept);
    // Each open procedure has one mark on the operand stack, with its elements above it. Popping
    // through procDepth marks brings the stack back to where the outermost brace found it.
    while (w.procDepth > 0) {
        PSObject o;
        do
            stackPopObject(operandStack, &o);
        while (!objectIsMark(o));
        --w.procDepth;
    }
    if (pushOffending)
        tokenBufferToString(&w.buf, &kept);
    else
        tokenBufferFree(&w.buf);
    // The object is pushed only after the procedures are gone, so it ends up on top of the
    // operands that were there before them. The flag is then cleared because the offending object
    // is already in place and must not be pushed a second time.
    opStackPush(kept);
    pushOffending = 0;
    raiseErrorIndex(errorIndex);
}

void appendName(Scan& w, int byte)
{
    // A name has at most 127 bytes and so never needs a heap block. The test also stops a long
    // number, whose digits may have spilled into a block, from going on as a name or exponent.
    if (w.buf.size() >= kTokenLocalBytes)
        scanFail(w, kErrNameLimitCheck);
    *w.buf.cur++ = std::uint8_t(byte);
}

void appendString(Scan& w, int byte)
{
    if (!appendLong(w, byte))
        scanFail(w, kErrNameLimitCheck);
}

// Replaces the buffer's text with one byte (the offending text of a stray
// delimiter).
void bufSet(Scan& w, int byte)
{
    bufStart(w);
    *w.buf.cur++ = std::uint8_t(byte);
}

// Decimal digit: accumulate while the value fits, append in any case.
void decimalDigit(Scan& w, int byte)
{
    // Take acc = 214748364, equal to the limit, and the digit 8. After a minus sign acc becomes
    // 2147483648 and the number is still an integer; without one the digit is refused and limit
    // drops to 0. The text is kept either way, since realFromText then needs all of it.
    std::uint32_t d = std::uint32_t(byte - '0');
    if (w.acc < w.limit || (w.acc == w.limit && w.limit != 0 &&
                            (w.negative ? d <= decimalLastDigit : d < decimalLastDigit)))
        w.acc = 10 * w.acc + d;
    else
        w.limit = 0;
    if (!appendLong(w, byte))
        scanFail(w, kErrNameLimitCheck);
}

void numberStart(Scan& w, std::uint32_t acc, bool negative)
{
    w.acc = acc;
    w.negative = negative;
    w.counter = 0;
    w.limit = decimalLimit;
}

// The real of the text read (the slow path).
float realFromText(Scan& w)
{
    // The conversion works on the local bytes alone, so a number longer than 127 characters is a
    // limitcheck even if its value would fit.
    if (w.buf.extended())
        scanFail(w, kErrNameLimitCheck);
    char text[kTokenLocalBytes + 1];
    std::uint32_t n = w.buf.size();
    std::memcpy(text, w.buf.local, n);
    text[n] = 0;
    double v = 0.0;
    ErrorFrame frame;
    // An error raised by the conversion is reported as a limitcheck with the number's text as the
    // offending object, and so is a result too large for a single.
    if (frame.protect([&] { v = os_atof(text); }))
        scanFail(w, kErrNameLimitCheck);
    if (!std::isfinite(v) || std::fabs(v) >= kSingleOverflow)
        scanFail(w, kErrNameLimitCheck);
    return float(v);
}

float realValue(Scan& w)
{
    // The fast path: 3.14 was gathered as acc 314 with counter 2, giving 314 * 0.01. A number
    // whose digits overflowed acc, that has an exponent or that has ten or more fraction digits
    // goes through its text instead.
    if (w.limit != 0 && w.counter < 10) {
        double v = w.negative ? -double(w.acc) : double(w.acc);
        return float(v * kPowersOfTen[w.counter]);
    }
    return realFromText(w);
}

PSObject nameOfBuffer(Scan& w, bool executable)
{
    if (w.buf.extended())
        scanFail(w, kErrNameLimitCheck);
    PSObject name;
    nameLookup(w.buf.local, w.buf.size(), &name, true);
    // The attribute is forced both ways, so the result depends on how the name was written and not
    // on what the lookup left in it.
    if (executable)
        name.attr |= kAttrExecutable;
    else
        name.attr &= ~kAttrExecutable;
    return name;
}

// ASCII85: one character of a group.
void ascii85Char(Scan& w, int byte)
{
    int d = byte - 33;
    if (d < 0 || d > 84) {
        // The letter z stands for four zero bytes, but only between groups. Inside a group it
        // falls through to the syntax error, like other bytes outside '!' to 'u'.
        if (byte == 'z' && w.counter == 0) {
            for (int i = 0; i < 4; ++i)
                appendString(w, 0);
            return;
        }
        scanFail(w, kErrNameSyntaxError);
    }
    if (++w.counter < 5) {
        w.acc = 85 * w.acc + std::uint32_t(d);
        return;
    }
    // 0x03030303 * 85 is exactly 0xFFFFFFFF. With that value in acc only a last digit of 0 fits,
    // and with a greater one none does, so the check must come before the multiplication can wrap.
    if (w.acc > 0x03030303u || (w.acc == 0x03030303u && d != 0))
        scanFail(w, kErrNameSyntaxError);
    w.acc = 85 * w.acc + std::uint32_t(d);
    for (int shift = 24; shift >= 0; shift -= 8)
        appendString(w, int((w.acc >> shift) & 0xFF));
    w.acc = 0;
    w.counter = 0;
}

// ASCII85: the '~' that ends the data, flushing a partial group.
void ascii85End(Scan& w)
{
    // One leftover character carries less than a byte, so it cannot end the data; n characters
    // give n - 1 bytes.
    if (w.counter == 1)
        scanFail(w, kErrNameSyntaxError);
    if (w.counter >= 2) {
        // Adding one and scaling by 85 for each missing character rounds the group up, so the
        // leading bytes come out right. For "5l~" the digits 20 and 75 make acc 1775; 1776 * 85 *
        // 85 * 85 is 0x41028C30, and its top byte 0x41 is the one byte written. The product needs
        // 64 bits, as it can exceed 32.
        std::uint64_t v = std::uint64_t(w.acc) + 1;
        for (int i = w.counter; i < 5; ++i)
            v *= 85;
        // A final group beyond 32 bits cannot come from any encoder.
        if (v > 0xFFFFFFFFu)
            scanFail(w, kErrNameSyntaxError);
        for (int i = 0; i < w.counter - 1; ++i)
            appendString(w, int((v >> (24 - 8 * i)) & 0xFF));
    }
    w.acc = 0;
    w.counter = 0;
}

// Inside a comment every byte but a line end (CR, LF, FF in both class
// tables) is skipped: the bytes the stream's buffer holds are passed over
// at once, up to the next line end, which the loop then reads.
void skipCommentText(StreamRecord* s)
{
    if (s->count <= 0)
        return;
    const std::uint8_t* p = s->ptr;
    std::size_t n = std::size_t(s->count);
    // Each search narrows n to the nearest line end found so far, so the order of the three does
    // not matter. The line end itself is left unread, because the state table needs it to leave
    // the comment.
    if (const void* lf = std::memchr(p, '\n', n))
        n = std::size_t(static_cast<const std::uint8_t*>(lf) - p);
    for (int other : {'\r', '\f'})
        if (const void* end = n ? std::memchr(p, other, n) : nullptr)
            n = std::size_t(static_cast<const std::uint8_t*>(end) - p);
    s->ptr += n;
    s->count -= std::int32_t(n);
}

// A procedure is data when the scanner meets it, even as the value of an immediately evaluated
// name, so in push mode it is pushed and not handed back to be run.
bool isExecutableToken(const PSObject& o)
{
    return objectExecutable(o) && objectType(o) != kTypeArray && objectType(o) != kTypePackedArray;
}

// The loop.  Answers true with a token in *result, or false at end of data.
bool scanLoop(Scan& w, PSObject* result, bool pushFlag)
{
    const ScanClassTable& classes = *w.classes;
    ScanState state = kStateStart;
    for (;;) {
        if (state == kStateComment)
            skipCommentText(w.s);
        int byte = streamGetc(w.s);
        ScanClass cls = classes[std::size_t(byte + 1)];
    dispatch:
        const ScanCell cell = ScannerStateTable[std::size_t(state)][std::size_t(cls)];
        PSObject token;
        bool executable = false;
        // Every cell of the CR actions keeps the state, so the line end
        // they turn the CR into is looked up in the same state.
        state = cell.next;
        switch (cell.action) {
        case kActSkip:
        case kActShift:
            continue;
        case kActStringCR:
        case kActTokenCR: {
            // With an empty buffer, looking for the LF could make the stream wait for input that
            // has not been sent, although the token is already complete. Inside a procedure the
            // scanner must read on in any case, so there it looks ahead directly.
            if (cell.action == kActTokenCR && w.s->count <= 0 && w.procDepth == 0) {
                if (hooks.skipLF)
                    hooks.skipLF(w.s);
            } else {
                int after = streamGetc(w.s);
                if (after != '\n')
                    unget(w, after);
            }
            byte = '\n';
            cls = kClassLF;
            goto dispatch;
        }
        case kActNumberStart:
            bufStart(w);
            numberStart(w, std::uint32_t(byte - '0'), false);
            *w.buf.cur++ = std::uint8_t(byte);
            continue;
        case kActSignedStart:
            bufStart(w);
            numberStart(w, 0, byte == '-');
            *w.buf.cur++ = std::uint8_t(byte);
            continue;
        case kActNameStart:
            bufStart(w);
            *w.buf.cur++ = std::uint8_t(byte);
            continue;
        case kActBufferStart:
            bufStart(w);
            w.counter = 0;
            continue;
        case kActTextChar:
        case kActTextTurn:
            appendName(w, byte);
            continue;
        case kActHexDigit:
        case kActHexFirst: {
            int d = digitValue(byte);
            // The counter says whether a high digit is waiting for its low one. For <4A5> the
            // bytes go 0x40, 0x4A, then 0x50: an odd last digit is left as the high half with a
            // low half of 0.
            if (--w.counter < 0) {
                w.counter = 1;
                appendString(w, 16 * d);
            } else {
                w.buf.cur[-1] = std::uint8_t(w.buf.cur[-1] + d);
            }
            continue;
        }
        case kActAscii85Start:
            w.acc = 0;
            continue;
        case kActAscii85Char:
            ascii85Char(w, byte);
            continue;
        case kActAscii85End:
            ascii85End(w);
            continue;
        case kActIntegerDigit:
        case kActSignedDigit:
            decimalDigit(w, byte);
            continue;
        case kActFractionDigit:
        case kActPointDigit:
            ++w.counter;
            decimalDigit(w, byte);
            continue;
        case kActRadixBase: {
            std::uint32_t base = w.acc;
            // A base that overflowed, has a minus sign or lies outside 2 to 36 does not make an
            // error: the text so far becomes the start of an executable name.
            if (w.limit == 0 || base < 2 || base > 36 || w.negative) {
                appendName(w, byte);
                state = kStateName;
                continue;
            }
            w.counter = std::int32_t(base);
            w.limit = 0xFFFFFFFFu / base;
            w.acc = 0;
        }
            [[fallthrough]];
        case kActRadixDigit: {
            std::uint32_t base = std::uint32_t(w.counter);
            std::uint32_t v = std::uint32_t(digitValue(byte));
            if (v >= base) {
                appendName(w, byte);
                state = kStateName;
                continue;
            }
            // Radix numbers use the full unsigned 32 bits. For base 16 the limit is 0x0FFFFFFF and
            // the greatest last digit 15, so FFFFFFFF still fits; for base 10 they are 429496729
            // and 5.
            if (w.acc < w.limit || (w.acc == w.limit && w.limit != 0 && v <= 0xFFFFFFFFu % base))
                w.acc = base * w.acc + v;
            else
                w.limit = 0;
            if (!appendLong(w, byte))
                scanFail(w, kErrNameLimitCheck);
            continue;
        }
        case kActExponentMark:
            // Sends the number to realFromText when it ends, since acc and counter cannot express
            // an exponent.
            w.limit = 0;
            appendName(w, byte);
            continue;
        case kActStringChar:
        case kActEscapedChar:
        case kActStringLF:
            appendString(w, byte);
            continue;
        case kActStringOpen:
            ++w.counter;
            appendString(w, byte);
            continue;
        case kActEscape:
            appendString(w, escapeValue(byte));
            continue;
        case kActEscapedLineEnd:
            // A CR, with a following LF taken along, and an LF both vanish after the backslash,
            // joining the two lines. A form feed is kept in the string.
            if (byte == '\f') {
                appendString(w, byte);
            } else if (byte == '\r') {
                int after = streamGetc(w.s);
                if (after != '\n')
                    unget(w, after);
            }
            continue;
        case kActOctalFirst:
            appendString(w, byte - '0');
            continue;
        case kActOctalNext:
            // Works on the byte kActOctalFirst appended. \101 gives 1, then 8, then 65. A value
            // over 255 keeps its low eight bits: \777 becomes 255.
            w.buf.cur[-1] = std::uint8_t(8 * w.buf.cur[-1] + (byte - '0'));
            continue;
        case kActNameEndUnget:
        case kActNameEnd:
            if (cell.action == kActNameEndUnget)
                unget(w, byte);
            token = nameOfBuffer(w, true);
            executable = true;
            break;
        case kActLiteralEndUnget:
        case kActLiteralEnd:
            if (cell.action == kActLiteralEndUnget)
                unget(w, byte);
            token = nameOfBuffer(w, false);
            break;
        case kActImmediateEndUnget:
        case kActImmediateEnd: {
            if (cell.action == kActImmediateEndUnget)
                unget(w, byte);
            PSObject name = nameOfBuffer(w, false);
            if (!dictStackLookup(nameRecordOf(name), &token)) {
                // The name is handed to scanFail on the operand stack, with the flag cleared so
                // that it is popped from there as the offending object and the buffer's text is
                // not used.
                opStackPush(name);
                jobWord(ScannerJobWord::PushOffending) = 0;
                scanFail(w, kErrNameUndefined);
            }
            executable = isExecutableToken(token);
            break;
        }
        case kActStringClose:
            // The opening parenthesis leaves the counter at 0 and each nested one adds 1. In
            // (a(b)c) the first closing one brings it back to 0 and is kept as text; the second
            // makes it -1 and ends the string. The state is set by hand because the table's next
            // state is meant for the end.
            if (--w.counter >= 0) {
                appendString(w, byte);
                state = kStateString;
                continue;
            }
            [[fallthrough]];
        case kActStringEnd:
            tokenBufferToString(&w.buf, &token);
            break;
        case kActNumberEndUnget:
        case kActNumberEnd:
            if (cell.action == kActNumberEndUnget)
                unget(w, byte);
            // An integer too large for 32 bits is not an error: 2147483648 becomes a real. The
            // negation is done in 64 bits so that -2147483648 can be formed.
            if (w.limit != 0) {
                std::int64_t v = w.negative ? -std::int64_t(w.acc) : std::int64_t(w.acc);
                token = makeInteger(std::int32_t(v));
            } else {
                token = makeReal(realFromText(w));
            }
            break;
        case kActRadixEndUnget:
        case kActRadixEnd:
            if (cell.action == kActRadixEndUnget)
                unget(w, byte);
            // Unlike a decimal number, a radix number has no real form to fall back on. One above
            // 0x7FFFFFFF wraps to a negative integer, so 16#FFFFFFFF is meant to be -1.
            if (w.limit == 0)
                scanFail(w, kErrNameLimitCheck);
            token = makeInteger(std::int32_t(w.acc));
            break;
        case kActRealEndUnget:
        case kActRealEnd:
            if (cell.action == kActRealEndUnget)
                unget(w, byte);
            token = makeReal(realValue(w));
            break;
        case kActProcBegin:
            ++w.procDepth;
            opStackPush(makeMark());
            continue;
        case kActProcEnd:
            if (w.procDepth == 0) {
                bufSet(w, byte);
                scanFail(w, kErrNameSyntaxError);
            }
            // The nested elements are already on the operand stack above their mark. The depth
            // goes down before the token is finished, so an inner procedure becomes an element of
            // the outer one.
            buildArrayFromMark(&token, false);
            --w.procDepth;
            break;
        case kActArrayBegin:
        case kActArrayEnd:
        case kActDictBegin:
        case kActDictEnd:
        {
            // The names are made permanent at start-up; finding them again
            // here never meets a name of an earlier interpreter memory.
            const char* t = kMarkNameTexts[cell.action - kActArrayBegin];
            nameLookup(reinterpret_cast<const std::uint8_t*>(t), std::uint32_t(std::strlen(t)), &token, true);
            token.attr |= kAttrExecutable;
            executable = true;
        }
            break;
        case kActEndOfData:
            if (w.procDepth == 0)
                return false;
            // The unfinished procedures are closed from the inside out, each pushed as the last
            // element of the one around it. The outermost is left on the stack, and with the flag
            // clear scanFail reports it as the offending object. The depth is 0 by then, so no
            // marks are searched for.
            while (w.procDepth > 0) {
                buildArrayFromMark(&token, false);
                --w.procDepth;
                opStackPush(token);
            }
            jobWord(ScannerJobWord::PushOffending) = 0;
            scanFail(w, kErrNameSyntaxError);
        case kActEndInToken:
            scanFail(w, kErrNameSyntaxError);
        case kActBadByte:
            bufSet(w, byte);
            scanFail(w, kErrNameSyntaxError);
        case kActBadGreater:
            // The byte after the > belongs to the next token and is given back; only the > itself
            // is reported.
            unget(w, byte);
            bufSet(w, '>');
            scanFail(w, kErrNameSyntaxError);
        case kActBadHex:
            if (byte != -1)
                appendString(w, byte);
            scanFail(w, kErrNameSyntaxError);
        default: // binary tokens
            if (!hooks.binaryToken) {
                bufSet(w, byte);
                scanFail(w, kErrNameSyntaxError);
            }
        {
            char errorText[kScanBinaryErrorText];
            errorText[0] = 0;
            int error = hooks.binaryToken(w.s, byte, cell.action == kActBinaryLow, &token, errorText);
            if (error >= 0) {
                bufStart(w);
                errorText[kScanBinaryErrorText - 1] = 0;
                // The decoder's message becomes the token text, so scanFail reports it like any
                // other. If the buffer cannot grow, the message is cut short and the error is
                // still raised.
                for (const char* p = errorText; *p && appendLong(w, std::uint8_t(*p)); ++p) {
                }
                scanFail(w, error);
            }
        }
            // Executable names (146, 148) and object sequences run.
            executable = (byte <= 131 && objectExecutable(token)) ||
                         (objectType(token) == kTypeName && objectExecutable(token));
            break;
        }

        // A finished token.
        if (w.procDepth == 0 && (executable || !pushFlag)) {
            *result = token;
            return true;
        }
        opStackPush(token);
        state = kStateStart;
    }
}

} // namespace

bool scanToken(StreamRecord* s, PSObject* result, bool pushFlag)
{
    Scan w;
    w.s = s;
    w.classes = jobWord(ScannerJobWord::ObjectFormat) ? &ScannerBinaryClassTable : &ScannerClassTable;
    recentRangeReclaim();
    bool found = false;
    ErrorFrame frame;
    // Errors reach this point both from scanFail and from the calls the loop makes, such as array
    // allocation. The buffer is freed on each path, since its heap blocks would otherwise outlive
    // w.
    if (frame.protect([&] { found = scanLoop(w, result, pushFlag); })) {
        tokenBufferFree(&w.buf);
        frame.reraise();
    }
    tokenBufferFree(&w.buf);
    return found;
}

bool scanTokenFromString(const PSObject& string, PSObject* remainder, PSObject* result, bool pushFlag)
{
    std::uint32_t length = objectLength(string);
    const std::uint8_t* bytes = length ? arenaAt<std::uint8_t>(string.value) : nullptr;
    // Keep the string's bytes from being reclaimed while they are read.
    PSObject counted = string;
    // The caller may have popped the string already, so the operand stack no longer counts it,
    // while scanToken starts by reclaiming recent storage. The note must be undone exactly once,
    // on the error path as well as the normal one.
    if (counted.attr & kAttrRecent)
        recentPushNoteSlow(counted);
    StreamRecord s;
    scanMemoryStreamInit(&s, bytes, length);
    bool found = false;
    ErrorFrame frame;
    if (frame.protect([&] { found = scanToken(&s, result, pushFlag); })) {
        if (counted.attr & kAttrRecent)
            recentPopNoteSlow(counted);
        s.streamClass->close(&s);
        frame.reraise();
    }
    if (counted.attr & kAttrRecent)
        recentPopNoteSlow(counted);
    std::uint32_t consumed = std::uint32_t(s.ptr - s.base);
    // A skip-LF wrapper left behind goes now.
    if (s.streamClass != &scanMemoryStreamClass)
        s.streamClass->close(&s);
    *remainder = string;
    // The remainder shares the bytes of the original string: it starts consumed bytes further on
    // and is shorter by the same amount. Nothing is copied.
    objectSetLength(*remainder, length - consumed);
    remainder->value = string.value + consumed;
    return found;
}

bool scanTokenFromBytes(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t* consumed, PSObject* result,
                        bool pushFlag)
{
    StreamRecord s;
    scanMemoryStreamInit(&s, bytes, length);
    bool found = false;
    ErrorFrame frame;
    if (frame.protect([&] { found = scanToken(&s, result, pushFlag); })) {
        // The position is given on failure too, so the caller can tell how far the scan got before
        // the error.
        if (consumed)
            *consumed = std::uint32_t(s.ptr - s.base);
        s.streamClass->close(&s);
        frame.reraise();
    }
    if (consumed)
        *consumed = std::uint32_t(s.ptr - s.base);
    if (s.streamClass != &scanMemoryStreamClass)
        s.streamClass->close(&s);
    return found;
}

// ---- Statement completeness ------------------------------------------------------------

bool scannerStateLoop(StreamRecord* s)
{
    // Mirrors the choice of table in scanToken. The loop follows the same transitions but only
    // counts parentheses and braces, so it allocates nothing and leaves the operand stack alone.
    const ScanClassTable& classes =
        jobWord(ScannerJobWord::ObjectFormat) ? ScannerBinaryClassTable : ScannerClassTable;
    ScanState state = kStateStart;
    int parens = 0;
    int braces = 0;
    for (;;) {
        int byte = streamGetc(s);
        ScanClass cls = classes[std::size_t(byte + 1)];
        if (cls == kClassCR && ScannerStateTable[std::size_t(state)][kClassCR].action == kActStringCR)
            cls = kClassLF; // a CR inside a string counts as a line end
        const ScanCell cell = ScannerStateTable[std::size_t(state)][std::size_t(cls)];
        switch (cell.action) {
        case kActNameEndUnget:
        case kActLiteralEndUnget:
        case kActImmediateEndUnget:
        case kActNumberEndUnget:
        case kActRadixEndUnget:
        case kActRealEndUnget:
            // End of data can end a name or number, but it is not given back. The loop then reads
            // it again from the start state, where the brace count decides the answer.
            if (byte != -1 && s->streamClass->ungetc(byte, s) == -1)
                CantHappenForExport(kFatalScannerUnget);
            break;
        case kActBufferStart:
            parens = 0;
            break;
        case kActStringOpen:
            ++parens;
            break;
        case kActStringClose:
            // Same rule as kActStringClose in scanLoop: a nested parenthesis keeps the string
            // state, and the count falls below zero only at the one that ends the string.
            if (--parens >= 0) {
                state = kStateString;
                continue;
            }
            break;
        case kActProcBegin:
            ++braces;
            break;
        case kActProcEnd:
            // A closing brace with no opening one is an error that no further input can mend. The
            // text counts as complete, so the caller need not wait for more, and the rest of the
            // input is dropped.
            if (--braces < 0) {
                s->streamClass->flushFile(s);
                return true;
            }
            break;
        case kActBadByte:
        case kActBadHex:
            s->streamClass->flushFile(s);
            return true;
        case kActEndOfData:
            // Between tokens the text is complete unless a procedure is still open; "{ 1 add"
            // needs more input, "1 add" does not.
            return braces == 0;
        case kActEndInToken:
            return false;
        default:
            break;
        }
        state = cell.next;
    }
}

void binaryNameUndefined(const char* prefix, int index)
{
    char text[32];
    os_sprintf(text, "%s%D", prefix, index);
    PSObject name;
    nameFromCString(text, &name);
    name.attr &= ~kAttrExecutable;
    opStackPush(name);
    // The name is already on the operand stack, so the error path must not push an offending
    // object of its own.
    jobWord(ScannerJobWord::PushOffending) = 0;
    raiseUndefined();
}

// ---- Package and operators ----------------------------------------------------------------

void scannerPackageInit(int stage)
{
    // The limits must be set before the first number is scanned, as numberStart copies
    // decimalLimit. The names wait for stage 1.
    if (stage == 0) {
        decimalLimit = 214748364;
        decimalLastDigit = 8;
        return;
    }
    if (stage != 1)
        return;
    for (const char* text : kMarkNameTexts) {
        PSObject name;
        nameFromCStringPermanent(text, &name);
    }
    operatorRegister("[", opStackPushMark);
    operatorRegister("]", arrayFromMarkOp);
}

void ScannerTokenOp()
{
    PSObject source;
    opStackPop(&source);
    PSObject token;
    bool found = false;
    if (objectType(source) == kTypeString) {
        if (!objectReadable(source))
            raiseInvalidAccess();
        PSObject remainder;
        found = scanTokenFromString(source, &remainder, &token, false);
        // On success the stack ends as remainder, token, true. At end of data only false is
        // pushed, and the remainder is dropped.
        if (found) {
            opStackPush(remainder);
            opStackPush(token);
        }
    } else if (objectType(source) == kTypeFile && hooks.fileStream) {
        StreamRecord* s = hooks.fileStream(source);
        found = scanToken(s, &token, false);
        // The stream is checked before the token is pushed, so an error raised there finds no
        // token on the operand stack.
        if (hooks.fileCheck)
            hooks.fileCheck(source);
        if (found)
            opStackPush(token);
    } else {
        raiseTypeCheck();
    }
    opStackPushBool(found);
}

void arrayFromMarkOp()
{
    recentRangeReclaim();
    PSObject array;
    buildArrayFromMark(&array, true);
    opStackPush(array);
}

void setpackingOp()
{
    std::int32_t value = opStackPopBool() ? 1 : 0;
    // The packing mode is subject to save and restore, so the change goes through the save-level
    // log and not a plain store.
    saveLevelChangeLog(&jobWord(ScannerJobWord::Packing), &value, sizeof value, nullptr);
}

void currentpackingOp() { opStackPushBool(jobWord(ScannerJobWord::Packing)); }
