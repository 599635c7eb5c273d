// CMap code maps: the range trees a CMap's ranges are collected in while it
// is compiled, the compiled code map (an array of strings of sorted 12-byte
// entries kept in the CMap dictionary under DecodeMap) and the decoder that
// takes the next code of a string through it.
//
// Codes are kept left-justified in 32 bits: an n-byte code c is
// c << (32 - 8n); a range's high code also has every bit below its n bytes
// set, so ranges of one to four bytes share one sorted order.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct CodeRangeNode {
    CodeRangeNode* next;
    std::uint32_t low;    // left-justified
    std::uint32_t high;   // left-justified, with fill
    std::uint32_t value;  // the mapping of the low code
    std::uint8_t count;   // high - low in codes
    std::uint8_t font;    // descendant font index
    std::uint8_t flags;   // bits 7-5 byte count, 4-2 destination length, 1-0 kind
    std::uint8_t runMark; // bit 7: the last node of a run followed by another in its list
};

// Kinds of a range (the flags' two low bits) and of a decoding.
constexpr std::uint8_t kCodeByteCode = 0;  // a new code for a base font
constexpr std::uint8_t kCodeCID = 1;       // a CID or a glyph-name id
constexpr std::uint8_t kCodeNone = 2;      // a codespace range, or no mapping

inline std::uint8_t codeFlags(std::uint32_t bytes, std::uint32_t destination, std::uint8_t kind)
{
    return std::uint8_t((bytes << 5) | (destination << 2) | kind);
}
inline std::uint32_t codeFlagBytes(std::uint8_t flags) { return flags >> 5; }
inline std::uint32_t codeFlagDestination(std::uint8_t flags) { return (flags >> 2) & 7; }
inline std::uint8_t codeFlagKind(std::uint8_t flags) { return flags & 3; }
// The bits below an n-byte code (n = 1..4).
inline std::uint32_t codeFill(std::uint32_t bytes) { return bytes >= 4 ? 0 : 0xFFFFFFFFu >> (8 * bytes); }

using CodeNodeAllocate = CodeRangeNode* (*)();
using CodeNodeFree = void (*)(CodeRangeNode* node);

// Nodes in definition order, kept as sorted runs that alternate between the
// two lists.
struct CodeRangeTree {
    CodeRangeNode* heads[2]; // list heads (nodes of their own)
    CodeRangeNode* tail;     // the last node inserted
    CodeRangeNode* runEnd;   // the end of the previous run
    std::int32_t count;      // nodes - 1 (-1: empty)
    int tailList;            // the list the tail is in
    CodeNodeAllocate allocate;
    CodeNodeFree free;
};

// A map's tables, in the order the compiled map keeps them.
enum CodeMapTable { kCodeMapMapping = 0, kCodeMapNotdef = 1, kCodeMapCodespace = 2 };

struct CodeMapResult {
    std::uint32_t code;        // right-justified
    std::uint32_t bytes;       // bytes that form the code
    std::uint32_t font;        // descendant font index
    std::uint32_t value;       // the CID, glyph-name id or new code
    std::uint32_t kind;        // kCodeByteCode, kCodeCID or kCodeNone
    std::uint32_t destination; // bytes of a new code
};

constexpr std::uint32_t kCodeMapStringLimit = 16000;
constexpr std::uint32_t kCodeMapEntriesPerString = 1331;
constexpr std::uint32_t kCodeMapHeaderBytes = 32;

// Answers false when no list head could be had.
bool rangeTreeInit(CodeRangeTree* tree, CodeNodeAllocate allocate, CodeNodeFree free);
// Appends the node (its run mark cleared); answers the node that ended the
// previous run, or none.
CodeRangeNode* rangeTreeInsert(CodeRangeTree* tree, CodeRangeNode* node);
// Frees every node (the list heads too) and empties the tree.
void rangeTreeClear(CodeRangeTree* tree);
// Sorts the tree into one disjoint run in its first list, later
// definitions overriding earlier ones; answers 2 when a node could not be had.
int rangeTreeNormalize(CodeRangeTree* tree, bool notdef);

// Makes the array of n elements (and defines it); answers false without memory.
using CodeMapArrayProc = bool (*)(void* data, std::uint32_t n);
// Makes a string of size bytes at index of that array; answers its bytes, or
// none without memory.
using CodeMapStringProc = std::uint8_t* (*)(void* data, std::uint32_t size, std::uint32_t index);

// Writes the three trees (mapping, notdef, codespace) as a compiled code
// map; answers 0, or 2 when memory ran out.  The trees' nodes are used up.
int codeMapCompile(std::uint32_t limit, CodeRangeTree* trees, CodeMapArrayProc array, CodeMapStringProc string,
                   void* data);
// Whether the object is a compiled code map every read of the decoder and
// of codeMapLoad stays inside of, with tables in order.
bool codeMapCheck(const PSObject& map);
// Reads a checked map's entries back into the three trees; answers 2 when no
// node could be had.
int codeMapLoad(const PSObject& map, CodeRangeTree* trees);
// The next code of a string: its first byte, then count following bytes.
// Answers 0, or -1 when the map is not a compiled code map (the decoder
// reads only inside its strings).
int cmapCodeDecode(const PSObject& map, std::uint8_t first, const std::uint8_t* following, std::uint32_t count,
                   bool notdefOnly, CodeMapResult* result);
