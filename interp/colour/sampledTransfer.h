// Sampled transfer tables: what marking uses of the transfer, black
// generation and undercolour removal procedures, 256 entries each.
//
// Display lists keep the tables of the marks they recorded until the band
// is rendered, so a record counts their uses: 0 means held only by its
// transfer record; -k means the transfer record has let go while k uses
// remain.  All counting runs under the interpreter monitor.
#pragma once

#include <cstdint>

struct SampledTransferExtra {
    std::uint32_t colorantId;
    std::uint8_t table[256];
};

struct SampledTransfer {
    std::int32_t count;
    std::uint8_t* first;
    std::uint8_t* gray;
    std::uint8_t* red;
    std::uint8_t* green;
    std::uint8_t* blue;
    std::int16_t* ucr;           // -255 .. 255
    std::uint8_t* bg;
    std::uint32_t extraCount;
    SampledTransferExtra* extras;
};

// Which tables to make.
constexpr std::uint32_t kSampledFirst = 0x01;
constexpr std::uint32_t kSampledGray = 0x02;
constexpr std::uint32_t kSampledRed = 0x04;
constexpr std::uint32_t kSampledGreen = 0x08;
constexpr std::uint32_t kSampledBlue = 0x10;
constexpr std::uint32_t kSampledUcr = 0x20;
constexpr std::uint32_t kSampledBg = 0x40;

// Tables for the flagged procedures and the extra colorants, in one block;
// null when memory runs out.
SampledTransfer* sampledTransferCreate(std::uint32_t which, std::uint32_t extraCount);
// The transfer record lets go: freed at once without uses, else when the
// last use is released.
void sampledTransferDiscard(SampledTransfer* tables);
void sampledTransferRetain(SampledTransfer* tables);
void sampledTransferRelease(SampledTransfer* tables);
// The procedure called (with the record and the argument) before a record
// is freed.
void sampledTransferFreeHookSet(void (*hook)(SampledTransfer* tables, void* argument), void* argument);
void sampledTransferFree(SampledTransfer* tables);
