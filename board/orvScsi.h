// The board's glue of the SCSI controller: creating it at start-up, moving
// data phases by DMA channel 2 through a 32-byte-aligned bounce buffer or
// straight into the caller's buffer, the driver's statistics and the
// self-tests.
#pragma once

#include <cstdint>

#include "board/ncr5390Lib.h"

// What the interrupt handler and the DMA routines share.
struct OrvScsiGlue {
    SemId dmaSyncSem = 0;
    SemId resetSyncSem = 0;
    std::uint32_t bounce = 0;          // program address of the bounce buffer
    unsigned char* bounceHost = nullptr;
    bool dmaInProgress = false;        // the handler's wake-up goes to dmaSyncSem
    int dmaStatus = 0;                 // 0 complete, 1 short, 2 error
    int scsiTargetModeBusy = 0;        // target mode is not used on this board
    int scsiTargetModeEnabled = 0;
    int consecutiveResets = 0;
    int resetWaiters = 0;
    // statistics
    long transactions = 0;
    long transfers = 0;
    long unalignedTransfers = 0;
    std::uint64_t bounceBytes = 0;
    std::uint64_t directBytes = 0;
    long headRealigns = 0;
    long tailRealigns = 0;
    long alignedPieces = 0;
    std::uint64_t alignedBytes = 0;
    std::uint32_t driverTicks = 0;
    std::uint32_t dmaTicks = 0;
    long interrupts = 0;
    long errors = 0;
};
extern OrvScsiGlue orvScsiGlue;

constexpr std::uint32_t kBounceSize = 0x10000;
constexpr int kMaxDmaOut = 1536;

// Creates and initialises the board's controller (bus id 7, the default
// selection time-out), connects vector 100; the controller, or none.
Ncr5390Ctrl* sysScsiInit();
// Forgets the controller and the glue's state (tests; a fresh start).
void sysScsiReset();

int orvScsiDmaBytesIn(ScsiCtrl* ctrl, unsigned char* buffer, int n, int timeout);
int orvScsiDmaBytesOut(ScsiCtrl* ctrl, const unsigned char* buffer, int n, int timeout);
int orvScsiInitDMARecv(std::uint32_t address, int n);
int orvScsiInitDMASend(std::uint32_t address, int n);

// One raw command on the device: data (length bytes) goes to the device
// when toDevice is set.
int orvScsiCommand(ScsiPhysDev* dev, const std::uint8_t* cdb, int cdbLength, unsigned char* data, int length,
                   bool toDevice);
extern int orvScsiTrace;
// A device by vendor and/or product name (null matches any); the bus is
// configured again when none matches.
ScsiPhysDev* orvScsiGetDevice(const char* vendor, const char* product);
ScsiPhysDev* orvScsiFindDevice(const char* vendor, const char* product);
// The device at bus id and LUN, created when not yet known; none when no
// device answers.
ScsiPhysDev* orvScsiGetDevByID(int busId, int lun);

void scsiStat();
void scsiStatReset();
int orvScsiTest(int busId, int count);
int testScsi(int busId, int count);
void enableScsiInterrupt();
void disableScsiInterrupt();
