// Sampled transfer tables: what marking uses of the transfer, black
// generation and undercolour removal procedures, 256 entries each.
#pragma once

#include <cstdint>

struct SampledTransferExtra {
    std::uint32_t colorantId;
    std::uint8_t table[256];
};

struct SampledTransfer {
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
void sampledTransferDiscard(SampledTransfer* tables);
