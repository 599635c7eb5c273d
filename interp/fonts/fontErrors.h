// Impossible-state report ids of the font machinery.
#pragma once

#include <cstdint>

// Gives each impossible condition in the font code its own 32-bit number, so that a fatal report
// can be told apart from the others. The values share the prefix 0x24007 and leave gaps between
// groups; a new id needs an unused value, since the compiler accepts duplicates.
constexpr std::uint32_t kFatalCacheNotSetUp = 0x24007001u;
constexpr std::uint32_t kFatalCacheBucketFull = 0x24007002u;
constexpr std::uint32_t kFatalCacheMove = 0x24007003u;
constexpr std::uint32_t kFatalFontRecordMissing = 0x24007010u;
constexpr std::uint32_t kFatalFontVMHookCode = 0x24007011u;
constexpr std::uint32_t kFatalGlyphNameNotdef = 0x24007020u;
constexpr std::uint32_t kFatalGlyphReleaseRefused = 0x24007021u;
constexpr std::uint32_t kFatalWorkBuffersBusy = 0x24007030u;
constexpr std::uint32_t kFatalScratchBuffer = 0x24007031u;
constexpr std::uint32_t kFatalInstanceInUse = 0x24007032u;
constexpr std::uint32_t kFatalNoFontTypeOne = 0x24007033u;
constexpr std::uint32_t kFatalScalerCode = 0x24007040u;
constexpr std::uint32_t kFatalEncodingRefused = 0x24007050u;
constexpr std::uint32_t kFatalShowMissing = 0x24007070u;     // glyph production outside a show
