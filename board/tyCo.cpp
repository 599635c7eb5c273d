/*
 * Moves bytes between one UART channel and two memory queues, and offers the channel to tasks as
 * an I/O device. Each poll carries received bytes into the read queue and queued bytes out to the
 * chip; task calls work on the queues and sleep on a semaphore when there is nothing to read or no
 * room to write. The mutex guards the queues, while intLock keeps sequences of register accesses
 * together. tyCoDrv has to succeed before tyCoDevCreate, and until the device exists polls do
 * nothing and reads and writes return -1.
 */
#include "board/tyCo.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

constexpr int kChannels = 1;

// The UART's registers lie 8 bytes apart: register 5 is at 0xb5000044 + 40 = 0xb500006c.
std::uint32_t reg(int r) { return 0xb5000044u + 8u * unsigned(r); }

struct Tty {
    ios::DevHeader hdr;
    SemId rdSem = 0, wrSem = 0; // given when bytes come in and when room is made
    std::mutex m;
    std::deque<char> rd, wr;
    std::size_t rdSize = 0, wrSize = 0;
    bool created = false;
    std::string name;
    int lsrEvents = 0, lastLsr = 0, msrEvents = 0, lastMsr = 0;
    int options = 0;
    // The receive interrupt is off while the read buffer is full: the next
    // byte waits in the UART and the far side is held (as by the line's
    // handshake) until a read makes room, rather than being lost.
    bool rxHeld = false;
};

Tty channel0;
bool installed = false;
int drvNum = -1;

struct Baud {
    int rate;
    std::uint8_t hi, lo;
};
// hi and lo are the two bytes of the UART's divisor. 9600 has 0x0034 = 52, and half that rate,
// 4800, has twice the divisor, 0x0068 = 104.
const Baud baudTable[] = {
    {50, 0x27, 0x0F},  {75, 0x1A, 0x0A},   {110, 0x12, 0x35},  {134, 0x0E, 0x87},  {150, 0x0D, 0x05},
    {300, 0x06, 0x82}, {600, 0x03, 0x41},  {1200, 0x01, 0xA0}, {1800, 0x01, 0x15}, {2000, 0x00, 0xFB},
    {2400, 0x00, 0xD0}, {4800, 0x00, 0x68}, {7200, 0x00, 0x45}, {9600, 0x00, 0x34}, {19200, 0x00, 0x1A},
    {38400, 0x00, 0x0D}, {56000, 0x00, 0x08},
};

void out(int r, std::uint32_t v) { sim::regWrite(reg(r), v); } // the layer drains the write buffer
std::uint32_t in(int r) { return sim::regRead(reg(r)) & 0xFF; }

void tyClrInts()
{
    // Each pass reads the interrupt identification and clears that cause in the way the chip
    // needs, until 1 says nothing is pending. The limit of 64 keeps a cause that never clears from
    // hanging the start-up.
    for (int guard = 0; guard < 64; ++guard) {
        std::uint32_t id = in(2);
        if (id == 1)
            return;
        switch (id & 7) {
        case 6: in(5); break;
        case 4: in(0); break;
        // The empty-transmitter cause is ended by turning its enable bit off, as there is no byte
        // to send here.
        case 2: out(1, in(1) & ~0x02u); break;
        default: in(6); break;
        }
    }
}

// The next byte the tty buffers hand to the transmitter.
bool txNext(Tty& t, char& c)
{
    {
        std::lock_guard<std::mutex> lk(t.m);
        if (t.wr.empty())
            return false;
        c = t.wr.front();
        t.wr.pop_front();
    }
    // Given after the mutex is released, so a woken writer does not run straight into a held lock.
    if (t.wrSem)
        semGive(t.wrSem);
    return true;
}

int tyCoInt(Tty& t)
{
    for (;;) {
        std::uint32_t id = in(2);
        if (id == 1)
            return 0;
        switch (id & 7) {
        case 6:
            // Reading the line status is also what clears this cause in the UART.
            t.lastLsr = int(in(5));
            ++t.lsrEvents;
            break;
        case 4: {
            bool full;
            {
                std::lock_guard<std::mutex> lk(t.m);
                full = t.rd.size() >= t.rdSize;
                t.rxHeld = t.rxHeld || full;
            }
            // Switching the receive interrupt off ends the cause. With the byte left unread it
            // would otherwise stay pending, and this loop would never see 1.
            if (full) {
                out(1, in(1) & ~0x01u); // the byte stays in the UART
                break;
            }
            char c = char(in(0));
            {
                std::lock_guard<std::mutex> lk(t.m);
                t.rd.push_back(c);
            }
            if (t.rdSem)
                semGive(t.rdSem);
            break;
        }
        case 2: {
            char c;
            if (txNext(t, c)) {
                out(0, std::uint8_t(c));
                out(1, in(1) | 0x02u);
            } else {
                // With nothing left to send the transmit interrupt goes off; tyCoStartup turns it
                // on again after a later write.
                out(1, in(1) & ~0x02u);
            }
            break;
        }
        default:
            t.lastMsr = int(in(6));
            ++t.msrEvents;
            break;
        }
    }
}

// A read made room: the held byte and what follows it come in again.
void receiveAgain(Tty& t)
{
    // The lock covers both the test and the read-modify-write of register 1. If the buffer is
    // still full, rxHeld stays set for a later read to deal with.
    int key = intLock();
    bool held;
    {
        std::lock_guard<std::mutex> lk(t.m);
        held = t.rxHeld && t.rd.size() < t.rdSize;
        if (held)
            t.rxHeld = false;
    }
    if (held)
        out(1, in(1) | 0x01u);
    intUnlock(key);
}

// Hands the next queued byte to the UART directly, since tyCoInt gets no transmit cause while that
// interrupt is off. From then on tyCoInt feeds the queue one byte per cause.
void tyCoStartup(Tty& t)
{
    char c;
    if (t.created && txNext(t, c)) {
        out(0, std::uint8_t(c));
        out(1, in(1) | 0x02u);
    }
}

// ---- The device in the I/O system ----------------------------------------------

ios::FileHandle tyOpen(ios::DevHeader* dev, const char*, int, int)
{
    // The handle is just the device header. The other calls ignore it and use channel0, the one
    // channel there is.
    return reinterpret_cast<ios::FileHandle>(dev);
}

ios::FileHandle tyCreate(ios::DevHeader* dev, const char* name, int flags)
{
    return tyOpen(dev, name, flags, 0);
}

int tyClose(ios::FileHandle) { return OK; }

// Waits until bytes are there, then takes what there is (at most count).
int tyRead(ios::FileHandle, char* buffer, int count)
{
    if (count <= 0)
        return 0;
    for (;;) {
        int n = tyCoRead(0, buffer, count);
        // 0 means the queue was empty, so the task sleeps and looks again; -1 is passed on at
        // once. The semaphore is binary, so several received bytes may give just one wake-up, and
        // the loop rechecks the queue rather than counting gives.
        if (n != 0)
            return n;
        if (semTake(channel0.rdSem, WAIT_FOREVER) != OK)
            return ERROR;
    }
}

// Queues every byte, waiting for room as the transmitter empties the buffer.
int tyWrite(ios::FileHandle, const char* data, int count)
{
    int done = 0;
    while (done < count) {
        int n = tyCoWrite(0, data + done, count - done);
        // Bytes already queued are reported in preference to the error.
        if (n < 0)
            return done ? done : ERROR;
        done += n;
        if (done < count && semTake(channel0.wrSem, WAIT_FOREVER) != OK)
            return done;
    }
    return done;
}

int tyIoctl(ios::FileHandle, int request, std::intptr_t arg)
{
    return tyCoIoctl(0, request, arg);
}

} // namespace

void tyCoReset()
{
    installed = false;
    drvNum = -1;
    std::lock_guard<std::mutex> lk(channel0.m);
    channel0.rd.clear();
    channel0.wr.clear();
    channel0.created = false;
    channel0.rdSem = channel0.wrSem = 0; // the kernel's objects go with it
    channel0.hdr = ios::DevHeader{};
    channel0.lsrEvents = channel0.msrEvents = 0;
    channel0.options = 0;
    channel0.rxHeld = false;
}

int tyCoHrdInit(int)
{
    // Interrupts go off before the pending causes are cleared, so no new ones are raised
    // meanwhile. 0x83 in register 3 makes registers 0 and 1 the divisor, here 0x0034 for 9600
    // baud. 0x0B switches them back and sets 8 data bits, odd parity and one stop bit.
    int key = intLock();
    out(1, 0);
    tyClrInts();
    out(3, 0x83);
    out(1, 0x00);
    out(0, 0x34);
    out(3, 0x0B);
    // Throws away received bytes while the data-ready bit is up, with a limit in case it never
    // drops.
    for (int guard = 0; guard < 4096 && (in(5) & 0x01); ++guard)
        in(0);
    intUnlock(key);
    return 0;
}

int tyCoDrv()
{
    if (installed)
        return 0;
    tyCoHrdInit(0);
    ios::DriverProcs procs;
    procs.create = tyCreate;
    procs.open = tyOpen;
    procs.close = tyClose;
    procs.read = tyRead;
    procs.write = tyWrite;
    procs.ioctl = tyIoctl;
    drvNum = ios::iosDrvInstall(procs);
    if (drvNum == ERROR)
        return -1;
    installed = true;
    return 0;
}

int tyCoDevCreate(const char* name, int channel, int readBufferSize, int writeBufferSize)
{
    if (!installed) {
        errnoSet(S_iosLib_DRIVER_GLUT);
        return -1;
    }
    if (channel < 0 || channel >= kChannels || channel0.created || readBufferSize <= 0 || writeBufferSize <= 0)
        return -1;
    {
        std::lock_guard<std::mutex> lk(channel0.m);
        channel0.rdSize = std::size_t(readBufferSize);
        channel0.wrSize = std::size_t(writeBufferSize);
        channel0.name = name ? name : "";
    }
    channel0.rdSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    channel0.wrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!channel0.rdSem || channel0.rdSem == ERROR || !channel0.wrSem || channel0.wrSem == ERROR)
        return -1;
    out(1, 5); // receive data and line status
    channel0.created = true;
    if (ios::iosDevAdd(&channel0.hdr, channel0.name.c_str(), drvNum) == ERROR) {
        channel0.created = false;
        return -1;
    }
    return 0;
}

int tyCoIoctl(int, int request, std::intptr_t argument)
{
    if (request == ios::FIONREAD || request == ios::FIOFLUSH) {
        std::lock_guard<std::mutex> lk(channel0.m);
        if (request == ios::FIOFLUSH) {
            channel0.rd.clear();
            channel0.wr.clear();
        } else if (int* count = reinterpret_cast<int*>(argument)) {
            *count = int(channel0.rd.size());
        }
    }
    // receiveAgain locks the mutex itself, and std::mutex is not recursive, so it must wait until
    // the block above has let go.
    if (request == ios::FIOFLUSH)
        receiveAgain(channel0);
    if (request == ios::FIONREAD || request == ios::FIOFLUSH)
        return 0;
    if (request == FIOSETOPTIONS || request == FIOGETOPTIONS) {
        std::lock_guard<std::mutex> lk(channel0.m);
        if (request == FIOGETOPTIONS)
            return channel0.options;
        channel0.options = int(argument);
        return 0;
    }
    if (request != FIOBAUDRATE)
        return -1; // no other request of the line discipline is kept
    for (const Baud& b : baudTable) {
        if (b.rate != argument)
            continue;
        // While 0x83 is in register 3, registers 0 and 1 hold the divisor. The old line control
        // must therefore go back before ier is written, or ier would land in the divisor's high
        // byte.
        int key = intLock();
        std::uint32_t lcr = in(3), ier = in(1);
        out(3, 0x83);
        out(1, b.hi);
        out(0, b.lo);
        out(3, lcr);
        out(1, ier);
        intUnlock(key);
        return 0;
    }
    return -1;
}

int tyCoIntPoll()
{
    return channel0.created ? tyCoInt(channel0) : 0;
}

bool tyCoSending()
{
    if (!channel0.created)
        return false;
    std::lock_guard<std::mutex> lk(channel0.m);
    return !channel0.wr.empty();
}

int tyCoRead(int channel, char* buffer, int maxBytes)
{
    if (channel != 0 || !channel0.created || maxBytes < 0)
        return -1;
    int n = 0;
    {
        std::lock_guard<std::mutex> lk(channel0.m);
        while (n < maxBytes && !channel0.rd.empty()) {
            buffer[n++] = channel0.rd.front();
            channel0.rd.pop_front();
        }
    }
    if (n > 0)
        receiveAgain(channel0);
    return n;
}

int tyCoWrite(int channel, const char* data, int n)
{
    if (channel != 0 || !channel0.created || n < 0)
        return -1;
    int taken = 0;
    {
        std::lock_guard<std::mutex> lk(channel0.m);
        // Takes what fits and no more: with a buffer of 4 holding 3, a write of 5 takes 1 and
        // returns 1, and tyWrite waits for room for the rest.
        while (taken < n && channel0.wr.size() < channel0.wrSize)
            channel0.wr.push_back(data[taken++]);
    }
    int key = intLock();
    tyCoStartup(channel0);
    intUnlock(key);
    return taken;
}
