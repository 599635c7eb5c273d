// The VM image: the initial global VM, loaded at start-up instead of built.
//
// File layout (fields of the header, segment headers and relocation table
// big-endian; segment contents in the byte order the configuration's
// byte-order flag names, which must be this machine's):
//   header (36 bytes, the VMSpace layout): magic 64853, flags (bit 29 the
//     colour), allocation pointer (image pointer), 24 bytes not read;
//   segments: a 40-byte header in the VMSegment layout (next at 0, 0 on the
//     last; begin at 8; end at 12; top at 16; save level at 36) and then
//     top - begin bytes of contents;
//   relocation table: count N, then N pairs {location, value};
//   configuration (8 bytes): byte 3 language level, byte 4 byte order (1
//     little-endian, 0 big-endian), byte 5 VM alignment.
// An image pointer holds a segment index (file order) in bits 24-31 and the
// offset from that segment's begin in bits 0-23; 0 is null.  A relocation
// entry replaces the word at its location with its value as an address.
// An image is refused as damaged when a pointer leads into no segment (or
// a relocated word would cross its segment's end) or when its first
// segment is too short for the shared root.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct VMHostMemoryProcs;

constexpr char kVMImageDefaultName[] = "PostScript.VM";
constexpr std::uint8_t kVMImageVersion = 'e';
constexpr std::uint32_t kVMImageHeaderBytes = 36;
constexpr std::uint32_t kVMImageSegmentHeaderBytes = 40;
constexpr std::uint32_t kVMImageConfigBytes = 8;
constexpr std::uint8_t kVMImageLittleEndian = 1;
constexpr std::uint8_t kVMImageBigEndian = 0;

constexpr std::uint32_t kFatalVMImageRelocation = 0x24000711u; // an address in no segment (a writer's)
constexpr std::uint32_t kFatalVMImageTableHeld = 0x24000712u;  // a second relocation table
constexpr std::uint32_t kFatalInternalArray = 0x24000713u;     // internal array of the wrong shape

// This machine's byte-order flag.
std::uint8_t vmImageHostOrder();

// Where the loader reads from: answers the bytes read (fewer at the end or
// on an error).
struct VMImageSource {
    void* data;
    std::uint32_t (*read)(void* data, std::uint8_t* buffer, std::uint32_t count);
};

// Where the loader's messages go (the standard error stream); null: the
// host's stderr.
void vmImageMessageSinkSet(void (*sink)(const char* text));
void vmImageMessage(const char* text);

// Loads the image into a new global space: 1 on success (global allocation
// selected, the shared root set), 0 on failure after the messages.  A null
// source answers 0.
int VMImageLoad(const VMImageSource* source, VMHostMemoryProcs* host);
// The same from a host file.
int VMImageLoadFile(const char* path);

// Image pointer of an address in global VM (for a writer); an address in no
// segment is an impossible state.
std::uint32_t vmImagePointerOf(ArenaOffset address);

// ---- Internal arrays and system names ------------------------------------------------

// The internal arrays of the shared root, by number.
enum InternalArrayNumber : int {
    kInternalErrorNames = 0,       // 26 error names
    kInternalSystemNames = 1,      // the system name table, 47 names
    kInternalGraphics = 2,
    kInternalFonts = 3,
    kInternalContexts = 4,         // 3 entries
    kInternalFilters = 5,
    kInternalArrayCount = 6
};
constexpr std::uint32_t kInternalContextsLength = 3;
// The entries of the contexts package's internal array.
enum ContextsInternalEntry : int {
    kContextsFontDirectoryName = 0,
    kContextsForkStartName = 1,
    kContextsErrorProcedure = 2,
};

// Element n of the internal arrays, which must be an array of exactly that
// length (else an impossible state); answers its elements.
const PSObject* internalArrayGet(int n, std::uint32_t length);

// The texts of the system name table (internal array 1), by entry.
extern const char* const SystemNameTexts[47];
