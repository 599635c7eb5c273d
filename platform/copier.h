// The simulated video board 0 and the copier behind it.
//
// The board (0xB4800000): the one-byte mailbox with its toggles, the video
// command registers, the FPGA configuration port, the decompression FPGA
// and the interrupt line (IP4, vector 107).  Its DMA channel takes the
// registers source (0xB000000C), count in 16-byte units (0xB0000014),
// status (0xB0000044, bit 0 done) and control (0xB000004C: the board's
// word 0xB0000004 is its memory controller here).  A transfer ends at once.
//
// The machine controller answers the engine command protocol through the
// mailbox: odd-parity command bytes, register pages F1 and F4, the 24-bit
// page counter, print start, the per-sheet flags of register F4/0x0D, stop,
// sleep, slow mode and the cassettes.  Tests inject paper out, jams, toner
// low, calls, warm-up, parity errors and silence.
//
// Each separation the FPGA receives is expanded by the copier's own reader
// of the compressed page stream; the header's colour code names the pixel's
// byte (0 cyan .. 3 black; 4: an 8-bit page, black).  The copier does this
// beside the board, on a host thread of its own, and reports the end of the
// separation on the interrupt line once it is done (device work to the
// kernel: no time passes for it on the virtual clock).  A sheet is complete
// after one separation in black mode, four in CMYK mode, and is written to
// the output folder as job<J>-page<P>.pam (8-bit CMYK, the bytes received;
// "-copy<k>" from the second copy on) and an RGB preview .png.  Job numbers
// start again with each run, so a run that finds pages in the folder puts
// "run<N>-" in front of its own names and never replaces an earlier page.
// The files are written while the board goes on, as a copier prints one
// sheet while the controller sends the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint32_t kVideoBoard0 = 0xB4800000u;
constexpr std::uint32_t kVideoIntLine = 0x1000; // IP4: vector 107

// The video DMA channel's registers and control bits.
constexpr std::uint32_t kVidDmaSource = 0xB000000Cu;
constexpr std::uint32_t kVidDmaCount = 0xB0000014u;
constexpr std::uint32_t kVidDmaStatus = 0xB0000044u;
constexpr std::uint32_t kVidDmaControl = 0xB000004Cu;
constexpr std::uint32_t kVidDmaEnable = 0x20;
constexpr std::uint32_t kVidDma8Bit = 0x08;
constexpr std::uint32_t kVidDmaTransfer = 0x10;
constexpr std::uint32_t kVidDmaFifoReset = 0x1000000;

// Joins the board and its DMA registers to the register layer (again after
// a board reset is harmless) and puts the copier in its power-on state.
void copierInstall();
void copierReset();

// Host buffers the DMA channel can reach: a bus address for length bytes,
// until unmapped.  0 when every window is taken.
std::uint32_t copierBusMap(const void* buffer, std::uint32_t length);
void copierBusUnmap(std::uint32_t busAddress);

// ---- Output ---------------------------------------------------------------

// The folder the pages go to (default "build/out"); the page files an
// earlier run began there and never finished are removed.
void copierSetOutDir(const std::string& dir);
const std::string& copierOutDir();
// The video task names the page whose separations come next.
void copierSetPage(int job, int page);
// Paths of the .pam files written since the reset, in order, once every
// separation received so far is imaged and every sheet finished is written.
std::vector<std::string> copierPagesWritten();
// Waits until every separation received so far is imaged and the files of
// every sheet finished are written (both go on while the board does).
// Never from an interrupt routine: the imaging ends in one.
void copierFlush();
// Tests: finished sheets wait to be written until this is turned off.
void copierHoldWriting(bool on);
// The sheets finished since the program started, counted when the board
// has the sheet's last separation, before its end is reported on the
// interrupt line: a page the board reports printed is among them, its files
// written or not.
std::uint64_t copierSheetsFinished();
// The sheets finished whose files are written (or given up as lost).
std::uint64_t copierSheetsWritten();
// The sheets of a job's page (the job and page the board named for its
// separations) finished and out (its page file there under its name, or
// given up as lost), counted since the program started, a job number used
// again adding to both: those finished and not out still come out.  The
// two are read at one moment: a page file gets its name as it is counted.
struct CopierSheets {
    std::uint64_t finished = 0, out = 0;
};
CopierSheets copierSheetsOf(int job, int page);
// Waits until the files of the first `sheets` sheets finished are written
// (or given up as lost, as the console says), so that whoever reports a
// page or a job done reports files that are whole.  A task waits on the
// host meanwhile and other tasks run; on the virtual clock the writing
// takes no time, unless a test holds it (copierHoldWriting).  Never from an
// interrupt routine.
void copierAwaitSheetsWritten(std::uint64_t sheets);
// Tests: waits, keeping the processor (the board stands meanwhile), until
// the files of every sheet finished are written; false when `guard` passes
// first (a guard against a hang only).
bool copierAwaitFinishedSheetsWritten(std::chrono::milliseconds guard);

// ---- The machine controller's state and faults ------------------------------

void copierSetPaperLoaded(int tray, bool loaded); // 1, 2 cassettes, 3 manual feeder
void copierSetPaperSize(int tray, int sizeCode);  // 6-bit size code (4 letter, 1 A4)
void copierSetCassette2Installed(bool on);
void copierSetJam(int flag);        // F1/0x07 flag (0x40 .. 0x02); 0 none
void copierSetTonerLow(int flag);   // F1/0x10 flag (0x40 .. 0x08); 0 none
void copierSetCall(int flag);       // F1/0x15 flag (0x40 .. 0x08); 0 none
void copierSetWarmingUp(bool on);
void copierSetPowerReply(std::uint8_t reply); // the answer to 0xFA (0x00 power on)
void copierSetSilent(bool on);      // takes no byte and answers nothing
// Takes and acts on every byte but holds its answers back, in order, until
// turned off: a controller that answers late.
void copierHoldReplies(bool on);
void copierSetTakeLimit(int bytes); // takes that many more bytes, then none (-1: no limit)
// The next command replies are these bytes instead of the real answers.
void copierInjectReplies(const std::vector<std::uint8_t>& replies);
void copierSetCounter(std::uint32_t value);
// A sheet at the pre-register position, as a run the board stopped
// watching before its last sheet was out leaves it.
void copierPutSheetInPath();
std::uint32_t copierCounter();
void copierSetRegister(int page, int reg, std::uint8_t dataBits); // page 0xF1 or 0xF4

// ---- What the copier saw ----------------------------------------------------

std::vector<std::uint8_t> copierReceived(); // every byte taken, in order
void copierClearReceived();
bool copierAsleep();
bool copierSlowMode();
int copierColourMode();   // 0x1E CMYK, 0x02 black only, 0 not set
bool copierPrinting();
int copierStops();        // 0xF5 messages
long copierSeparations(); // separations expanded
std::uint8_t copierMemory(int addr);
std::string copierFpgaBits(); // the configuration bits written since the last start, '0' and '1'

// ---- Service port ---------------------------------------------------------
//
// The engine's side of the service link: a nibble protocol of one-byte
// commands, each answered at once by one byte, over 4096 bytes of engine
// memory.  An address A and a value V come as 0x10+A[0..3], a continuation
// 0x80+echo+A[4..7], 0x20+A[8..11], a continuation 0x8F+echo; then 0x30 and
// a continuation 0x80+echo read (answers: the value's low nibble, then its
// high nibble), or 0x40+V[0..3] and a continuation 0x80+echo+V[4..7] write.
// Bits 6-7 of every answer are a token that the next continuation echoes
// in its bits 4-5; a continuation with a wrong echo, or out of turn, ends
// the exchange and changes nothing.  0x00 is answered 0x00, 0xFF 0xFF.

// Memory zero, tokens changing, answering, no bytes recorded.
void copierServiceReset();
void copierServiceSetMemory(int address, std::uint8_t value);
std::uint8_t copierServiceMemory(int address);
// false: every token is 0 (answers with bits 6-7 clear).
void copierServiceSetChangingTokens(bool on);
void copierServiceSetSilent(bool on); // takes bytes and answers none
// One byte from the link: the answer, or -1 for none.
int copierServiceByte(std::uint8_t byte);
std::vector<std::uint8_t> copierServiceReceived(); // every byte, in order

} // namespace sim
