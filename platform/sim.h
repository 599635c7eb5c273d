// The simulated chips of the board and the register layer that joins them to
// the drivers (board/).  Drivers reach a chip only through regRead/regWrite at
// the board's uncached addresses; memory through memPhys's two views.
//
// The processor: cause register (lines IP0..IP7 as bits 8..15), status
// register (interrupt mask bits 8..15, interrupt enable bit 0), a cycle
// counter and a compare register.  The counter runs at the simulated rate
// (50 MHz unless set) of host time once cpuStartHostClock ran; in tests it
// moves only by cpuAdvance/cpuRun and by a small cost per register access.
// A counter reaching the compare value raises IP7 until compare is written.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// ---- Board reset ----------------------------------------------------------

// Puts every chip into its power-on state (memory contents, registers,
// counter); keeps the installed memory modules, the chips' host files and
// the simulated processor rate.
void boardReset();

// ---- Register layer -------------------------------------------------------

std::uint32_t regRead(std::uint32_t address);
void regWrite(std::uint32_t address, std::uint32_t value);

// A chip simulated in a file of its own joins the layer here: accesses in
// [base, base + size) go to its routines, outside the board's lock (the chip
// keeps its own and may raise interrupt lines); boardReset calls its reset.
// A second window at the same base replaces the first.
struct RegWindow {
    std::function<std::uint32_t(std::uint32_t address)> read;
    std::function<void(std::uint32_t address, std::uint32_t value)> write;
    std::function<void()> reset;
};
void regMapWindow(std::uint32_t base, std::uint32_t size, RegWindow window);

// ---- Processor ------------------------------------------------------------

constexpr std::uint32_t kCauseIP7 = 0x8000;

std::uint32_t cpuCause();
void cpuSetCause(std::uint32_t value); // software interrupt bits 0x100, 0x200 only
void cpuRaise(std::uint32_t lineBits); // external lines IP2..IP6 (level-triggered)
void cpuLower(std::uint32_t lineBits);
std::uint32_t cpuStatus();
void cpuSetStatus(std::uint32_t value);
std::uint32_t cpuCount();
void cpuSetCount(std::uint32_t value);
std::uint32_t cpuCompare();
void cpuSetCompare(std::uint32_t value); // clears the timer interrupt
int cpuRate();                           // counts per second of the counter
void cpuSetRate(int countsPerSecond);

// The interrupt entry the board installs: serves one interrupt, false when
// nothing could be served (no line pending, or a stray line).
using InterruptEntry = std::function<bool()>;
void cpuSetEntry(InterruptEntry entry);
// Runs the entry (as an interrupt, through the kernel) while lines are
// pending, unmasked and served.
void cpuPoll();
// Moves the counter by n counts at once, then serves what is pending.
void cpuAdvance(std::uint32_t counts);
// Moves the counter by n counts, stopping at every compare match to serve it.
void cpuRun(std::uint64_t counts);
// The counter follows host time from now on, served by a host thread.
void cpuStartHostClock();
void cpuStopHostClock();
// While the board's tasks have nothing to do, the clock thread rests rather
// than serving timer interrupts: it asks the hook (outside the board's lock)
// how long the board may rest, 0 not at all, nanoseconds::max() until woken,
// and sleeps until then, until cpuWake, until an interrupt line or register
// it reckons from changes, or (see cpuRestWakesOnKeys) until the terminal on
// the UART's far side has a byte.  The time rested is the board's time: the counter has run on.
void cpuSetRestHook(std::function<std::chrono::nanoseconds()> hook);
// Ends a rest (any thread, under any lock).
void cpuWake();
// Whether a byte from the terminal on the UART's far side ends a rest: only
// while the board polls the port, else the byte would end every rest.
void cpuRestWakesOnKeys(bool on);
// For tests: as if the host had not run the board for this span, the next
// look at the host clock sees it passed (the process not scheduled, say).
void cpuHostAway(std::chrono::nanoseconds span);

// ---- Memory ---------------------------------------------------------------

// The modules in the two banks, in MB (0, 8, 16, 32 or 128); the sizing
// driver finds them by probing.
void memSetModules(int bank0MB, int bank1MB);
// Host pointer of a program address in the cached (0xc0000000 + physical)
// or uncached (0xe0000000 + physical) view, valid for `length` bytes; null
// outside the installed memory.
unsigned char* memPhys(std::uint32_t address, std::uint32_t length = 1);
constexpr std::uint32_t kCached = 0xc0000000u;
constexpr std::uint32_t kUncached = 0xe0000000u;

// ---- Board control registers ----------------------------------------------

// What control register 0 reads as (interrupt status and switches).
void ctrl0SetInputs(std::uint32_t value);
// A chip's pending line in control register 0: the bits of mask set or
// cleared, the others kept.
void ctrl0SetInputBits(std::uint32_t mask, bool on);
std::uint32_t ctrl0Written();
std::uint32_t ctrl1Written();
std::uint32_t memCtrl();
// Writes to the Ethernet controller's register since reset, and the last
// value written (platform/etherChip.h).
long lanControlWrites(std::uint8_t* last = nullptr);

// ---- Real-time clock ------------------------------------------------------

// The host file of the clock's 50 memory bytes and its offset from host time.
void rtcSetFile(const std::string& hostPath);
const std::string& rtcFile();
void rtcSetPeriodicBroken(bool broken); // the periodic flag never rises
void rtcSetValid(bool valid);           // register D bit 7 (battery)

// ---- EEPROM ---------------------------------------------------------------

void eepromChipSetFile(const std::string& hostPath);
const std::string& eepromChipFile();
void eepromChipSetProtected(bool on);   // software data protection
void eepromChipSetStuck(bool stuck);    // a protected write never completes
long eepromChipByteWrites();            // bytes programmed since reset
long eepromChipPagePrograms();          // protected page writes since reset

// ---- DMA ------------------------------------------------------------------

// A device delivers n bytes on channel c: whole 8-byte units go to memory
// at the channel's address, the rest stays gathered in the controller.
void dmaDeliver(int channel, const unsigned char* bytes, int n);
// A device takes up to n bytes from memory on channel c, from the channel's
// address on, which moves past them; the count taken (0 while the channel
// is disabled, fewer at the end of the installed memory).
int dmaTake(int channel, unsigned char* bytes, int n);
// The program address (uncached view) of a host pointer into the board's
// memory when [p, p + length) lies inside it, else 0: only such buffers
// can a DMA channel reach.
std::uint32_t memAddressOf(const void* p, std::uint32_t length);
// The driver's length of the transfer it just started on channel c; the
// bytes left of it (all ones when the channel was not told).
void dmaSetLength(int channel, std::uint32_t length);
std::uint32_t dmaRoom(int channel);
bool dmaAlignmentSetUpRan();
// Channel 3 (the parallel port) also has a transfer count register
// (0xb000005c, the bytes still to move) and a completion flag that a write
// of 1 to 0xb0000064 acknowledges.  A device delivers on it through
// dma3Deliver: at most the count, which goes down by what it took; the
// delivery that brings it to 0 completes the transfer.  The bytes taken
// (0 while the channel is disabled or the count is 0).
int dma3Deliver(const unsigned char* bytes, int n);
bool dma3Completed();
// Called (outside the board's lock) after each write to the count or the
// acknowledge, so the device on the channel can look again.
void dma3SetWriteHook(std::function<void()> hook);
// What 0xb0000064 reads as: the DMA controller's timing word, whose bits
// 12..21 count the cycles since the last refresh (tests set it).
void dmaSetTimingWord(std::uint32_t value);

// ---- Serial UART ------------------------------------------------------------

// The far side of the UART: host descriptors (the terminal, a pipe in tests),
// -1 for none.  Reads are polled without waiting.
void uartSetFarSide(int readFd, int writeFd);
// A device on the far side instead (null: none): each byte sent goes to it
// and its answer (0 to 255; -1 for none) arrives at once.
void uartSetFarDevice(std::function<int(std::uint8_t)> device);
std::uint16_t uartDivisor();
std::uint8_t uartLineControl();

} // namespace sim
