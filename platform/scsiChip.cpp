/*
 * Simulates a SCSI controller chip together with the targets on its bus. A write to register 3
 * runs a chip command: select() connects a target, execute() carries out its command block and
 * sets the next bus phase, and transferInformation() moves that phase's bytes through the FIFO or
 * DMA channel 2. Chip and targets share one mutex. Events are noted under it by interrupt(), and
 * the processor's line is raised after it is released, since the handler reads the registers;
 * reading register 5 ends the interrupt. The attach, fault and trace functions work on the same
 * state from outside.
 */
#include "platform/scsiChip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/kernel.h"
#include "platform/sim.h"

namespace sim {
namespace {

constexpr std::uint32_t kLineIP2 = 0x0400;
constexpr std::uint32_t kCtrl0Pending = 0x8;

// Bus phases as the status register's low three bits give them.
enum Phase : std::uint8_t { DataOut = 0, DataIn = 1, Command = 2, Status = 3, MsgOut = 6, MsgIn = 7 };

// Interrupt register bits.
constexpr std::uint8_t kIntFunctionComplete = 0x08;
constexpr std::uint8_t kIntBusService = 0x10;
constexpr std::uint8_t kIntDisconnect = 0x20;
constexpr std::uint8_t kIntIllegal = 0x40;
constexpr std::uint8_t kIntBusReset = 0x80;

// Status bytes and sense keys.
constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
constexpr std::uint8_t kBusy = 0x08;
constexpr std::uint8_t kNotReady = 2, kMediumError = 3, kIllegalRequest = 5, kUnitAttention = 6,
                       kDataProtect = 7;

// An image target owns its descriptor; a folder target has none and asks folderSize for its size.
struct Target {
    bool present = false;
    bool folder = false;
    std::function<std::uint64_t()> folderSize;
    int fd = -1;
    bool writeProtected = false;
    std::uint64_t blocks = 0;
    int type = 0;
    // faults
    std::uint32_t spinUntil = 0;
    bool spinning = false;
    // Each counter says how many more commands are to be affected and goes down by one per
    // command.
    int unitAttention = 0, busy = 0, shortReads = 0;
    bool noMedium = false, silent = false;
    // pending sense
    std::uint8_t key = 0, asc = 0, ascq = 0;
    // Command blocks in order of arrival, with refused ones included.
    std::vector<std::vector<std::uint8_t>> seen;
};

struct Chip {
    std::mutex m;
    Target t[8];
    // registers
    std::uint32_t tcLoad = 0, tc = 0;
    std::deque<std::uint8_t> fifo;
    // status stores just the interrupt bit 0x80; the phase and the count-is-zero bit are added
    // when the register is read.
    std::uint8_t status = 0, intr = 0, step = 0;
    std::uint8_t dest = 0, selTimeout = 0, cfg1 = 0, factor = 0, cfg2 = 0, period = 0, offset = 0;
    // True from an event until register 5 is read.
    bool raised = false;
    // the connection
    int connected = -1;
    std::uint8_t phase = DataOut;
    int lun = 0;
    std::vector<std::uint8_t> dataIn;
    // How much of dataIn has been sent, so a data phase can be spread over several transfers.
    std::size_t inPos = 0;
    // Bytes the target wants in the data-out phase; dataOut collects them until this size is
    // reached.
    std::size_t outExpected = 0;
    std::vector<std::uint8_t> dataOut;
    std::vector<std::uint8_t> cdb;
    std::uint8_t statusByte = 0;
    bool awaitingAck = false;
    std::vector<ScsiDmaPiece> pieces;
};

Chip& C()
{
    static auto* c = new Chip;
    return *c;
}

void closeTarget(Target& t)
{
    if (t.fd >= 0)
        ::close(t.fd);
    // Clears the faults, pending sense and device type as well, so those have to be set after a
    // target is attached.
    t = Target{};
}

// ---- interrupts ------------------------------------------------------------

void interrupt(Chip& c, std::uint8_t bits, std::uint8_t step)
{
    // Bits add up until register 5 is read, while the step is replaced. This marks the event only;
    // the caller holds the lock and signalLine comes later.
    c.intr |= bits;
    c.step = step;
    c.status |= 0x80;
    c.raised = true;
}

// Raises the line once the chip's lock is given back: the handler reads the
// chip's registers.
void signalLine(bool raise)
{
    if (!raise)
        return;
    ctrl0SetInputBits(kCtrl0Pending, true);
    cpuRaise(kLineIP2);
    cpuPoll();
}

void lowerLine()
{
    ctrl0SetInputBits(kCtrl0Pending, false);
    cpuLower(kLineIP2);
}

// ---- the targets' commands -------------------------------------------------

void checkCondition(Chip& c, Target& t, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0)
{
    // The sense stays with the target until REQUEST SENSE fetches it or another failure replaces
    // it; a command that succeeds leaves it in place.
    t.key = key;
    t.asc = asc;
    t.ascq = ascq;
    c.statusByte = kCheckCondition;
    c.phase = Status;
}

void sendData(Chip& c, std::vector<std::uint8_t> data)
{
    c.dataIn = std::move(data);
    c.inPos = 0;
    c.statusByte = kGood;
    // Without data the target goes straight to the status phase, as a data phase of no bytes could
    // never finish.
    c.phase = c.dataIn.empty() ? Status : DataIn;
}

std::uint64_t blocksOf(const Target& t)
{
    if (!t.folder)
        return t.blocks;
    // A part block at the end is not counted, so 1300 bytes are 2 blocks; the cap keeps the count
    // within 32 bits.
    std::uint64_t b = t.folderSize ? t.folderSize() / kScsiBlockSize : 0;
    return std::min<std::uint64_t>(b, 0xFFFFFFFFull);
}

bool isRead(std::uint8_t op) { return op == 0x08 || op == 0x28; }
bool isWrite(std::uint8_t op) { return op == 0x0A || op == 0x2A; }

// The block range of READ or WRITE (6 or 10); false for a short block.
bool rangeOf(const std::vector<std::uint8_t>& cdb, std::uint64_t& lba, std::uint64_t& count)
{
    // The 6-byte form has a 21-bit address and its count 0 means 256: 08 01 00 10 00 reads 256
    // blocks from 0x10010. execute() has already made sure of the 6 bytes.
    if (cdb[0] == 0x08 || cdb[0] == 0x0A) {
        lba = (std::uint64_t(cdb[1] & 0x1F) << 16) | (std::uint64_t(cdb[2]) << 8) | cdb[3];
        count = cdb[4] ? cdb[4] : 256;
        return true;
    }
    if (cdb.size() < 10)
        return false;
    lba = (std::uint64_t(cdb[2]) << 24) | (std::uint64_t(cdb[3]) << 16) | (std::uint64_t(cdb[4]) << 8) | cdb[5];
    // Here a count of 0 really is no blocks, unlike the 6-byte form.
    count = (std::uint64_t(cdb[7]) << 8) | cdb[8];
    return true;
}

void finishWrite(Chip& c, Target& t)
{
    std::uint64_t lba = 0, count = 0;
    rangeOf(c.cdb, lba, count);
    // The image is written in one go once the last byte has arrived; an incomplete transfer leaves
    // it untouched. execute() has already checked the range and write protection.
    ssize_t n = ::pwrite(t.fd, c.dataOut.data(), c.dataOut.size(), off_t(lba * kScsiBlockSize));
    if (n != ssize_t(c.dataOut.size()))
        return checkCondition(c, t, kMediumError, 0x0C); // write error
    c.statusByte = kGood;
    c.phase = Status;
}

void execute(Chip& c, Target& t)
{
    const std::vector<std::uint8_t>& cdb = c.cdb;
    t.seen.push_back(cdb);
    c.dataIn.clear();
    c.inPos = 0;
    c.dataOut.clear();
    c.outExpected = 0;
    // An empty block gets a code that needs 12 bytes, so the length check below refuses it.
    std::uint8_t op = cdb.empty() ? 0xFF : cdb[0];
    // The operation code gives the least length: 0x12 needs 6 bytes, 0x28 needs 10. The code below
    // can then index the block without further checks.
    std::size_t need = op < 0x20 ? 6 : op < 0x60 ? 10 : 12;
    if (cdb.size() < need)
        return checkCondition(c, t, kIllegalRequest, 0x20);
    // This and INQUIRY come before the LUN, busy and unit-attention checks, so they are answered
    // while a fault is set and use up none of its count.
    if (op == 0x03) { // REQUEST SENSE
        std::vector<std::uint8_t> s(18, 0);
        s[0] = 0x70;
        s[2] = c.lun ? kIllegalRequest : t.key;
        s[7] = 10;
        s[12] = c.lun ? 0x25 : t.asc;
        s[13] = c.lun ? 0 : t.ascq;
        // Sense is reported once; the next request finds it clear.
        t.key = t.asc = t.ascq = 0;
        // Cut to the length the initiator asked for; with 0 no data phase follows.
        s.resize(std::min<std::size_t>(s.size(), cdb[4]));
        return sendData(c, s);
    }
    if (op == 0x12) { // INQUIRY
        // Spaces pad the text fields that the copies below don't fill.
        std::vector<std::uint8_t> d(36, ' ');
        // 0x7F tells the initiator that no unit exists at this LUN.
        d[0] = c.lun ? 0x7F : std::uint8_t(t.type);
        d[1] = t.type == 5 ? 0x80 : 0;
        d[2] = 2;
        d[3] = 2;
        // The bytes after this one: 36 in all less the first 5.
        d[4] = 31;
        d[5] = d[6] = d[7] = 0;
        const char* product = t.folder ? "FOLDER DISK" : t.type == 5 ? "IMAGE CD-ROM" : "IMAGE DISK";
        std::memcpy(&d[8], "VZTSIM", 6);
        std::memcpy(&d[16], product, std::strlen(product));
        std::memcpy(&d[32], "1.0", 3);
        d.resize(std::min<std::size_t>(d.size(), cdb[4]));
        return sendData(c, d);
    }
    if (c.lun)
        return checkCondition(c, t, kIllegalRequest, 0x25); // LUN not supported
    // The order decides which fault shows when several are set: busy, unit attention, no medium,
    // spinning up. With unitAttention at 2, the next two commands to get this far fail and the
    // third goes on.
    if (t.busy > 0) {
        --t.busy;
        c.statusByte = kBusy;
        c.phase = Status;
        return;
    }
    if (t.unitAttention > 0) {
        --t.unitAttention;
        return checkCondition(c, t, kUnitAttention, 0x29);
    }
    if (t.noMedium)
        return checkCondition(c, t, kNotReady, 0x3A);
    if (t.spinning) {
        // The signed difference stays right when the tick counter wraps: at tick 0xFFFFFFFE with
        // spinUntil 5 it is -7, so the unit is still not ready.
        if (std::int32_t(tickGet() - t.spinUntil) < 0)
            return checkCondition(c, t, kNotReady, 0x04, 0x01);
        t.spinning = false;
    }
    bool refuseWrites = t.writeProtected || t.folder || t.type == 5;
    switch (op) {
    case 0x00: // TEST UNIT READY
        return sendData(c, {});
    case 0x25: { // READ CAPACITY
        std::uint64_t blocks = blocksOf(t);
        // The address of the last block and not the number of blocks: 2048 blocks give 2047.
        std::uint32_t last = blocks ? std::uint32_t(blocks - 1) : 0;
        return sendData(c, {std::uint8_t(last >> 24), std::uint8_t(last >> 16), std::uint8_t(last >> 8),
                            std::uint8_t(last), 0, 0, kScsiBlockSize >> 8, kScsiBlockSize & 0xFF});
    }
    case 0x1A: { // MODE SENSE (the parameter header only)
        // The first byte counts the three that follow; 0x80 in the third marks the medium as write
        // protected.
        std::vector<std::uint8_t> h = {3, 0, std::uint8_t(refuseWrites ? 0x80 : 0), 0};
        h.resize(std::min<std::size_t>(h.size(), cdb[4]));
        return sendData(c, h);
    }
    case 0x1C: { // RECEIVE DIAGNOSTIC RESULTS: a counting pattern of the length asked
        // The length is 16 bits with the high byte first; the pattern starts again at 0 after 255.
        std::vector<std::uint8_t> d((std::size_t(cdb[3]) << 8) | cdb[4]);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = std::uint8_t(i);
        return sendData(c, d);
    }
    case 0x15: // MODE SELECT: the parameters are taken and kept nowhere
        c.outExpected = cdb[4];
        c.statusByte = kGood;
        c.phase = c.outExpected ? DataOut : Status;
        return;
    case 0x04: // FORMAT UNIT
        // Besides protecting the data, this keeps folder targets, which have no descriptor, away
        // from ftruncate.
        if (refuseWrites)
            return checkCondition(c, t, kDataProtect, 0x27);
        // Cutting the file to nothing and growing it again leaves it at its old size with every
        // byte zero.
        if (::ftruncate(t.fd, 0) != 0 || ::ftruncate(t.fd, off_t(t.blocks * kScsiBlockSize)) != 0)
            return checkCondition(c, t, kMediumError, 0x31); // format failed
        return sendData(c, {});
    default:
        break;
    }
    if (isRead(op) || isWrite(op)) {
        std::uint64_t lba = 0, count = 0;
        rangeOf(cdb, lba, count);
        if (isWrite(op) && refuseWrites)
            return checkCondition(c, t, kDataProtect, 0x27);
        // The sum is 64 bits wide and can't wrap. On 100 blocks, address 98 with count 2 just fits
        // and count 3 is refused.
        if (lba + count > blocksOf(t))
            return checkCondition(c, t, kIllegalRequest, 0x21);
        std::size_t bytes = std::size_t(count) * kScsiBlockSize;
        if (isWrite(op)) {
            c.outExpected = bytes;
            // Good status is assumed here; finishWrite replaces it if the write fails.
            c.statusByte = kGood;
            c.phase = bytes ? DataOut : Status;
            return;
        }
        // The zeros are what a folder target returns, since it has no image to read.
        std::vector<std::uint8_t> d(bytes, 0);
        if (!t.folder && bytes) {
            ssize_t n = ::pread(t.fd, d.data(), bytes, off_t(lba * kScsiBlockSize));
            if (n != ssize_t(bytes))
                return checkCondition(c, t, kMediumError, 0x11); // unrecovered read error
        }
        // Sends half the data, 256 bytes of a 512-byte block, and still ends with good status, so
        // the leftover transfer count is what shows the loss.
        if (t.shortReads > 0 && d.size() > 1) {
            --t.shortReads;
            d.resize(d.size() / 2);
        }
        return sendData(c, d);
    }
    return checkCondition(c, t, kIllegalRequest, 0x20); // invalid command operation code
}

// ---- the chip's commands ---------------------------------------------------

std::uint32_t loadedCount(const Chip& c) { return c.tcLoad ? c.tcLoad : 0x10000; }

void select(Chip& c, std::uint8_t cmd, bool dma)
{
    std::vector<std::uint8_t> bytes;
    if (dma) {
        std::uint32_t n = loadedCount(c);
        bytes.resize(n);
        // Cut to what the channel really gave; the rest of the loaded count stays in tc.
        bytes.resize(std::size_t(dmaTake(2, bytes.data(), int(n))));
        c.tc = n - std::uint32_t(bytes.size());
    } else {
        bytes.assign(c.fifo.begin(), c.fifo.end());
        c.fifo.clear();
    }
    int id = c.dest & 7;
    Target& t = c.t[id];
    // The chip's own id, an empty id and a silenced target look alike to the driver: a disconnect
    // in place of a connection. The command bytes are used up all the same.
    if (id == (c.cfg1 & 7) || !t.present || t.silent) {
        c.connected = -1;
        interrupt(c, kIntDisconnect, 0); // selection time-out
        return;
    }
    c.connected = id;
    c.awaitingAck = false;
    std::size_t at = 0;
    c.lun = 0;
    if (cmd != 0x41 && !bytes.empty()) {
        // The low three bits of the message name the unit, so 0xC1 selects LUN 1.
        c.lun = bytes[0] & 7; // IDENTIFY
        at = 1;
    }
    // Bytes after the message are dropped here; the command block comes later through
    // transferInformation in the command phase.
    if (cmd == 0x43) { // stop after the message: the command comes in its own phase
        c.cdb.clear();
        c.phase = Command;
        interrupt(c, kIntFunctionComplete | kIntBusService, 1);
        return;
    }
    c.cdb.assign(bytes.begin() + std::ptrdiff_t(at), bytes.end());
    // Selection without a message takes the unit from the top three bits of the second command
    // byte: 0x20 is LUN 1.
    if (cmd == 0x41 && c.cdb.size() > 1)
        c.lun = c.cdb[1] >> 5;
    // The command runs before the interrupt is noted, so the handler finds the phase it has to
    // serve next.
    execute(c, t);
    interrupt(c, kIntFunctionComplete | kIntBusService, 4);
}

void transferInformation(Chip& c, bool dma)
{
    if (c.connected < 0) {
        interrupt(c, kIntIllegal, 0);
        return;
    }
    Target& t = c.t[c.connected];
    // Without DMA one transfer moves at most the 16 bytes of the FIFO.
    std::uint32_t n = dma ? loadedCount(c) : 16;
    switch (c.phase) {
    case DataIn: {
        std::size_t k = std::min<std::size_t>(n, c.dataIn.size() - c.inPos);
        if (dma) {
            // Read before the delivery, so the piece keeps the channel register as it stood at the
            // start, with the loaded count and not the bytes moved.
            std::uint32_t at = regRead(0xb0000024 + 8 * 2);
            c.pieces.push_back({false, at, n});
            dmaDeliver(2, c.dataIn.data() + c.inPos, int(k));
            // A target that sends less than was asked leaves the difference here: 512 loaded and
            // 256 sent leaves 256.
            c.tc = n - std::uint32_t(k);
        } else {
            c.fifo.insert(c.fifo.end(), c.dataIn.begin() + std::ptrdiff_t(c.inPos),
                          c.dataIn.begin() + std::ptrdiff_t(c.inPos + k));
        }
        c.inPos += k;
        // While bytes remain the phase stays data in, and the next transfer goes on from inPos.
        if (c.inPos == c.dataIn.size())
            c.phase = Status;
        break;
    }
    case DataOut: {
        std::size_t want = c.outExpected - c.dataOut.size();
        std::vector<std::uint8_t> got;
        if (dma) {
            std::uint32_t at = regRead(0xb0000024 + 8 * 2);
            c.pieces.push_back({true, at, n});
            // Takes no more than the target still wants, even when the loaded count is larger.
            got.resize(std::min<std::size_t>(n, want));
            got.resize(std::size_t(dmaTake(2, got.data(), int(got.size()))));
            c.tc = n - std::uint32_t(got.size());
        } else {
            std::size_t k = std::min(c.fifo.size(), want);
            got.assign(c.fifo.begin(), c.fifo.begin() + std::ptrdiff_t(k));
            c.fifo.erase(c.fifo.begin(), c.fifo.begin() + std::ptrdiff_t(k));
        }
        c.dataOut.insert(c.dataOut.end(), got.begin(), got.end());
        if (c.dataOut.size() == c.outExpected) {
            // WRITE goes to the image now; the data of MODE SELECT is dropped and the phase moves
            // on to status.
            if (isWrite(c.cdb[0]))
                finishWrite(c, t);
            else
                c.phase = Status;
        }
        break;
    }
    case Command: {
        c.cdb.assign(c.fifo.begin(), c.fifo.end());
        c.fifo.clear();
        execute(c, t);
        break;
    }
    case Status:
        c.fifo.push_back(c.statusByte);
        c.phase = MsgIn;
        break;
    case MsgIn:
        c.fifo.push_back(0x00); // COMMAND COMPLETE
        // The connection stays until the driver accepts the message with command 0x12. This phase
        // reports function complete, hence the return before the bus-service interrupt below.
        c.awaitingAck = true;
        interrupt(c, kIntFunctionComplete, 0);
        return;
    default: // message out: the initiator's messages are taken and ignored
        c.fifo.clear();
        // With no command block yet the target asks for one; otherwise it goes to its status.
        c.phase = c.cdb.empty() ? Command : Status;
        break;
    }
    interrupt(c, kIntBusService, 0);
}

void command(Chip& c, std::uint8_t v)
{
    // Bit 0x80 of the command byte asks for DMA and the lower seven bits are the command.
    bool dma = v & 0x80;
    std::uint8_t cmd = v & 0x7F;
    switch (cmd) {
    case 0x00:
        if (dma)
            c.tc = c.tcLoad;
        break;
    case 0x01: c.fifo.clear(); break;
    case 0x02: // reset chip
        c.fifo.clear();
        c.intr = c.step = 0;
        c.status = 0;
        c.connected = -1;
        c.cfg1 = c.cfg2 = 0;
        break;
    case 0x03: // reset SCSI bus
        c.connected = -1;
        c.fifo.clear();
        // Configuration bit 0x40 keeps the driver's own bus reset from interrupting it.
        if (!(c.cfg1 & 0x40))
            interrupt(c, kIntBusReset, 0);
        break;
    case 0x10: transferInformation(c, dma); break;
    case 0x12: // message accepted
        // Valid after the completion message alone: this is where the target leaves the bus,
        // reported as a disconnect.
        if (c.connected >= 0 && c.awaitingAck) {
            c.awaitingAck = false;
            c.connected = -1;
            interrupt(c, kIntDisconnect, 0);
        } else {
            interrupt(c, kIntIllegal, 0);
        }
        break;
    case 0x13: break; // set ATN
    case 0x41:
    case 0x42:
    case 0x43: select(c, cmd, dma); break;
    case 0x44: break; // enable selection or reselection: nobody selects us
    default: interrupt(c, kIntIllegal, 0); break;
    }
}

std::uint32_t chipRead(std::uint32_t a)
{
    Chip& c = C();
    std::uint32_t r = (a - kScsiChipBase) / 8;
    if ((a - kScsiChipBase) % 8)
        return 0;
    // Noted under the lock and acted on after it, as signalLine does for raising.
    bool lower = false;
    std::uint32_t v = 0;
    {
        std::lock_guard<std::mutex> lk(c.m);
        switch (r) {
        case 0: v = c.tc & 0xFF; break;
        case 1: v = (c.tc >> 8) & 0xFF; break;
        case 2:
            // Reading takes the byte out; an empty FIFO gives 0.
            if (!c.fifo.empty()) {
                v = c.fifo.front();
                c.fifo.pop_front();
            }
            break;
        case 4:
            // Put together at each read: a pending interrupt, a count of zero and the status phase
            // give 0x80 + 0x10 + 3 = 0x93.
            v = (c.status & 0x80) | (c.tc == 0 ? 0x10 : 0) | (c.connected >= 0 ? c.phase : 0);
            break;
        case 5: // reading the interrupt register ends the interrupt
            // Clears the status register's interrupt bit as well, so a handler that wants to see
            // that bit must read status first. The step register is left as it is.
            v = c.intr;
            c.intr = 0;
            c.status &= 0x7F;
            lower = c.raised;
            c.raised = false;
            break;
        case 6: v = c.step; break;
        case 7: v = std::uint32_t(std::min<std::size_t>(c.fifo.size(), 16)); break;
        case 8: v = c.cfg1; break;
        default: break;
        }
    }
    if (lower)
        lowerLine();
    return v;
}

void chipWrite(std::uint32_t a, std::uint32_t value)
{
    Chip& c = C();
    if ((a - kScsiChipBase) % 8)
        return;
    std::uint32_t r = (a - kScsiChipBase) / 8;
    auto v = std::uint8_t(value);
    bool raise = false;
    {
        std::lock_guard<std::mutex> lk(c.m);
        bool was = c.raised;
        switch (r) {
        // Changes the load value alone; the running count takes it over with the next command that
        // has bit 0x80.
        case 0: c.tcLoad = (c.tcLoad & 0xFF00) | v; break;
        case 1: c.tcLoad = (c.tcLoad & 0x00FF) | (std::uint32_t(v) << 8); break;
        case 2:
            // A seventeenth byte is dropped.
            if (c.fifo.size() < 16)
                c.fifo.push_back(v);
            break;
        case 3:
            // A load value of 0 counts as 65536.
            if (v & 0x80)
                c.tc = loadedCount(c);
            command(c, v);
            break;
        case 4: c.dest = v; break;
        case 5: c.selTimeout = v; break;
        case 6: c.period = v; break;
        case 7: c.offset = v; break;
        case 8: c.cfg1 = v; break;
        case 9: c.factor = v; break;
        case 11: c.cfg2 = v; break;
        default: break;
        }
        // Compares the state before and after the write, so storing a plain register while an
        // interrupt is pending does not signal it a second time.
        raise = c.raised && !was;
        if (c.raised && was && r == 3)
            raise = true; // a new event while the last is still latched
    }
    signalLine(raise);
}

// Attached targets and their faults survive a reset; the command and DMA records are emptied.
void chipReset()
{
    Chip& c = C();
    {
        std::lock_guard<std::mutex> lk(c.m);
        c.tcLoad = c.tc = 0;
        c.fifo.clear();
        c.status = c.intr = c.step = 0;
        c.dest = c.selTimeout = c.cfg1 = c.factor = c.cfg2 = c.period = c.offset = 0;
        c.raised = false;
        c.connected = -1;
        c.awaitingAck = false;
        c.pieces.clear();
        for (Target& t : c.t)
            t.seen.clear();
    }
}

Target* targetOf(Chip& c, int id) { return id >= 0 && id < 8 ? &c.t[id] : nullptr; }

} // namespace

void scsiChipInstall()
{
    // The static's initialiser maps the window on the first call and is skipped after that, so the
    // attach functions can call this freely.
    static bool installed = [] {
        regMapWindow(kScsiChipBase, 8 * 12, RegWindow{chipRead, chipWrite, chipReset});
        return true;
    }();
    (void)installed;
}

int scsiAttachImage(int id, const std::string& hostFile, std::string* message)
{
    // Stores the message if one is wanted and returns -1, so each failure is a single return.
    auto say = [&](const std::string& m) {
        if (message)
            *message = m;
        return -1;
    };
    if (id < 1 || id > 6)
        return say("scsi id " + std::to_string(id) + " is not 1 to 6");
    struct ::stat st;
    if (::stat(hostFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return say("no disk image file " + hostFile);
    if (st.st_size == 0 || st.st_size % kScsiBlockSize)
        return say("disk image " + hostFile + " is not whole 512-byte blocks (" + std::to_string(st.st_size) +
                   " bytes)");
    // A file without any write permission bit is opened read-only and shown to the initiator as
    // write protected.
    bool readOnly = (st.st_mode & 0222) == 0;
    int fd = ::open(hostFile.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // The host may refuse writing despite the mode bits, as on a read-only file system; the image
    // is then attached write protected.
    if (fd < 0 && !readOnly && (errno == EACCES || errno == EROFS)) {
        readOnly = true;
        fd = ::open(hostFile.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return say("cannot open disk image " + hostFile + ": " + std::strerror(errno));
    scsiChipInstall();
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    Target& t = c.t[id];
    // Reached after every check has passed, so a bad file leaves the target already at this id
    // alone. From here the target owns the descriptor.
    closeTarget(t);
    t.present = true;
    t.fd = fd;
    t.writeProtected = readOnly;
    t.blocks = std::uint64_t(st.st_size) / kScsiBlockSize;
    return 0;
}

void scsiAttachFolder(int id, std::function<std::uint64_t()> sizeBytes)
{
    scsiChipInstall();
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    if (Target* t = targetOf(c, id)) {
        closeTarget(*t);
        t->present = true;
        t->folder = true;
        t->writeProtected = true;
        // Called later with the chip's mutex held, so it must not call the functions here that
        // take that mutex. It is asked anew whenever the size is needed, so the folder may grow.
        t->folderSize = std::move(sizeBytes);
    }
}

void scsiDetach(int id)
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    if (Target* t = targetOf(c, id))
        closeTarget(*t);
}

void scsiDetachAll()
{
    // scsiDetach takes the mutex for each id, so it must not be held here.
    for (int id = 0; id < 8; ++id)
        scsiDetach(id);
}

int scsiAttachArgument(const std::string& argument, std::string* message)
{
    auto eq = argument.find('=');
    // The equals sign has to be the second character, which limits the id to one digit:
    // "3=disk.img" is id 3. Digits outside 1 to 6 pass here and are refused by scsiAttachImage.
    if (eq != 1 || argument.size() < 3 || argument[0] < '0' || argument[0] > '9') {
        if (message)
            *message = "--scsi wants ID=FILE with an id of 1 to 6: " + argument;
        return -1;
    }
    return scsiAttachImage(argument[0] - '0', argument.substr(2), message);
}

void scsiInject(int id, ScsiFault fault, int count)
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    Target* t = targetOf(c, id);
    if (!t)
        return;
    // Faults add up until None clears them. count is in ticks for SpinUp and in commands for
    // UnitAttention, Busy and ShortTransfer; NoMedium and Silence ignore it and last until
    // cleared.
    switch (fault) {
    case ScsiFault::None:
        t->spinning = t->noMedium = t->silent = false;
        t->unitAttention = t->busy = t->shortReads = 0;
        break;
    case ScsiFault::SpinUp:
        t->spinning = true;
        t->spinUntil = tickGet() + std::uint32_t(count);
        break;
    case ScsiFault::UnitAttention: t->unitAttention = count; break;
    case ScsiFault::NoMedium: t->noMedium = true; break;
    case ScsiFault::Busy: t->busy = count; break;
    case ScsiFault::Silence: t->silent = true; break;
    case ScsiFault::ShortTransfer: t->shortReads = count; break;
    }
}

void scsiSetDeviceType(int id, int type)
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    // Type 5 makes the target a CD-ROM: INQUIRY names it so and writes are refused. Attaching
    // again sets the type back to 0.
    if (Target* t = targetOf(c, id))
        t->type = type;
}

std::vector<std::vector<std::uint8_t>> scsiCommandsSeen(int id)
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    Target* t = targetOf(c, id);
    // A copy, so the caller can look through it while further commands arrive; a bad id gives an
    // empty list.
    return t ? t->seen : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<ScsiDmaPiece> scsiDmaPieces()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    return c.pieces;
}

void scsiTraceClear()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    // Clears the records alone; connections, faults and pending sense go on as they were.
    c.pieces.clear();
    for (Target& t : c.t)
        t.seen.clear();
}

int scsiChipSelectionTimeout()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    return c.selTimeout;
}

int scsiChipClockFactor()
{
    Chip& c = C();
    std::lock_guard<std::mutex> lk(c.m);
    // The last value written to register 9, or 0 after a board reset.
    return c.factor;
}

} // namespace sim
