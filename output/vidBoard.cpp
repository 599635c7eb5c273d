/*
 * Drives a video board through its registers: exchanges bytes with a machine controller, loads an
 * FPGA and sends page separations out by DMA. q415BoardInit comes first; it loads the FPGA,
 * connects the interrupt, starts the mailbox and makes the semaphores. vidPrintSep fills gl and
 * starts the first transfer; from then on vidIntHandler carries the job, starting the next
 * compressed piece or having vidDataIntHandler send the next line, until sepFinished calls the
 * done function. Mailbox bytes come in through the same interrupt and wait in a queue for
 * vidMcRead and vidMcReadTimed. Tasks and the interrupt share gl and mb, so the order of steps
 * matters.
 */
#include "output/vidBoard.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/copier.h"
#include "platform/ios.h"
#include "platform/sim.h"

SemId sepSem = 0, runSem = 0, mcSem = 0, q415NodeSem = 0;

namespace {

// Video board registers (offsets from the board's base).
constexpr std::uint32_t kMbData = 0x004;
constexpr std::uint32_t kMbState = 0x00C;
constexpr std::uint32_t kCmdSelect = 0x014;
constexpr std::uint32_t kCmdData = 0x094;
constexpr std::uint32_t kFpgaStart = 0x01C;
constexpr std::uint32_t kFpgaData = 0x024;
constexpr std::uint32_t kMcResetOn = 0x02C;
constexpr std::uint32_t kMcResetOff = 0x034;
constexpr std::uint32_t kToggles = 0x044; // + 8 x value
constexpr std::uint32_t kDecompDisable = 0x164;
constexpr std::uint32_t kDecompEnable = 0x16C;
constexpr std::uint32_t kDecompResetOn = 0x1D4;
constexpr std::uint32_t kDecompResetOff = 0x1DC;

// The board's DMA channel to the video FIFO.
using namespace sim; // kVidDma...
constexpr std::uint32_t kDmaSource = kVidDmaSource;
constexpr std::uint32_t kDmaCount = kVidDmaCount;
constexpr std::uint32_t kDmaStatus = kVidDmaStatus;
constexpr std::uint32_t kDmaControl = kVidDmaControl;
constexpr std::uint32_t kDmaEnable = kVidDmaEnable;
constexpr std::uint32_t kDma8Bit = kVidDma8Bit;
constexpr std::uint32_t kDmaTransfer = kVidDmaTransfer;
constexpr std::uint32_t kDmaFifoReset = kVidDmaFifoReset;

// The low bit of board picks the base, so the index stays inside the two-entry table whatever
// number is passed; mb is indexed the same way.
std::uint32_t reg(int board, std::uint32_t off) { return kVidBoardBase[board & 1] + off; }
std::uint32_t rd(int board, std::uint32_t off) { return sim::regRead(reg(board, off)); }
void wr(int board, std::uint32_t off, std::uint32_t v) { sim::regWrite(reg(board, off), v); }

// The division drops the remainder: spin(1000) makes one turn, spin(50000) fifty, and a count
// under 1000 none.
void spin(long counts)
{
    // A short busy delay of the board; the host only keeps it from vanishing.
    for (long i = 0; i < counts / 1000; ++i)
        std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Both directions signal by a change of level, not by the level itself, so the last level must be
// remembered. lastWriteBit equals state bit 2 while our last byte is still untaken; lastReadBit
// differs from state bit 3 while a new byte waits for us.
struct Mailbox {
    int mipsbits = 0;
    int lastWriteBit = 0;
    int lastReadBit = 0;
    MsgQId msgQs = 0;
    bool inited = false;
};
Mailbox mb[2];
std::atomic<long> badInts{0}, intsVid{0}, intsMc{0}, intsXilinx{0}, intsAca{0}, intsLine{0};

// Separation transfer state, written by the video task before a transfer
// and read by the interrupt.
struct SepState {
    bool printing = false;
    // True while the done call is still owed. The end report and vidRecoverSemaphore both test it,
    // so whichever comes first makes the call.
    bool giveSem = false;
    SepDoneFn done = nullptr;
    // Bus addresses of the compressed pieces: header, first part, second part. The interrupt
    // zeroes address2 and address3 as it starts them, so a non-zero value means still to send.
    std::uint32_t address1 = 0, address2 = 0, address3 = 0;
    std::uint32_t len1 = 0, len2 = 0, len3 = 0;
    // Stays true for a whole compressed job, so it also tells vidIntHandler that no line feeding
    // is wanted.
    bool sendCompResetOff = false;
    std::uint32_t compBufSize = 0;
    int yoffLeft = 0, linesLeft = 0, trailingLeft = 0, lineSize = 0;
    std::uint32_t sep = 0; // next line (bus address)
    std::uint32_t blankBuf = 0;
    bool lowres = false, dropNextLine = false;
    std::uint32_t mapped[3] = {};
};
SepState gl;
alignas(16) std::uint8_t colorSepHeader[16];
std::vector<std::uint8_t> blankBuf;
// vidIntHandler gets no argument, so the board it serves is kept here; load_xilinx sets it.
int hackCurrentBoard = 0;
int videoMode = 16;

int stateBit(int board, int bit) { return int(rd(board, kMbState) >> bit) & 1; }

// The value travels in the address, not in the data: v = 3 writes 0 at offset 0x044 + 24 = 0x05C.
void setToggles(int board, int v) { wr(board, kToggles + 8u * std::uint32_t(v & 3), 0); }

// Moves one of our two toggles (2: a byte written, 1: a byte read).  Both
// live in one register, moved by the task that writes a byte and by the
// interrupt that takes one: each move reads mipsbits, changes it and
// writes the register, and the other must not come between (the register
// would get back a toggle already moved: the controller then takes a byte
// twice, or takes a reply it presented as read before we read it, and the
// mailbox is silent for good).  A task moves its toggle with interrupts
// locked, and with the processor kept, so that an interrupt its own write
// brings (served at once on its thread) cannot hand the processor over
// while the lock is held.
void flipToggle(int board, int bit)
{
    Mailbox& m = mb[board & 1];
    m.mipsbits ^= bit;
    setToggles(board, m.mipsbits);
}

void flipToggleFromTask(int board, int bit)
{
    taskLock();
    int key = intLock();
    flipToggle(board, bit);
    intUnlock(key);
    taskUnlock();
}

void unmapPieces()
{
    for (std::uint32_t& m : gl.mapped) {
        if (m)
            sim::copierBusUnmap(m);
        // Zero marks the entry as free, so calling this again before the next mapping unmaps
        // nothing twice.
        m = 0;
    }
}

// The separation has ended (or will not): the waiter goes on.
void sepFinished()
{
    // Both flags drop before done runs, so a done that starts another separation does not have its
    // new state cleared afterwards.
    gl.giveSem = false;
    gl.printing = false;
    if (gl.done)
        gl.done();
}

} // namespace

// ---- Mailbox -----------------------------------------------------------------

void start_mc(int board)
{
    Mailbox& m = mb[board & 1];
    m.mipsbits = 0;
    setToggles(board, 0);
    wr(board, kMcResetOn, 0);
    wr(board, kMbData, 0);
    spin(1000);
    wr(board, kMbData, 0);
    wr(board, kMcResetOff, 0);
    taskDelay(10);
    // A write may go when bit 2 differs from lastWriteBit, so storing the opposite level leaves
    // the mailbox free for the first byte. Bit 3 is stored as it stands, so nothing counts as
    // waiting. With state 0x0C, lastWriteBit becomes 0 and lastReadBit 1.
    m.lastWriteBit = !stateBit(board, 2);
    m.lastReadBit = stateBit(board, 3);
    // Set last: until then, on a first start, the interrupt has no valid levels to compare with
    // and leaves the mailbox alone.
    m.inited = true;
}

int vidMcInit(int board)
{
    Mailbox& m = mb[board & 1];
    m.msgQs = msgQCreate(kVidMcQueueMsgs, 1, MSG_Q_FIFO); // a fresh kernel may have dropped the old one
    if (!m.msgQs)
        return -1;
    // The queue has to exist by now, because once start_mc sets inited the interrupt takes bytes
    // and puts them there.
    start_mc(board);
    return 0;
}

// Before each byte, waits until the controller has taken the previous one. It sleeps with
// taskDelay, so it must be called from a task. On -1 the bytes ahead of the stuck one have already
// gone out.
int vidMcWriteMsg(int board, const std::uint8_t* bytes, int length)
{
    Mailbox& m = mb[board & 1];
    // A hundredth of a second in ticks, but at least one: at 60 ticks a second the division gives
    // 0, and a zero delay would use up the twelve waits at once.
    int delay = sysClkRateGet() / 100;
    if (delay < 1)
        delay = 1;
    for (int i = 0; i < length; ++i) {
        int waits = 0;
        while (stateBit(board, 2) == m.lastWriteBit) {
            if (stateBit(board, 3) != m.lastReadBit) {
                wr(board, kMbData, 0x27);
                std::printf("ERROR: conflicting writes.\n");
            }
            taskDelay(delay);
            if (++waits >= 12)
                return -1;
        }
        // lastWriteBit now equals bit 2 until the controller answers. The data is written before
        // the toggle moves, because the toggle is what announces it.
        m.lastWriteBit ^= 1;
        wr(board, kMbData, bytes[i]);
        flipToggleFromTask(board, 2);
    }
    return 0;
}

void vidMcIntHand(int board)
{
    Mailbox& m = mb[board & 1];
    if (m.inited && stateBit(board, 3) != m.lastReadBit) {
        m.lastReadBit ^= 1;
        // The byte must be read before the toggle moves; after that the controller may put the
        // next one in its place.
        std::uint8_t byte = std::uint8_t(rd(board, kMbData));
        flipToggle(board, 1);
        // An interrupt cannot block, hence NO_WAIT: when kVidMcQueueMsgs bytes are already unread,
        // the new one is lost.
        if (m.msgQs)
            msgQSend(m.msgQs, &byte, 1, NO_WAIT, MSG_PRI_NORMAL);
    } else {
        ++badInts;
    }
}

int vidMcRead(int board)
{
    std::uint8_t byte = 0;
    if (msgQReceive(mb[board & 1].msgQs, &byte, 1, WAIT_FOREVER) != 1)
        return -1;
    return byte;
}

int vidMcReadTimed(int board, std::uint8_t* buffer, int ticks)
{
    std::uint8_t byte = 0;
    if (msgQReceive(mb[board & 1].msgQs, &byte, 1, ticks) != 1)
        return -1;
    // A null buffer is allowed: the byte is taken from the queue and dropped.
    if (buffer)
        *buffer = byte;
    return 0;
}

// Polls the state bit up to 32 times and bypasses the queue. As 255 stands for no reply, a
// received 0xFF cannot be told from it.
int vidMcReadDirect(int board)
{
    Mailbox& m = mb[board & 1];
    for (int i = 0; i < 32; ++i) {
        if (stateBit(board, 3) != m.lastReadBit) {
            m.lastReadBit ^= 1;
            int byte = int(rd(board, kMbData) & 0xFF);
            flipToggleFromTask(board, 1);
            return byte;
        }
        spin(1000); // orvDelay
    }
    return 255;
}

int msgsRecvd(int board) { return msgQNumMsgs(mb[board & 1].msgQs); }

int vidMcByteWaiting(int board)
{
    Mailbox& m = mb[board & 1];
    return m.inited && stateBit(board, 3) != m.lastReadBit ? 1 : 0;
}

int vidMcReadMem(int board, int addr)
{
    // The address is cut to eight bits: 0x123 goes out as 0x23. The reply is awaited for one
    // second of ticks, and a result of 0 to 255 is the byte itself.
    std::uint8_t msg[2] = {0x01, std::uint8_t(addr)};
    vidMcWriteMsg(board, msg, 2);
    std::uint8_t r = 0;
    return vidMcReadTimed(board, &r, sysClkRateGet()) == 0 ? r : -1;
}

int vidMcReadMemDirect(int board, int addr)
{
    std::uint8_t msg[2] = {0x01, std::uint8_t(addr)};
    vidMcWriteMsg(board, msg, 2);
    return vidMcReadDirect(board);
}

int vidMcWriteMem(int board, int addr, int value)
{
    // The reply is read from the queue: the mailbox interrupt takes it
    // before a poll could.
    std::uint8_t msg[3] = {0x00, std::uint8_t(addr), std::uint8_t(value)};
    vidMcWriteMsg(board, msg, 3);
    std::uint8_t r = 0;
    return vidMcReadTimed(board, &r, sysClkRateGet()) == 0 ? r : -1;
}

long vidMcBadIntCount() { return badInts.load(); }

// ---- Registers and the FPGA ------------------------------------------------------

void vidWriteCmd(int board, int r, int value)
{
    // Command registers are reached in two steps: the number goes to the select register first,
    // and the data access after it applies to that register.
    wr(board, kCmdSelect, std::uint32_t(r));
    wr(board, kCmdData, std::uint32_t(value) & 0xFF);
}

int vidReadStat(int board, int r)
{
    wr(board, kCmdSelect, std::uint32_t(r));
    return int(rd(board, kCmdData) & 0xFF);
}

void vidResetModeBoard(int board, int mode)
{
    // Pulses bit 0x20 with the mode held in the other bits, so the second write leaves the plain
    // mode in force.
    vidWriteCmd(board, 0, mode | 0x20);
    vidWriteCmd(board, 0, mode);
}

void vidResetBoard(int board)
{
    // Bits 0x80 and 0x40 are masked off because vidIntHandler writes them back to acknowledge an
    // interrupt; the other six survive the reset.
    int s = vidReadStat(board, 0) & 0x3F;
    vidWriteCmd(board, 0, s | 0x20);
    vidWriteCmd(board, 0, s);
}

void vidStopPrint(int board) { vidWriteCmd(board, 0, 0x1C); }

void vidEnable(int)
{
    rd(0, kMbData);
    sim::regWrite(kDmaControl, sim::regRead(kDmaControl) | kDmaEnable);
}

void vidDisable(int)
{
    rd(0, kMbData);
    sim::regWrite(kDmaControl, sim::regRead(kDmaControl) & ~kDmaEnable);
}

void vidResetFifo(int)
{
    // The enable bit goes back as it was read, so this does not stop a running transfer; the print
    // functions call vidDisable before it and vidEnable after.
    std::uint32_t c = sim::regRead(kDmaControl);
    sim::regWrite(kDmaControl, c | kDmaFifoReset);
    sim::regWrite(kDmaControl, c & ~kDmaFifoReset);
}

void vidClearInt(int) { sim::regWrite(kDmaStatus, 0); }

void vidCompXilinxEnable(int board) { wr(board, kDecompEnable, 0); }
void vidCompXilinxDisable(int board) { wr(board, kDecompDisable, 0); }
void compResetXilinx(int board) { wr(board, kDecompResetOn, 0); }
void compResetOffXilinx(int board) { wr(board, kDecompResetOff, 0); }

void vidCompXilinxReset(int board)
{
    compResetXilinx(board);
    spin(50000);
    compResetOffXilinx(board);
}

// Reads the file into memory before touching the FPGA, so a failed open leaves the FPGA as it was.
// It sleeps with taskDelay and so needs a task.
int load_xilinx(int board, const char* file)
{
    std::vector<char> buffer;
    try {
        buffer.resize(kXilinxFileMax);
    } catch (const std::bad_alloc&) {
        std::printf("Unable to allocated video File Buffer!\n");
        return -1;
    }
    hackCurrentBoard = board;
    int fd = ios::open(file, ios::RDONLY);
    if (fd < 0) {
        std::printf("File %s not found\n", file);
        return -1;
    }
    std::printf("Loading xilinx on board %d... reading %s... ", board, file);
    int n = 0;
    // A read may return less than was asked, so this repeats until end of file, an error or a full
    // buffer. The request shrinks with n, which keeps the reads inside the buffer.
    for (int r; n < kXilinxFileMax && (r = ios::read(fd, buffer.data() + n, kXilinxFileMax - n)) > 0;)
        n += r;
    ios::close(fd);
    std::printf("%d bytes read.\n", n);
    wr(board, kFpgaStart, 0);
    taskDelay(1);
    rd(board, kFpgaStart);
    taskDelay(50);
    int zeros = 0, ones = 0;
    for (int i = 0; i < n; ++i) {
        // The file holds its bits as text: the characters 1 and 0 become writes of 0xFF and 0x00,
        // and others, such as line ends, are skipped.
        if (buffer[std::size_t(i)] == '1') {
            wr(board, kFpgaData, 0xFF);
            ++ones;
        } else if (buffer[std::size_t(i)] == '0') {
            wr(board, kFpgaData, 0);
            ++zeros;
        } else {
            continue;
        }
        spin(50);
    }
    std::printf("Done writing to xilinx.\n");
    std::printf("Number of 0 written is %d; 1 is %d.\n", zeros, ones);
    return 0;
}

int vidInitBoardLUT(int board, const char* fpgaFile, int a, int b)
{
    if (a || b) {
        std::printf("I should not come here\n");
        return -1;
    }
    sim::copierInstall();
    intConnect(kVidIntVector, vidIntHandler);
    // A null file name skips the load and goes on with the FPGA as it stands.
    if (fpgaFile && load_xilinx(board, fpgaFile) != 0)
        return -1;
    vidCompXilinxEnable(board);
    return 0;
}

// ---- Separations -------------------------------------------------------------------

int vidGetPixelsPerLine(int bytesPerLine, int mode, int bits, int* out)
{
    int field = mode & 0x1C;
    if (field != 0x10 && field != 0x04)
        return -1;
    *out = bits == 8 ? bytesPerLine : bytesPerLine / 4;
    return 0;
}

void vidFillColorSepHeader(int colour)
{
    std::memset(colorSepHeader, 0xFF, sizeof colorSepHeader);
    colorSepHeader[0] = 0xFC;
    colorSepHeader[1] = std::uint8_t(colour);
}

void vidVidPrintSetup(int board, std::uint32_t size, int bits, int colour, int xOffset, int yOffset, int lines,
                      int pixelsPerLine, int mode)
{
    hwZt5CtrlAnd(~0x20u);
    bool compressed = (mode & 0x1C) == 0x10;
    if (compressed) {
        bits = 32;
        // The colour select bits stay 0 here, since a compressed page carries its colour in byte 1
        // of colorSepHeader.
        colour = 0;
    } else if ((mode & 0x1C) == 0x04) {
        bits = 32;
    }
    // Drops the 8-bit flag and the colour in bits 18 and 19 left by the previous separation; the
    // other control bits are kept.
    std::uint32_t c = sim::regRead(kDmaControl) & ~(kDma8Bit | (3u << 18));
    hwZt5CtrlAnd(~0x100u);
    if (bits == 8) {
        c |= kDma8Bit;
        hwZt5CtrlOr(0x100);
        colour = 0;
    }
    c |= (std::uint32_t(colour) & 3) << 18 | kDmaTransfer;
    sim::regWrite(kDmaControl, c);
    hwZt5CtrlOr(0x08);
    vidResetModeBoard(board, compressed ? 4 : mode);
    hwZt5CtrlAnd(~0x08u);
    if (compressed) {
        gl.trailingLeft = 0;
        gl.compBufSize = size;
        // Rounds size + 4 up to 16-byte units: 100 gives 112 / 16 = 7. compPrintLine overwrites
        // this count with that of the piece it starts.
        sim::regWrite(kDmaCount, ((size + 19) & ~15u) / 16);
    }
    int xEnd = xOffset + pixelsPerLine, yEnd = yOffset + lines;
    std::printf("<SIZE SETUP>: Xoff = %d, Yoff = %d, pixels = %d, yLen = %d\n", xOffset, yOffset, pixelsPerLine,
                lines);
    // Each position is split over two 8-bit registers, paired by index with vals: an xOffset of
    // 300 (0x12C) puts 0x2C in register 1 and 0x01 in register 9. The ends are exclusive, offset
    // plus size.
    const int regs[8] = {1, 9, 3, 4, 2, 10, 5, 6};
    const int vals[8] = {xOffset & 0xFF, (xOffset >> 8) & 0xFF, xEnd & 0xFF, (xEnd >> 8) & 0xFF,
                         yOffset & 0xFF, (yOffset >> 8) & 0xFF, yEnd & 0xFF, (yEnd >> 8) & 0xFF};
    for (int i = 0; i < 8; ++i)
        vidWriteCmd(board, regs[i], vals[i]);
    vidWriteCmd(board, 7, 1);
    vidWriteCmd(board, 8, 1);
}

void compPrintLine(int, std::uint32_t busAddress, std::uint32_t length, bool resetFifo)
{
    // The source register is given the address 16 bytes before the data, and the count is in
    // 16-byte units rounded up: 100 bytes count as 7.
    sim::regWrite(kDmaSource, busAddress - 16);
    sim::regWrite(kDmaCount, (length + 15) / 16);
    // Wanted for the first piece only. The later pieces continue the same stream, and a reset
    // would throw away what the FIFO still holds.
    if (resetFifo) {
        vidDisable(0);
        vidResetFifo(0);
    }
    vidEnable(0);
}

void videoPrintLine(int, std::uint32_t busAddress)
{
    sim::regWrite(kDmaSource, busAddress - 16);
    sim::regWrite(kDmaCount, (std::uint32_t(gl.lineSize) + 15) / 16);
    vidDisable(0);
    vidResetFifo(0);
    vidEnable(0);
}

int vidPrintSep(int board, const void* address1, std::uint32_t length1, const void* address2,
                std::uint32_t length2, int xOffset, int yOffset, int bytesPerLine, int lines, int trailing,
                int mode, int bits, int colour, int xRes, int yRes, SepDoneFn done)
{
    (void)xRes;
    vidWriteCmd(board, 0, 0x20);
    vidWriteCmd(board, 0, 0);
    bool compressed = (mode & 0x1C) == 0x10;
    // A job ended by vidRecoverSemaphore leaves its pieces mapped, so they are released before
    // gl.mapped is filled again.
    unmapPieces();
    if (compressed) {
        vidCompXilinxEnable(board);
        compResetXilinx(board);
        vidFillColorSepHeader(colour);
        // The header goes out as a piece of its own, ahead of the page data; vidIntHandler then
        // follows with address2 and address3.
        gl.mapped[0] = sim::copierBusMap(colorSepHeader, sizeof colorSepHeader);
        gl.mapped[1] = address1 ? sim::copierBusMap(address1, length1) : 0;
        gl.mapped[2] = address2 && length2 ? sim::copierBusMap(address2, length2) : 0;
        gl.address1 = gl.mapped[0];
        gl.len1 = sizeof colorSepHeader;
        gl.address2 = gl.mapped[1];
        gl.len2 = gl.mapped[1] ? length1 : 0;
        gl.address3 = gl.mapped[2];
        gl.len3 = gl.mapped[2] ? length2 : 0;
        gl.sendCompResetOff = true;
    } else {
        vidCompXilinxDisable(board);
        compResetXilinx(board);
        std::uint32_t image = std::uint32_t(bytesPerLine) * std::uint32_t(lines);
        gl.mapped[0] = address1 ? sim::copierBusMap(address1, image) : 0;
        if (blankBuf.empty())
            blankBuf.assign(kBlankBufSize, 0);
        gl.mapped[1] = sim::copierBusMap(blankBuf.data(), kBlankBufSize);
        gl.address1 = gl.mapped[0];
        gl.len1 = image;
        gl.address2 = 0;
        gl.len2 = 0;
        gl.address3 = 0;
        gl.len3 = 0;
        gl.sendCompResetOff = false;
    }
    int pixels = 0;
    // An unsupported mode ends here with the mappings released; done is not called, so the caller
    // must not wait for it.
    if (vidGetPixelsPerLine(bytesPerLine, mode, bits, &pixels) != 0) {
        unmapPieces();
        return -1;
    }
    vidVidPrintSetup(board, length1 + length2, bits, colour, xOffset, yOffset, lines, pixels, mode);
    gl.printing = true;
    gl.yoffLeft = yOffset;
    gl.linesLeft = lines;
    gl.trailingLeft = compressed ? 0 : trailing;
    gl.giveSem = true;
    gl.lineSize = bytesPerLine;
    gl.done = done;
    // Below 400 lines per inch vidDataIntHandler sends each line twice.
    gl.lowres = yRes <= 399;
    gl.dropNextLine = false;
    gl.sep = gl.address1;
    // Rounds the bus address up to a multiple of 32, for instance 0x1004 to 0x1020. That can cost
    // 31 bytes, so at least 20385 of the 20416 remain for a blank line.
    gl.blankBuf = gl.mapped[1] && !compressed ? (gl.mapped[1] + 31) & ~31u : 0;
    if (compressed) {
        compPrintLine(board, gl.address1, gl.len1, true);
    } else {
        std::printf("VidPrintSep:Contone Printing\n");
        // The first line is started by hand; its DMA interrupt then brings the next call, and so
        // on to the end.
        vidDataIntHandler(board);
    }
    return 0;
}

// For a waiter whose end report never came. It does nothing once the job has ended, and leaves the
// mappings to the next vidPrintSep.
void vidRecoverSemaphore(int)
{
    if (gl.giveSem)
        sepFinished();
}

void vidIntHandler()
{
    ++intsVid;
    int board = hackCurrentBoard;
    int status = vidReadStat(board, 0);
    // End of the separation. The bit is acknowledged by writing it back as 1 and then as 0, with
    // the low six bits kept. giveSem keeps done from running twice.
    if (status & 0x80) {
        vidDisable(board);
        vidClearInt(board);
        vidWriteCmd(board, 0, (status & 0x3F) | 0x80);
        vidWriteCmd(board, 0, status & 0x3F);
        ++intsXilinx;
        if (gl.giveSem) {
            unmapPieces();
            sepFinished();
        }
        return;
    }
    if (status & 0x40) {
        vidWriteCmd(board, 0, (status & 0x3F) | 0x40);
        vidWriteCmd(board, 0, status & 0x3F);
        ++intsMc;
        vidMcIntHand(board);
        return;
    }
    // The DMA has finished one piece or line. It is disabled and cleared before the next is
    // started, as compPrintLine and videoPrintLine enable it again.
    if (sim::regRead(kDmaStatus) & 1) {
        ++intsAca;
        vidDisable(board);
        vidClearInt(board);
        if (!gl.printing)
            return;
        if (gl.address2) {
            std::uint32_t a = gl.address2, n = gl.len2;
            // Cleared before the start, so the next interrupt moves on to address3 instead of
            // sending this piece again.
            gl.address2 = 0;
            compPrintLine(board, a, n, false);
            // The decompressor was held in reset while the header went out and is released once
            // the page data is started.
            if (gl.sendCompResetOff)
                compResetOffXilinx(board);
        } else if (gl.address3) {
            std::uint32_t a = gl.address3, n = gl.len3;
            gl.address3 = 0;
            compPrintLine(board, a, n, false);
        } else if (gl.lineSize && !gl.sendCompResetOff) {
            vidDataIntHandler(board);
        }
    }
}

// Feeds an uncompressed separation one line a call: the blank lines of the
// y offset, the image lines, then the trailing blank lines; at low y
// resolution every line goes out twice.
void vidDataIntHandler(int board)
{
    ++intsLine;
    if (!gl.printing)
        return;
    // At low resolution the first call of a pair repeats and the second advances: with lineSize
    // 100 the addresses sent are S, S, S + 100, S + 100. The blank lines are counted the same way.
    bool advance = !gl.lowres || gl.dropNextLine;
    if (gl.lowres)
        gl.dropNextLine = !gl.dropNextLine;
    if (gl.yoffLeft > 0) {
        if (advance)
            --gl.yoffLeft;
        videoPrintLine(board, gl.blankBuf);
    } else if (gl.linesLeft > 0) {
        std::uint32_t line = gl.sep;
        if (advance) {
            --gl.linesLeft;
            gl.sep += std::uint32_t(gl.lineSize);
        }
        videoPrintLine(board, line);
    } else if (gl.trailingLeft > 0) {
        if (advance)
            --gl.trailingLeft;
        videoPrintLine(board, gl.blankBuf);
    } else {
        // Reached by the interrupt of the last line, so that line has left the DMA before its
        // memory is unmapped.
        vidWriteCmd(board, 0, 0x20);
        vidWriteCmd(board, 0, 0);
        unmapPieces();
        sepFinished();
    }
}

// ---- Engine board set-up and image characters ------------------------------------

int q415BoardInit(int engine)
{
    if (vidInitBoardLUT(engine, kQ415FpgaFile, 0, 0) != 0) {
        std::printf("vidInitBoard failed\n");
        return -1;
    }
    if (vidMcInit(engine) != 0)
        return -1;
    // Both binary semaphores start empty, so the first take waits for a give; the other two are
    // mutexes and start free.
    sepSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    runSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    mcSem = semMCreate(SEM_Q_PRIORITY);
    q415NodeSem = semMCreate(SEM_Q_PRIORITY);
    if (!sepSem || !runSem || !mcSem || !q415NodeSem)
        return -1;
    blankBuf.assign(kBlankBufSize, 0);
    std::uint8_t stop = 0xF5;
    vidMcWriteMsg(engine, &stop, 1);
    vidStopPrint(engine);
    vidCompXilinxEnable(engine);
    return 0;
}

void set_imcharon()
{
    std::printf("Setting 600X200 Better Color Mode!\n");
    vidWriteCmd(0, 11, 0);
    videoMode = 16;
}

void set_imcharoff()
{
    std::printf("Setting 600X600 Better Text Mode!\n");
    videoMode = 8;
    vidWriteCmd(0, 11, 3);
}

int q415VideoMode() { return videoMode; }

VidCounters vidCounters()
{
    // The values are matched to VidCounters by position, so the order here must follow its fields.
    // Each is loaded separately, and an interrupt may fall between two loads.
    return {intsVid.load(), intsMc.load(), intsXilinx.load(), intsAca.load(), intsLine.load(), badInts.load()};
}
