/*
 * Packs nibbles into big-endian 32-bit words, high nibble first, and unpacks them again. The
 * writer gathers nibbles in w.at until a word is full, then storeWord places it or sets overrun;
 * the reader loads a word whenever its bits run out. A part-filled word is stored only by
 * nibFlushWord or nibWrtPad, so writing has to end with one of them.
 */
#include "output/codec/nibble.h"

#include <cstdio>

void nibWriterStart(NibWriter& w, std::uint8_t* base, std::uint32_t limitWords)
{
    w.base = base;
    w.limit = base ? limitWords : 0;
    w.at = NibMark{};
    w.guard = nullptr;
    w.overrun = false;
}

namespace {

void storeWord(NibWriter& w, std::uint32_t v)
{
    // The full callback may make room, but its answer counts only if next is then really below the
    // limit.
    if (w.at.next >= w.limit && !(w.full && w.full(w.fullCtx) && w.at.next < w.limit)) {
        w.overrun = true;
        return;
    }
    if (w.guard && w.at.next >= *w.guard) {
        w.overrun = true;
        return;
    }
    storeWordBE(w.base + std::size_t(w.at.next) * 4, v);
    ++w.at.next;
}

} // namespace

void nibPut(NibWriter& w, std::uint32_t nibble)
{
    w.at.freeBits -= 4;
    w.at.word |= (nibble & 0xF) << w.at.freeBits;
    if (w.at.freeBits == 0) {
        std::uint32_t v = w.at.word;
        // Emptied before the store, so that the full callback finds the writer on a word boundary.
        w.at.word = 0;
        w.at.freeBits = 32;
        storeWord(w, v); // a word that cannot be stored is lost: the page has failed
    }
}

void nibPutBits(NibWriter& w, std::uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i)
        nibPut(w, value >> (4 * i));
}

void nibAlignByte(NibWriter& w)
{
    if (w.at.freeBits % 8 != 0)
        nibPut(w, 0);
}

void nibFlushWord(NibWriter& w)
{
    if (w.at.freeBits == 32)
        return;
    // The free bits become ones, which the parser reads as NOP codes: F8 alone becomes F8FFFFFF.
    // freeBits is at most 28 here, which keeps the shift defined.
    std::uint32_t v = w.at.word | ((std::uint32_t(1) << w.at.freeBits) - 1);
    w.at.word = 0;
    w.at.freeBits = 32;
    storeWord(w, v);
}

void nibWrtPad(NibWriter& w)
{
    if (w.at.freeBits == 32) {
        storeWord(w, 0xFFFFFFFFu);
        return;
    }
    nibFlushWord(w);
}

void nibReaderOnMemory(NibReader& r, const std::uint8_t* base, std::uint32_t capacityWords, std::uint32_t start,
                       std::uint64_t lengthWords)
{
    r = NibReader{};
    r.base = base;
    if (!base || start > capacityWords)
        start = capacityWords = 0;
    r.next = start;
    // Comparing with the room left avoids an overflow in the sum: start 10, length 95 and capacity
    // 100 give limit 100.
    r.limit = lengthWords < capacityWords - start ? start + std::uint32_t(lengthWords) : capacityWords;
}

bool nibGet(NibReader& r, std::uint32_t& nibble)
{
    if (r.bits == 0) {
        if (r.next >= r.limit) {
            if (!(r.flags & kNibEnded) && !r.quiet)
                std::printf("nib_FillProcStub: Unexpected stream end\n");
            r.flags |= kNibEnded;
            return false;
        }
        r.word = loadWordBE(r.base + std::size_t(r.next) * 4);
        ++r.next;
        r.bits = 32;
    }
    r.bits -= 4;
    nibble = (r.word >> r.bits) & 0xF;
    return true;
}

bool nibGetBits(NibReader& r, int count, std::uint32_t& value)
{
    value = 0;
    for (int i = 0; i < count; ++i) {
        std::uint32_t n;
        // The nibbles read so far stay consumed.
        if (!nibGet(r, n))
            return false;
        value = (value << 4) | n;
    }
    return true;
}
