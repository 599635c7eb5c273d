// Transfer, black generation and undercolour removal.
//
// The graphics state holds two TransferRecords: the transfer set (what the
// operators set; null while every procedure is empty) and the effective
// record (the set combined with the halftone's transfer functions), which
// carries the sampled tables marking uses.  Tables are a cache: a list keeps
// records in the order of their last preparation, and when table memory
// runs out the tables of the oldest record not in use are discarded and
// sampled again when that record is next installed.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct SampledTransfer;

struct TransferExtra {
    PSObject proc;
    std::uint32_t colorantId;
};

constexpr std::uint32_t kTransferInUse = 0x8000;
constexpr std::uint32_t kTransferExtraMask = 0x3FFF;

struct TransferRecord {
    std::uint32_t flags;          // in use; number of extra-colorant procedures
    std::uint32_t refCount;
    SampledTransfer* tables;
    PSObject first;               // transfer of the first halftone component
    PSObject gray;
    PSObject red, green, blue;
    PSObject ucr;
    PSObject bg;
    TransferExtra* extras;
    TransferRecord* preparedNext;
};

inline TransferRecord* transferAt(ArenaOffset off) { return arenaAt<TransferRecord>(off); }

// The shared empty procedure.
const PSObject& transferEmptyProc();

TransferRecord* transferRecordNew();
void transferRecordRetain(TransferRecord* record);
void transferRecordRelease(TransferRecord* record);
int transferRecordsEqual(const TransferRecord* a, const TransferRecord* b);
void transferSetReplace(const PSObject& red, const PSObject& green, const PSObject& blue, const PSObject& gray,
                        const PSObject& ucr, const PSObject& bg);
void transferSetInstall(TransferRecord* set);
void transferTablesPrepare(TransferRecord* record);
void transferTablesDiscard(TransferRecord* record);
int transferTablesReclaimOne();
void transferModuleInit(int stage);

// The sampled value of one procedure result (y) in each table's form.
std::uint8_t transferSampleDirect(float y);
std::int16_t transferSampleSigned(float y);
std::uint8_t transferSampleInverted(float y);

void settransferOp();
void currenttransferOp();
void setcolortransferOp();
void currentcolortransferOp();
void setblackgenerationOp();
void currentblackgenerationOp();
void setundercolorremovalOp();
void currentundercolorremovalOp();
void sethalftonephaseOp();
void currenthalftonephaseOp();
