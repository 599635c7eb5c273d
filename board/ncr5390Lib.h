// The driver of the board's 53C90-family SCSI controller: the controller
// record, its initialisation, selecting a target, programmed transfers
// through the FIFO, bus phases, the interrupt handler and bus resets.  The
// data phases go through the board glue's DMA routines (board/orvScsi.h).
#pragma once

#include <cstdint>

#include "board/scsiLib.h"

struct Ncr5390Ctrl : ScsiCtrl {
    std::uint32_t reg[12] = {};       // register addresses
    int maxBytesPerXfer = 0xFFE0;
    int clkPeriod = 0;                // nanoseconds
    int clkCvtFactor = 0;
    unsigned selTimeOutVal = 0;
    // the last interrupt, latched by the handler for the waiting task
    std::uint8_t latchedStat = 0;
    std::uint8_t latchedStep = 0;
    std::uint8_t latchedIntr = 0;
    ScsiPhysDev* selecting = nullptr; // the device being selected
};

// Controller commands (0x80 added: with DMA).
constexpr std::uint8_t kAscNop = 0x00, kAscFlush = 0x01, kAscResetChip = 0x02, kAscResetBus = 0x03,
                       kAscXferInfo = 0x10, kAscMsgAccepted = 0x12, kAscSetAtn = 0x13, kAscSelect = 0x41,
                       kAscSelectAtn = 0x42, kAscSelectAtnStop = 0x43, kAscEnableSel = 0x44, kAscDma = 0x80;

// Creates the controller record of the chip at base (registers stride x 8
// bytes apart) with the clock period in nanoseconds and the DMA routines.
Ncr5390Ctrl* ncr5390CtrlCreate(std::uint32_t base, int regStride, int clkPeriod,
                               int (*dmaBytesIn)(ScsiCtrl*, unsigned char*, int, int),
                               int (*dmaBytesOut)(ScsiCtrl*, const unsigned char*, int, int));
// Bus id 0 to 7, selection time-out in microseconds (0: 250000), priority
// -1 to 255; -1 for bad values.
int ncr5390CtrlInit(Ncr5390Ctrl* ctrl, int busId, unsigned selTimeOut, int scsiPriority);

int ascScsiBusReset(ScsiCtrl* ctrl);
int ascDevSelect(ScsiCtrl* ctrl, ScsiPhysDev* dev, ScsiTransaction* x);
int ascProgBytesIn(ScsiCtrl* ctrl, unsigned char* buffer, int n);
int ascProgBytesOut(ScsiCtrl* ctrl, const unsigned char* buffer, int n);
int ascBusPhaseGet(ScsiCtrl* ctrl, int* phase);
int ascMsgInAck(ScsiCtrl* ctrl);
int ascSelTimeOutCvt(ScsiCtrl* ctrl, unsigned microseconds, unsigned* value);
// The clock conversion factor of a clock period in nanoseconds.
int ascClockFactor(int clkPeriod);
// The interrupt handler (vector 100).
void ascIntr(Ncr5390Ctrl* ctrl);
void ascShow(Ncr5390Ctrl* ctrl);
std::uint8_t ascRegRead(Ncr5390Ctrl* ctrl, int n);
void ascRegWrite(Ncr5390Ctrl* ctrl, int n, std::uint8_t value);
