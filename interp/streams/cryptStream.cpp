// eexec decryption streams and the encrypting file stream.
#include "interp/streams/cryptStream.h"

#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filter.h"

namespace {

// The class data of a decryption stream.
struct CryptData {
    PSObject source;       // the file object of the cipher text
    // There is room for one byte only, and it is plain text, already decrypted.
    std::int32_t pushed;   // a byte given back, or -1
    std::int32_t key;      // the running key (16 bits)
    // Set by eexecBegin once it has really begun systemdict, so a close before that point leaves
    // the dictionary stack alone.
    std::int32_t endDict;  // 1: the close ends systemdict
};

CryptData* cryptOf(StreamRecord* s) { return streamClassData<CryptData>(s); }

StreamRecord* sourceOf(StreamRecord* s) { return fileObjectStream(cryptOf(s)->source); }

int hexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The high byte of the 16-bit key masks the data: with key 0x1234, cipher byte 0x50 gives 0x42.
// The key then moves on by the cipher byte, not the plain one, so each cipher byte must pass
// through here once and in order.
std::uint8_t decryptByte(CryptData* d, int c)
{
    std::uint8_t plain = std::uint8_t(c ^ (d->key >> 8));
    d->key = cryptKeyNext(std::uint16_t(d->key), std::uint8_t(c));
    return plain;
}

int atEnd(StreamRecord* s)
{
    s->count = 0;
    s->flags |= kStreamAtEof;
    return -1;
}

// The record's buffer is never used: count stays at 0 so that every getc
// comes here.
// The byte given back, taken (-1: none).
int takePushed(CryptData* d)
{
    int b = d->pushed;
    d->pushed = -1;
    return b;
}

int binFill(StreamRecord* s)
{
    s->count = 0;
    CryptData* d = cryptOf(s);
    // The byte given back has been through the key already, so it is returned without touching it.
    if (d->pushed >= 0)
        return takePushed(d);
    int c = streamGetc(sourceOf(s));
    if (c < 0)
        return atEnd(s);
    return decryptByte(d, c);
}

// Two hexadecimal digits make one cipher byte, high digit first: '4' then 'a' gives 0x4A.
int hexFill(StreamRecord* s)
{
    s->count = 0;
    CryptData* d = cryptOf(s);
    if (d->pushed >= 0)
        return takePushed(d);
    StreamRecord* src = sourceOf(s);
    // -1 means that no first digit is waiting for its partner.
    int high = -1;
    for (;;) {
        int c = streamGetc(src);
        if (c < 0)
            return atEnd(s); // a lone digit is dropped
        int v = hexDigit(c);
        // Anything that is not a digit is passed over, even between the two digits of a pair.
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
            continue;
        }
        return decryptByte(d, high * 16 + v);
    }
}

// Reads cipher text straight into the caller's buffer and decrypts it there, which spares a call
// of the fill procedure for each byte.
int cryptReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    // The product of two ints can exceed 32 bits, so it is formed in 64 and then capped at the
    // largest int the reads below can take.
    std::int64_t wanted = std::int64_t(itemSize) * itemCount;
    if (wanted > 0x7FFFFFFF)
        wanted = 0x7FFFFFFF;
    auto* out = static_cast<std::uint8_t*>(buffer);
    CryptData* d = cryptOf(s);
    std::int64_t got = 0;
    // This byte is plain text already; the decryption below starts after it, at out + got.
    if (d->pushed >= 0)
        out[got++] = std::uint8_t(takePushed(d));
    StreamRecord* src = sourceOf(s);
    std::int64_t n = 0;
    if (got < wanted) {
        // Both classes share this procedure, so the fill procedure tells which form the source is
        // in.
        if (s->streamClass->fill == binFill)
            n = src->streamClass->readItems(out + got, 1, int(wanted - got), src);
        else
            n = streamReadHex(src, out + got, std::int32_t(wanted - got), false);
        // A failed read counts as no bytes, which then ends in the short-read case below.
        if (n < 0)
            n = 0;
        for (std::int64_t i = 0; i < n; ++i)
            out[got + i] = decryptByte(d, out[got + i]);
        got += n;
    }
    if (got == wanted)
        return itemCount;
    if (got < wanted)
        s->flags |= kStreamAtEof;
    // Rounds up, so an item read only in part is counted: 10 bytes of 4-byte items give 3.
    return int((got + itemSize - 1) / itemSize);
}

// Holds one byte; a second is refused until the first has been read. The key is not turned back,
// because the byte is kept in plain form.
int cryptUngetc(int byte, StreamRecord* s)
{
    CryptData* d = cryptOf(s);
    if (byte < 0 || d->pushed >= 0)
        return -1;
    d->pushed = byte & 0xFF;
    s->flags &= ~kStreamAtEof;
    return byte & 0xFF;
}

// Throws away the rest of the source through the source's own procedure. The key is not carried
// over the skipped bytes.
int cryptFlushFile(StreamRecord* s)
{
    cryptOf(s)->pushed = -1;
    StreamRecord* src = sourceOf(s);
    return src->streamClass->flushFile(src);
}

int cryptClose(StreamRecord* s)
{
    // A copy, because streamFree gives up the record while the source and endDict are still
    // needed.
    CryptData d = *cryptOf(s);
    streamFree(s);
    StreamRecord* src = fileObjectStream(d.source);
    // A source that has not reached its end stays open, so that reading can go on after the
    // encrypted part.
    if (src->flags & kStreamAtEof)
        fileObjectClose(d.source, false);
    // systemdict is ended only if it is still on top. If the encrypted program left another
    // dictionary there, the stack is not touched.
    if (d.endDict && vm.sharedRoot && dictionaryStack) {
        PSObject top;
        dictStackTop(&top);
        const PSObject& sd = vm.sharedRoot->systemdict;
        if (objectType(top) == kTypeDictionary && top.value == sd.value && objectLength(top) == objectLength(sd))
            dictStackEnd();
    }
    return 0;
}

int cryptAvailable(StreamRecord*) { return -1; }

// The offset counts bytes of the source, not of plain text, and the key stays as it is. What is
// read next decrypts correctly only if the key suits the new place.
int cryptSetPosition(StreamRecord* s, int offset, int whence)
{
    StreamRecord* src = sourceOf(s);
    cryptOf(s)->pushed = -1;
    s->flags &= ~kStreamAtEof;
    return src->streamClass->setPosition(src, offset, whence);
}

// This is the source's position, so in hexadecimal form digits and white space count too.
int cryptGetPosition(StreamRecord* s)
{
    StreamRecord* src = sourceOf(s);
    return src->streamClass->getPosition(src);
}

// The two classes differ only in fill procedure and name and use the same class data. That is what
// lets eexecBegin turn a binary stream into a hexadecimal one by changing its class pointer.
const StreamClass cryptBinClass = {
    binFill, streamProcUnsupported, cryptReadItems, streamProcNothing, cryptUngetc, cryptFlushFile, cryptClose,
    cryptAvailable, streamProcUnsupported, streamProcUnsupported, cryptSetPosition, cryptGetPosition,
    streamProcNothing, "CryptBin",
};

const StreamClass cryptHexClass = {
    hexFill, streamProcUnsupported, cryptReadItems, streamProcNothing, cryptUngetc, cryptFlushFile, cryptClose,
    cryptAvailable, streamProcUnsupported, streamProcUnsupported, cryptSetPosition, cryptGetPosition,
    streamProcNothing, "CryptHex",
};

bool isCrypt(StreamRecord* s) { return s->streamClass == &cryptBinClass || s->streamClass == &cryptHexClass; }

// The operand as a file object over its data: a string gets a "String"
// stream of its own.
void eexecSource(PSObject* operand)
{
    if (objectType(*operand) == kTypeString) {
        // Either right is enough: an execute-only string or file can be decrypted too.
        if (!(operand->attr & (kAttrAccessRead | kAttrAccessExecute)))
            raiseInvalidAccess();
        std::uint32_t n = objectLength(*operand);
        // An empty string passes null rather than an arena address.
        StreamRecord* text = stringStreamOpen(n, n ? arenaAt<std::uint8_t>(operand->value) : nullptr);
        if (!text)
            raiseLimitCheck();
        ErrorFrame frame;
        // If the file object cannot be made, nothing owns the stream yet, so it is closed here
        // before the error goes on.
        if (frame.protect([&] { fileObjectFromStream(text, false, operand); })) {
            text->streamClass->close(text);
            frame.reraise();
        }
        return;
    }
    if (objectType(*operand) != kTypeFile)
        raiseTypeCheck();
    if (!(operand->attr & (kAttrAccessRead | kAttrAccessExecute)))
        raiseInvalidAccess();
    StreamRecord* src = fileObjectStream(*operand);
    if (src->flags & (kStreamWritable | kStreamUpdate))
        raisePSError(kErrCodeInvalidFileAccess);
}

} // namespace

// Mode 1 is binary and 0 hexadecimal; any other is fatal. Returns null when no record can be had.
StreamRecord* cryptStreamCreate(const PSObject& source, int mode)
{
    if (mode != 0 && mode != 1)
        CantHappenForExport(kFatalCryptMode);
    StreamRecord* s = streamAlloc(mode == 1 ? &cryptBinClass : &cryptHexClass, sizeof(CryptData));
    if (!s)
        return nullptr;
    CryptData* d = cryptOf(s);
    d->source = source;
    d->source.attr &= ~kAttrColour;
    d->pushed = -1;
    // Only a starting value: the real key is set afterwards, by cryptStreamSetKey or directly by
    // eexecBegin.
    d->key = 0;
    d->endDict = 0;
    s->flags = kStreamReadable;
    // Moving is passed on to the source, so the stream can offer it only if the source does.
    if (fileObjectStream(source)->flags & kStreamPositionable)
        s->flags |= kStreamPositionable;
    return s;
}

// Goes by the class name, unlike isCrypt, which compares addresses. A null stream or class gives
// false.
bool cryptStreamNamed(StreamRecord* s)
{
    const char* name = s && s->streamClass ? s->streamClass->name : nullptr;
    return name && (std::strcmp(name, cryptBinClass.name) == 0 || std::strcmp(name, cryptHexClass.name) == 0);
}

// The pointer is into the stream's own class data, so it must not be used after the stream is
// closed.
PSObject* cryptStreamSource(StreamRecord* s)
{
    return cryptStreamNamed(s) ? &cryptOf(s)->source : nullptr;
}

int cryptStreamIsBinary(StreamRecord* s)
{
    if (!isCrypt(s))
        CantHappenForExport(kFatalCryptClass);
    return s->streamClass == &cryptBinClass ? 1 : 0;
}

void cryptStreamSetKey(StreamRecord* s, std::uint16_t key)
{
    if (!isCrypt(s))
        CantHappenForExport(kFatalCryptClass);
    cryptOf(s)->key = key;
}

std::uint16_t cryptStreamGetKey(StreamRecord* s)
{
    if (!isCrypt(s))
        CantHappenForExport(kFatalCryptClass);
    return std::uint16_t(cryptOf(s)->key);
}

void eexecBegin(std::uint16_t key, bool beginSystemdict)
{
    PSObject operand;
    // The operand is dropped only after the checks below, so that an error they raise finds it
    // still on the stack.
    opStackTop(&operand);
    operand.attr &= ~kAttrColour;
    if (operand.attr & kAttrRecent)
        vmStoreCheck(&operand, nullptr);
    eexecSource(&operand);
    if (streamChainDepth(operand) >= kStreamChainMost)
        raiseLimitCheck();
    opStackDrop();

    // Starts as binary with key 0; the form and the key are settled further down, once the first
    // bytes have been seen.
    StreamRecord* s = cryptStreamCreate(operand, 1);
    if (!s)
        raiseVMError();
    PSObject file;
    bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
    // The new file object is made in the same kind of space as its source, global or not. The
    // caller's space is put back on both paths.
    vmSelectSpace(objectGlobal(operand));
    ErrorFrame frame;
    if (frame.protect([&] { fileObjectFromStream(s, true, &file); })) {
        // endDict is still 0 here, so this close cannot end a dictionary.
        s->streamClass->close(s);
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
    // The decrypted text may be run but not read by the program.
    objectSetAccess(file, kAccessExecuteOnly);

    // White space before the cipher text is skipped.
    StreamRecord* src = fileObjectStream(operand);
    int c;
    do
        c = streamGetc(src);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    // The first byte that is not white space belongs to the cipher text and goes back; at end of
    // data there is nothing to return.
    if (c >= 0)
        src->streamClass->ungetc(c, src);

    // Binary or hexadecimal: eight hexadecimal digits make it hexadecimal;
    // otherwise every byte read so far was binary cipher text.
    std::uint16_t binaryKey = key;
    // Both readings are followed at once, since the bytes cannot be read a second time: binaryKey
    // moves on with each byte, hexKey with each pair of digits.
    std::uint16_t hexKey = key;
    int read = 0;
    int high = -1;
    bool allHex = true;
    // Eight digits are the four leading cipher bytes in hexadecimal. A byte that is no digit among
    // the first four stops the loop at four.
    while (read < 8 && (allHex || read < 4)) {
        c = streamGetc(src);
        // Data that ends before eight digits is taken as binary.
        if (c < 0) {
            allHex = false;
            break;
        }
        ++read;
        binaryKey = cryptKeyNext(binaryKey, std::uint8_t(c));
        int v = hexDigit(c);
        if (v < 0) {
            allHex = false;
        } else if (allHex) {
            if (high < 0) {
                high = v;
            } else {
                // Only the key is moved on; the plain values of the leading bytes are never
                // delivered. Digits 'D' and '9' make one step with 217.
                hexKey = cryptKeyNext(hexKey, std::uint8_t(high * 16 + v));
                high = -1;
            }
        }
    }
    if (allHex) {
        s->streamClass = &cryptHexClass;
        cryptOf(s)->key = hexKey;
    } else {
        cryptOf(s)->key = binaryKey;
    }
    // Done after the reading above, so an error raised there leaves the dictionary stack as it
    // was. endDict makes the close undo the begin.
    if (beginSystemdict) {
        dictStackBegin(vm.sharedRoot->systemdict);
        cryptOf(s)->endDict = 1;
    }
    execStackPush(file);
}

void eexecOp() { eexecBegin(kEexecKey, true); }

// Does nothing when the current file is not a decryption stream.
void eexecCurrentFileClose()
{
    PSObject f;
    currentFileObject(&f);
    if (fileIsCryptStream(f))
        fileObjectClose(f, false);
}

// ---- Encrypting files ----------------------------------------------------------------

namespace {

constexpr std::int32_t kEncryptBuffer = 1024;
// The low 16 bits of the two constants are 52845 and 22719, the multiplier and increment of Type 1
// eexec encryption.
constexpr std::uint32_t kKeyMultiplier = 1069928045u;
constexpr std::uint32_t kKeyIncrement = 226908351u;

// This class has no class data: classWord0 holds the target stream and classWord1 the running key.
StreamRecord* targetOf(StreamRecord* s) { return reinterpret_cast<StreamRecord*>(s->classWord0); }

std::uint8_t encryptByte(StreamRecord* s, std::uint8_t p)
{
    // The key is kept in 32 bits, but only bits 8 to 15 mask the byte. Carries move upward only,
    // so the low 16 bits run exactly as a 16-bit key would.
    std::uint32_t key = std::uint32_t(s->classWord1);
    std::uint8_t c = std::uint8_t(p ^ (key >> 8));
    s->classWord1 = std::intptr_t(std::uint32_t((c + key) * kKeyMultiplier + kKeyIncrement));
    return c;
}

// Encrypts the buffered bytes into the target and empties the buffer.
void encryptOut(StreamRecord* s)
{
    StreamRecord* target = targetOf(s);
    for (std::uint8_t* p = s->base; p < s->ptr; ++p)
        streamPutc(encryptByte(s, *p), target);
    // Emptying the buffer here keeps a byte from being encrypted twice, which would also put the
    // key out of step.
    s->ptr = s->base;
    s->count = kEncryptBuffer;
}

int encryptFlushFile(StreamRecord* s)
{
    encryptOut(s);
    StreamRecord* target = targetOf(s);
    return target->streamClass->flushFile(target);
}

int encryptFlushAndPut(int byte, StreamRecord* s)
{
    // Called when the buffer has no room left; the flush empties it, so there is space for the
    // byte.
    encryptFlushFile(s);
    *s->ptr++ = std::uint8_t(byte);
    --s->count;
    return byte & 0xFF;
}

int encryptClose(StreamRecord* s)
{
    // The buffered bytes must reach the target before it is closed, and the target pointer is read
    // from the record before that is freed.
    int r = encryptFlushFile(s);
    StreamRecord* target = targetOf(s);
    if (target->streamClass->close(target) < 0)
        r = -1;
    memFree(s->base);
    streamFree(s);
    return r;
}

const StreamClass encryptingClass = {
    streamProcUnsupported, encryptFlushAndPut, streamProcNothing, streamWriteItems, streamProcUnsupported,
    encryptFlushFile, encryptClose, streamProcNothing, streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcNothing, "Encrypting",
};

bool whiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

// Returns null when memory runs out or the file cannot be opened; each such path first frees what
// was made. On success the stream owns the target and closes it with itself.
StreamRecord* encryptingFileOpen(const char* name, std::uint16_t key)
{
    StreamRecord* s = streamAlloc(&encryptingClass, 0);
    if (!s)
        return nullptr;
    s->flags = kStreamWritable;
    s->base = static_cast<std::uint8_t*>(memAlloc(kEncryptBuffer));
    if (!s->base) {
        streamFree(s);
        return nullptr;
    }
    s->ptr = s->base;
    s->count = kEncryptBuffer;
    StreamRecord* target = nullptr;
    ErrorFrame frame;
    // An error raised by the open is not passed on; it becomes a null result.
    if (frame.protect([&] { target = fileOpenByName(name, "w"); }) || !target) {
        memFree(s->base);
        streamFree(s);
        return nullptr;
    }
    s->classWord0 = reinterpret_cast<std::intptr_t>(target);

    // Four random leading cipher bytes, so that a reader's eexec takes the
    // file as binary: never white space first, never four hexadecimal
    // digits.
    std::uint32_t seed = std::uint32_t(os_time(nullptr));
    std::uint8_t lead[4];
    for (int round = 0;; ++round) {
        // Each try starts again from the caller's key, so after the accepted one the key has moved
        // over exactly the four bytes that are written.
        s->classWord1 = key;
        for (std::uint8_t& c : lead) {
            // The masked product keeps 30 bits; its upper 22 become the next seed, and the lowest
            // 8 of those are the byte to encrypt.
            std::uint32_t r = (seed * kKeyMultiplier + kKeyIncrement) & 0x3FFFFFFFu;
            seed = r >> 8;
            c = encryptByte(s, std::uint8_t(r >> 8));
        }
        bool allHex = true;
        for (std::uint8_t c : lead)
            allHex = allHex && hexDigit(c) >= 0;
        // The tests are on the cipher bytes, since those are what eexecBegin looks at.
        if (!whiteSpace(lead[0]) && !allHex)
            break;
        // A generator caught in a short cycle is moved on.
        if (round % 64 == 63)
            seed += 0x9E3779B9u;
    }
    // These are cipher bytes already, so they go straight to the target; through the buffer they
    // would be encrypted again.
    for (std::uint8_t c : lead)
        streamPutc(c, target);
    return s;
}
