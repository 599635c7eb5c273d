// Compressed mask run streams.  A mask is kept as the transitions of its
// rows (x positions where it switches on and off); each row is coded as
// "same as above", small deltas to the row above, or an explicit list, in
// groups of 16 rows that each start with an explicit row so decoding can
// begin at any group.
//
// Layout: row count (16 bits), width (16 bits), a group table of
// rows / 16 + 1 entries (each the distance from the entry to its group's
// first opcode byte), then opcode bytes of four 2-bit opcodes (first row in
// bits 0-1) each followed by the data of its rows.  Values are in the
// host's order: streams live in memory only.
#pragma once

#include <cstdint>

constexpr std::int32_t kRunStreamMaxWidth = 4096;
constexpr std::int32_t kRunStreamMaxTransitions = 63;
constexpr std::uint32_t kFatalRunStreamRows = 0xF10010C8u;

// Rows are raster words as they lie in memory (the first byte holds the
// leftmost pixels).
//
// Transitions of a 1-bit row (most significant bit first) at xBase +
// column; a run reaching the end is closed at xBase + width.  Answers the
// count, or minus it when the limit was reached (limit - 1 stored).
std::int32_t rowTransitions(std::uint16_t* out, const std::uint32_t* row, std::int32_t width, std::int32_t limit,
                            std::int32_t xBase);

// Encodes rows of a 1-bit bitmap ((width + 31) / 32 words a row).  Answers
// the size in bytes, or -1 when the width is above 4096, a row has more
// than 63 transitions, an explicit row needs more than 255 bytes or the
// capacity is too small.
std::int32_t runStreamFromBitmap(const std::uint32_t* bitmap, std::int32_t rows, std::int32_t width,
                                 std::uint8_t* out, std::int32_t capacity);

// The same from a run table: row j is the table's row j inside its rows,
// else empty; columns must lie in 0 .. width.
struct RunTable;
std::int32_t runStreamFromRunTable(const RunTable* table, std::int32_t rows, std::int32_t width, std::uint8_t* out,
                                   std::int32_t capacity);

// One reader of a stream; the caller keeps it (each thread its own).
struct RunStreamDecoder {
    const std::uint8_t* stream;
    const std::uint8_t* pos;
    const std::uint8_t* end;
    std::uint32_t opcodes;
    std::int32_t opcodesLeft;
    std::int32_t rowsLeft;
    std::int32_t width;
    std::int32_t count;
    bool broken;                 // the data ran out or made no sense: no more rows
    std::uint16_t transitions[kRunStreamMaxTransitions + 2];
    std::uint32_t row[kRunStreamMaxWidth / 32];
};

// Starts at the first row (its group, skipping the rows before it inside
// the group).  size bounds every read; false for a stream that does not
// fit it or a row outside the mask.
bool runStreamBegin(RunStreamDecoder* d, const std::uint8_t* stream, std::int32_t size, std::int32_t firstRow);
// The next row as words (zero past the last run), or null at the end.
const std::uint32_t* runStreamNext(RunStreamDecoder* d);
// The next row's transitions followed by the width, or null at the end.
const std::uint16_t* runStreamNextRuns(RunStreamDecoder* d, std::int32_t* count);

struct MaskBitmap;

// The rows of a mask as marking reads them, from a first row on: plain
// rows (the mark cache's -1 header word before them), or the rows of the
// run stream the mark cache keeps for some glyphs.  next() answers a row in
// memory order, or null past the last row or at a broken stream.
struct MaskRowReader {
    const std::uint32_t* plain = nullptr;
    std::int32_t words = 0;
    bool stream = false;
    RunStreamDecoder decoder;

    // False when there is nothing to read (an empty mask or a bad stream).
    bool begin(const MaskBitmap* mask, std::int32_t firstRow);
    const std::uint32_t* next();
};

// ---- Masks as run tables ----

struct MaskBitmap;
struct regionRecord;

// Where maskRowsToRunTable reads rows: plain rows, or a run stream.
struct MaskRowSource {
    const std::uint32_t* rows; // plain rows, or null
    std::int32_t words;        // words a plain row
    RunStreamDecoder* decoder; // compressed rows, or null
};

// Fills the table's row data (a pair count and the [start, end) pairs of
// each row, columns counted from xBase) with up to `rows` rows from the
// source, within capacity 16-bit words.  Answers the rows converted, or
// minus the words the first row needs when not even it fits.
std::int32_t maskRowsToRunTable(MaskRowSource* source, std::int32_t width, std::int32_t rows, RunTable* table,
                                std::int32_t capacity, std::int32_t xBase);

// A mask (plain, or as the mark cache keeps it: a header word that is -1
// before plain rows, else the byte size of a run stream that follows it)
// at position + offset as regions of one RunTable each, handed to the
// procedure piece by piece.  A mask reaching beyond 16000 pixels from the
// origin is built at 0, 0 with the position as the region's origin.
// limitcheck only when a single row does not fit the smallest buffer.
using RunRegionProc = void (*)(regionRecord* region, void* argument);
void maskToRunRegions(const MaskBitmap* mask, const std::int32_t position[2], const std::int32_t offset[2],
                      void* argument, RunRegionProc procedure);
