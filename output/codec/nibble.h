// The page codec's stream of 4-bit codes: a writer that fills 32-bit words
// from the most significant end and stores them big-endian, and a reader
// that takes them back nibble by nibble.  Both work on a buffer of bytes
// whatever the host's byte order.
#pragma once

#include <cstdint>

// Stores a word at p, most significant byte first.
inline void storeWordBE(std::uint8_t* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline std::uint32_t loadWordBE(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Where a writer stands: the word being filled, its free bits and the
// index of the word it will store next.
struct NibMark {
    std::uint32_t word = 0;
    int freeBits = 32;
    std::uint32_t next = 0;

    std::uint64_t nibbles() const { return std::uint64_t(next) * 8 + std::uint64_t(32 - freeBits) / 4; }
};

struct NibWriter {
    std::uint8_t* base = nullptr; // the buffer
    std::uint32_t limit = 0;      // words the buffer holds
    NibMark at;
    // While a reader reads the same buffer ahead of the writer: the index
    // of the reader's next word.  Storing at or beyond it is an overrun.
    const std::uint32_t* guard = nullptr;
    bool overrun = false; // a word could not be stored (no room, or the reader's data)
    // Called when a word is due beyond the limit; true when the limit grew.
    bool (*full)(void* ctx) = nullptr;
    void* fullCtx = nullptr;
};

void nibWriterStart(NibWriter& w, std::uint8_t* base, std::uint32_t limitWords);
void nibPut(NibWriter& w, std::uint32_t nibble);
// count nibbles of value, most significant first (count 1 to 8).
void nibPutBits(NibWriter& w, std::uint32_t value, int count);
// Ends on a byte: one zero nibble when the count of nibbles is odd.
void nibAlignByte(NibWriter& w);
// Completes the word being filled with 1-bits and stores it; an empty word
// is stored as a whole word of 1-bits.
void nibWrtPad(NibWriter& w);
// Completes the word being filled with 1-bits and stores it, unless empty.
void nibFlushWord(NibWriter& w);

constexpr std::uint8_t kNibEnded = 0x30; // the data ran out

struct NibReader {
    const std::uint8_t* base = nullptr;
    std::uint32_t next = 0;  // index of the next word to load
    std::uint32_t limit = 0; // index one past the last word of the data
    std::uint32_t word = 0;
    int bits = 0; // unread bits in word
    std::uint8_t flags = 0;
    bool quiet = false; // no report at the end of the data

    std::uint64_t nibbles() const { return std::uint64_t(next) * 8 - std::uint64_t(bits) / 4; }
};

// A reader on lengthWords words of a buffer of capacityWords words from
// word start; the data never reaches past the buffer, however long the
// length given.
void nibReaderOnMemory(NibReader& r, const std::uint8_t* base, std::uint32_t capacityWords, std::uint32_t start,
                       std::uint64_t lengthWords);
// The next nibble; false (reported once) when the data ran out.
bool nibGet(NibReader& r, std::uint32_t& nibble);
// count nibbles (1 to 8) as one value, most significant first.
bool nibGetBits(NibReader& r, int count, std::uint32_t& value);
