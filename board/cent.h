// The vzt5's parallel port: a receive-only IEEE 1284 peripheral on the
// board's interface chip.  It takes data in compatibility and ECP mode,
// answers the negotiation (ECP, nibble and byte requests; anything else is
// refused) and the ECP termination.  A spooler task reads the character
// device "/cent" in blocks of up to 4096 bytes (DMA channel 3, partial
// blocks flushed after 2 seconds), cuts the stream into jobs (0x04, the
// universal exit sequence or a time-out) and writes each job to
// "/scsi0/centSpoolFile", from where the print server's listener reads it.
#pragma once

#include <cstdint>

#include "board/centPort.h"
#include "board/tbcp.h"

// ---- The listener's calls ------------------------------------------------------------

// 0, or -1 when the port cannot be set up.
int centInitServer(int timeoutSeconds, int ignoreEof);
int centCheckNextJob();
int centRead(char* buffer, int* size, int* eof);
int centClose();
void waitForCentFinish();
int centOnline();
int centOffline();
void centErrorRaise();
void centErrorClear();
int centInitialized();

const CentPort& centPortFirstImage();

// The green LED's flashing while the spooler takes a job (the start-up
// installs the panel's; none until then).
void centSetDataLed(void (*led)(int on));

// ---- The port ----------------------------------------------------------------------

int centInit();
void centMode(int kind, int devMode);
int centDrv();
int centDev();
void setEntTimeoutVal(int ticks);

// The chip's registers (the low byte of each word).
std::uint8_t VessikDCRAnd(std::uint8_t mask);
std::uint8_t VessikDCROr(std::uint8_t bits);
void VessikDCRSet(std::uint8_t value);
std::uint8_t VessikDSROr(std::uint8_t bits);
std::uint8_t VessikIERAnd(std::uint8_t mask);
std::uint8_t VessikIEROr(std::uint8_t bits);
std::uint8_t VessikISRAnd(std::uint8_t mask);
std::uint8_t VessikISROr(std::uint8_t bits);
std::uint8_t VessikPCRAnd(std::uint8_t mask);
std::uint8_t VessikPCROr(std::uint8_t bits);
int VessikRCRGet();
std::uint8_t VessikRDRGet();
std::uint8_t VessikSCRGet();
std::uint8_t VessikCVRGet();
void RFIFOThreshold(std::uint8_t value);
void SFIFOThreshold(std::uint8_t value);

// The index of the first 0x04 in data[0, count), or -1.
int ctrlDIndx(const std::uint8_t* data, int count);

// The spooler's block filter: with end-of-file handling on, the transfer
// filter from start, 0x04 bytes before a job's first byte skipped; the index
// after the job's end, or -1.  Its output goes to write.
struct CentFilter {
    TransferInfo info;
    bool processEof = true;
    bool atJobStart = true; // no byte of the job written yet
};
int centFilterBlock(CentFilter& f, const std::uint8_t* data, int length, int start,
                    void (*write)(void* context, const std::uint8_t* bytes, int n), void* context);

// A job that ended by time-out: the bytes the filter kept back are written
// and the filter starts the next job afresh.
void centFilterJobTimedOut(CentFilter& f, void (*write)(void* context, const std::uint8_t* bytes, int n),
                           void* context);

// Settings and state (tests and the console).
extern int ecpEventTimeoutVal; // seconds; 0: no event timer
extern int ecpSaveFile;
extern int centDebug;
extern int centDmaDebug;
struct CentPortState {
    int ieeeMode;     // 1 compatibility, 99 negotiating, 2 nibble, 3 byte, 4 ECP
    int currentEvent; // -1 in compatibility mode
    bool enable1284;
    long dmaTotal;
};
CentPortState centPortState();

// Forgets the port (tests, after a fresh kernel and I/O system).
void centReset();
