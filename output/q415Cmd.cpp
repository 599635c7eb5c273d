// The engine command protocol: commands through the video board's mailbox,
// one reply byte each, read with a time-out so that a silent machine
// controller cannot hold the command lock for ever.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "output/vidBoard.h"

// Turns the print engine's questions and orders into byte exchanges with the copier's machine
// controller and turns the reply bits into status numbers. Ordinary commands go through
// sendMsgQ415, which adds parity, drops old replies and resends on a parity error; power check,
// print start and stop are written raw. The status functions read a summary byte first and follow
// its bits to detail registers, writing what they find into the caller's EngineStatus. q415_print
// sets up a run and starts it, and q415_print_finish_status then watches it to its end. The
// command lock and mcLost are shared by these paths.
int qbxFlagTonerLowError = 0;

namespace {

// Stands for the latest exchange, not for a whole sequence: a failure sets it and the next good
// reply clears it. It is atomic because q415McLost reads it without the command lock.
std::atomic<bool> mcLost{false};

// The command lock, taken again by a task that holds it.
struct McLock {
    // A register read is two sends, page then register number, and the machine controller sees
    // only the order of bytes. Functions such as q415_status therefore hold the lock round their
    // whole sequence, and the sends inside take it again.
    McLock() { semTake(mcSem, WAIT_FOREVER); }
    ~McLock() { semGive(mcSem); }
    McLock(const McLock&) = delete;
    McLock& operator=(const McLock&) = delete;
};

void drainReplies(int engine)
{
    // A reply that came after its command had timed out may still be queued. Left there, it would
    // be read as the answer to the next command and every later reply would be one behind.
    std::uint8_t stale;
    while (msgsRecvd(engine) > 0 && vidMcReadTimed(engine, &stale, NO_WAIT) == 0) {
    }
}

// Writes a raw message and reads its reply: the byte, or -1.
int exchange(int engine, const std::uint8_t* bytes, int n)
{
    if (vidMcWriteMsg(engine, bytes, n) != 0) {
        mcLost = true;
        return -1;
    }
    std::uint8_t r = 0;
    // One wait is 50 ticks. While a byte stands in the mailbox up to four more follow, so a reply
    // can take 250 ticks before it counts as missing.
    int got = vidMcReadTimed(engine, &r, kMcReplyTicks);
    // An answer that stands in the mailbox is late, not missing: its
    // interrupt waits behind others (the lowest line of the board, it comes
    // after the clock's, and a held-up clock catches its ticks up at once).
    for (int more = 0; got != 0 && more < kMcLateWaits && vidMcByteWaiting(engine); ++more)
        got = vidMcReadTimed(engine, &r, kMcReplyTicks);
    if (got != 0) {
        mcLost = true;
        return -1;
    }
    mcLost = false;
    return r;
}

// The value sits in bits 1 to 6, so 0x7E gives 63 and bit 0 is dropped. Test for -1 before
// calling: data(-1) is 63 too, which looks like a real value.
int data(int reply) { return (reply & 0x7E) >> 1; }

// A register of page F1 or F4: the reply to the register number, or -1.
int readRegister(int engine, int page, int r)
{
    if (sendMsgQ415(engine, page) < 0)
        return -1;
    return sendMsgQ415(engine, r);
}

// The sign test matters: -1 has all its bits set and would otherwise match every mask, turning a
// missing answer into a reported condition.
bool has(int reply, int bits) { return reply >= 0 && (reply & bits); }

} // namespace

bool q415McLost() { return mcLost.load(); }

// Clears memory only and sends nothing. The low-toner setting stays off until
// q415GetLowTonerBehavior reads it again.
void q415ProtocolReset()
{
    mcLost = false;
    qbxFlagTonerLowError = 0;
}

int odd_parity(int byte)
{
    // Each v &= v - 1 removes the lowest set bit, so the loop runs once for each one. The result
    // is the bit that makes an even count odd: 0x1E has four ones and gives 1, 0x02 has one and
    // gives 0.
    int ones = 0;
    for (int v = byte & 0xFF; v; v &= v - 1)
        ++ones;
    return (ones & 1) ? 0 : 1;
}

int sendMsgQ415(int engine, int code)
{
    McLock lock;
    drainReplies(engine);
    // Parity is put into bit 0 by OR, so values are sent from bit 1 up: 0x1E leaves as 0x1F, and
    // 0x00 as 0x01.
    std::uint8_t msg[2] = {0xF3, std::uint8_t((code | odd_parity(code)) & 0xFF)};
    int r = exchange(engine, msg, 2);
    // Bits 7 and 6 together report a parity error, and the same two bytes go out again. After the
    // first send and ten resends the controller counts as lost, although it did answer.
    for (int retries = 0; r >= 0 && (r & 0xC0) == 0xC0; ++retries) {
        if (retries == kMcParityRetries) {
            std::printf("sendMsgQ415: parity errors on %x, giving up\n", code);
            mcLost = true;
            return -1;
        }
        r = exchange(engine, msg, 2);
        taskDelay(1);
    }
    return r;
}

int check_power_on(int engine)
{
    McLock lock;
    drainReplies(engine);
    // This byte goes out alone, without the 0xF3 lead or parity, and the reply comes back
    // uninterpreted for initq415 to judge.
    std::uint8_t msg = 0xFA;
    return exchange(engine, &msg, 1);
}

int sendQ415PrintID(int engine)
{
    McLock lock;
    sendMsgQ415(engine, 0x8C);
    // 0x7E is the ID 63 shifted past the parity bit, the same ID checkPrinterID expects back. The
    // lock keeps it directly behind its 0x8C command. Failure is returned here as 0xFF, not -1.
    int r = sendMsgQ415(engine, 0x7E);
    if (r < 0)
        return 0xFF;
    if (r & 0x80) {
        if (r & 0x40) {
            std::printf("sendQ415PrintID: RC = %x: Command Parity Error\n", r);
        } else {
            std::printf("sendQ415PrintId: RC = %x: Command Invalid\n", r);
            std::printf("sendQ415PrintId: RC = %x: Command is %d\n", r, 126);
        }
        return 0xFF;
    }
    r = sendMsgQ415(engine, 0xF4);
    if (r < 0)
        return 0xFF;
    // The reply to the page select itself is tested. Only with bit 0x08 set is register 1 read,
    // where bit 0x02 rejects the ID; without that bit the result is still 0.
    if (r & 0x08) {
        r = sendMsgQ415(engine, 0x01);
        if (r < 0)
            return 0xFF;
        if (r & 0x02) {
            std::printf("sendQ415PrintID: RC = %x: Printer ID %x is wrong\n", r, 63);
            return 0xFF;
        }
        std::printf("sendQ415PrintID: Waiting !!\n");
    }
    return 0;
}

int initq415(int engine)
{
    std::printf("Checking Power\n");
    int r = check_power_on(engine);
    if (r < 0 || r == 0xFF) {
        std::printf("initq415:RC = %x: PPRDY inactive HIGH: POWER IS OFF!!\n", r & 0xFF);
        return -1;
    }
    // An inconclusive answer returns success without sending the printer ID, so a 0 from here does
    // not prove that the ID was accepted.
    if (r == 0x55 || r == 0xAA) {
        std::printf("initq415:RC = %x: PPRDY toggled! Inconclusive: Check power\n", r);
        return 0;
    }
    if (r == 0)
        std::printf("initq415:RC = %x: PPRDY active LOW: POWER ON !!\n", r);
    std::printf("Sending Printer ID\n");
    return sendQ415PrintID(engine) == 0xFF ? -1 : 0;
}

int q415GetPageCount(int engine)
{
    McLock lock;
    const int regs[4] = {0x1C, 0x1A, 0x19, 0x16};
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        int r = readRegister(engine, 0xF4, regs[i]);
        if (r < 0)
            return -1;
        // Each register holds six bits of the count, lowest first, 24 bits in all. Replies 0x02,
        // 0x04, 0, 0 give 1 + (2 << 6) = 129. One missing reply discards the whole count.
        count |= data(r) << (6 * i);
    }
    std::printf("PageCount = %x\n", count);
    return count;
}

int q415GetLowTonerBehavior()
{
    char value[64] = {};
    // Only the exact text "Yes" turns the setting on; a failed read or any other spelling turns it
    // off. When on, low toner becomes an error in q415_basic_status and q415_status and not just a
    // warning.
    qbxFlagTonerLowError =
        dictRead(dictSystemName(), kSysKeyTonerLowPrint, value) == 0 && std::strcmp(value, "Yes") == 0;
    return qbxFlagTonerLowError;
}

int checkLowTonerStatus(int engine, std::int32_t* warnings, int index)
{
    int r = readRegister(engine, 0xF1, 0x10);
    if (r < 0)
        return index;
    // The two tables go together by position, and their order is the order of the list. Reply 0x50
    // with index 0 stores 154 and 156 and returns 2. With no answer the index comes back
    // unchanged.
    const int bits[4] = {0x40, 0x10, 0x20, 0x08};
    const int nums[4] = {154, 156, 155, 157};
    for (int i = 0; i < 4 && index < kWarningsMax; ++i)
        if (r & bits[i])
            warnings[index++] = nums[i];
    return index;
}

int checkIndicationStatus(int engine, std::int32_t* warnings, int index)
{
    int r = readRegister(engine, 0xF4, 0x07);
    if (r < 0)
        return index;
    if ((r & 0x40) && index < kWarningsMax)
        warnings[index++] = 158;
    if ((r & 0x20) && index < kWarningsMax)
        warnings[index++] = 159;
    // The drum flag alone is not enough: the count must be non-zero and past the extended limit,
    // so a count of 0 suppresses this warning.
    if ((r & 0x10) && index < kWarningsMax && rtOPCDrumCount != 0 && rtOPCDrumCount > q415extenddrumcount)
        warnings[index++] = 160;
    return index;
}

int checkDensityControlStatus(int engine, std::int32_t* warnings, int index)
{
    int r = readRegister(engine, 0xF4, 0x08);
    if (has(r, 0x04) && index < kWarningsMax)
        warnings[index++] = 165;
    return index;
}

int q415_basic_status(int engine, EngineStatus* status)
{
    status->w[0] = kStReady;
    McLock lock;
    int r = sendMsgQ415(engine, 0x01);
    if (r < 0)
        return -1;
    if (qbxFlagTonerLowError) {
        std::int32_t warnings[kWarningsMax] = {};
        // The warning numbers are thrown away. Low toner only sets bit 0x02 in the returned byte,
        // the bit q415_status follows to the call details.
        if (checkLowTonerStatus(engine, warnings, 0) > 0)
            r |= 0x02;
    }
    return r;
}

int checkWaitDetailStatus(int engine, EngineStatus* status)
{
    int r = readRegister(engine, 0xF4, 0x01);
    // Any of the three waiting bits outranks warming up. If none of these bits is set, or no
    // answer comes, w[0] keeps what the caller put there.
    if (has(r, 0x70))
        status->w[0] = kStWaiting;
    else if (has(r, 0x08))
        status->w[0] = kStWarmingUp;
    return r;
}

namespace {
// The first flag of `bits` set in the reply gives the matching number.
bool firstMatch(int r, const int* bits, const int* nums, int n, EngineStatus* status)
{
    // Table order is priority: for the jam tables reply 0x28 gives 142, and the 0x08 flag is not
    // reported. A reply of -1 matches nothing and leaves the status alone.
    for (int i = 0; i < n; ++i) {
        if (has(r, bits[i])) {
            status->w[0] = nums[i];
            return true;
        }
    }
    return false;
}
} // namespace

int checkJamStatus(int engine, EngineStatus* status)
{
    int r = readRegister(engine, 0xF1, 0x07);
    const int bits[6] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02};
    const int nums[6] = {141, 142, 143, 144, 145, 146};
    firstMatch(r, bits, nums, 6, status);
    return r;
}

int checkServiceCallStatus(int engine, EngineStatus* status)
{
    int groups = sendMsgQ415(engine, 0x04);
    if (groups < 0)
        return groups;
    // A group bit only says where to look. When its register shows none of the listed flags, the
    // search falls through to the next group instead of returning.
    if (groups & 0x40) {
        const int bits[5] = {0x40, 0x20, 0x10, 0x08, 0x02};
        const int nums[5] = {166, 167, 168, 169, 171};
        if (firstMatch(readRegister(engine, 0xF1, 0x0B), bits, nums, 5, status))
            return groups;
    }
    if (groups & 0x20) {
        const int bits[2] = {0x40, 0x20};
        const int nums[2] = {175, 176};
        if (firstMatch(readRegister(engine, 0xF1, 0x13), bits, nums, 2, status))
            return groups;
    }
    if (groups & 0x10) {
        const int bits[2] = {0x04, 0x02};
        const int nums[2] = {177, 178};
        if (firstMatch(readRegister(engine, 0xF1, 0x23), bits, nums, 2, status))
            return groups;
    }
    if (groups & 0x04) {
        const int bits[5] = {0x20, 0x10, 0x08, 0x04, 0x02};
        const int nums[5] = {180, 181, 182, 183, 184};
        if (firstMatch(readRegister(engine, 0xF1, 0x0D), bits, nums, 5, status))
            return groups;
    }
    if (groups & 0x02) {
        int e = readRegister(engine, 0xF4, 0x0E);
        if (has(e, 0x40)) {
            status->w[0] = 193;
            return groups;
        }
        // Register 0x0E is one more level of summary. If bit 0x08 leads to no match in register
        // 0x10, bit 0x20 still gets its turn.
        if (has(e, 0x08)) {
            const int bits[2] = {0x04, 0x02};
            const int nums[2] = {185, 186};
            if (firstMatch(readRegister(engine, 0xF4, 0x10), bits, nums, 2, status))
                return groups;
        }
        if (has(e, 0x20)) {
            const int bits[6] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02};
            const int nums[6] = {187, 188, 189, 190, 191, 192};
            firstMatch(readRegister(engine, 0xF4, 0x15), bits, nums, 6, status);
        }
    }
    return groups;
}

int checkCallDetailStatus(int engine, EngineStatus* status)
{
    int s = sendMsgQ415(engine, 0x02);
    if (s < 0)
        return s;
    if (s & 0x40) {
        const int bits[4] = {0x40, 0x20, 0x10, 0x08};
        const int nums[4] = {126, 127, 128, 129};
        firstMatch(readRegister(engine, 0xF1, 0x15), bits, nums, 4, status);
        return s;
    }
    if (s & 0x20) {
        const int bits[6] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02};
        const int nums[6] = {130, 131, 132, 133, 134, 135};
        firstMatch(readRegister(engine, 0xF4, 0x02), bits, nums, 6, status);
        return s;
    }
    if (s & 0x08) {
        checkJamStatus(engine, status);
        return s;
    }
    checkServiceCallStatus(engine, status);
    // The fallback applies only if w[0] is still kStReady, so the caller must set that first, as
    // q415_status does. With both bits set, 147 wins over 148.
    if (status->w[0] == kStReady && (s & 0x06))
        status->w[0] = (s & 0x04) ? 147 : 148;
    return s;
}

int checkPaperStatus(int engine, EngineStatus* status)
{
    int s = sendMsgQ415(engine, 0x02);
    if (s < 0)
        return s;
    // The early returns leave the tray words w[2] to w[4] and w[6] to w[9] as they were; they are
    // refreshed only when the function gets past these conditions.
    if (s & 0x04) {
        status->w[0] = 147;
        return s;
    }
    int f = readRegister(engine, 0xF1, 0x08);
    if (has(f, 0x40)) {
        status->w[0] = 149;
        return f;
    }
    if (has(f, 0x10)) {
        status->w[0] = 147;
        return f;
    }
    if (has(f, 0x02)) {
        status->w[0] = 126;
        return f;
    }
    int r25 = sendMsgQ415(engine, 0x25);
    status->w[9] = has(r25, 0x20) ? 1 : 0;
    status->w[6] = data(sendMsgQ415(engine, 0x0B));
    if (status->w[9] == 1) {
        status->w[7] = data(sendMsgQ415(engine, 0x0D));
    } else {
        // w[2], w[3] and w[4] belong to trays 1, 2 and 3. An absent second cassette is marked 1
        // here, and the line for w[3] below keeps that mark when bit 0x20 is set.
        status->w[3] = 1;
        status->w[7] = 0;
    }
    status->w[8] = data(sendMsgQ415(engine, 0x13));
    int p = sendMsgQ415(engine, 0x2A);
    if (p < 0)
        return p;
    status->w[2] = (p & 0x40) ? 0 : 1;
    status->w[3] = (p & 0x20) ? status->w[3] : 1;
    status->w[4] = (p & 0x04) ? 0 : 1;
    return p;
}

int q415_status(int engine, EngineStatus* status, int paperOnly)
{
    McLock lock;
    // This branch does not reset w[0] and returns 0 even when the controller is lost, so callers
    // look at w[0] or mcLost.
    if (paperOnly) {
        if (checkPaperStatus(engine, status) < 0)
            status->w[0] = kStDisconnected;
        return 0;
    }
    status->w[0] = kStReady;
    int r = sendMsgQ415(engine, 0x01);
    if (r < 0) {
        status->w[0] = kStDisconnected;
        return 1;
    }
    bool found = false;
    // The order is the priority: waiting, then a call for the operator or service, then stop. A
    // call bit without any detail behind it does not count as a condition.
    if (r & 0x08) {
        status->w[0] = kStWaiting;
        checkWaitDetailStatus(engine, status);
        found = true;
    } else if (r & 0x02) {
        checkCallDetailStatus(engine, status);
        found = status->w[0] != kStReady;
    } else if (r & 0x10) {
        if (!(r & 0x20)) {
            sendMsgQ415(engine, 0x08);
            sendMsgQ415(engine, 0x5D);
        }
        status->w[0] = kStStop;
        found = true;
    }
    if (!found && qbxFlagTonerLowError) {
        std::int32_t warnings[kWarningsMax] = {};
        if (checkLowTonerStatus(engine, warnings, 0) > 0) {
            status->w[0] = kStTonerLowError;
            found = true;
        }
    }
    // The detail functions leave w[0] alone when a reply is missing, so a loss in the middle could
    // pass as ready. This last test overrides whatever was found.
    if (mcLost) {
        status->w[0] = kStDisconnected;
        found = true;
    }
    return found ? 1 : 0;
}

int q415_warning_status(int engine, EngineStatus* status)
{
    McLock lock;
    int w = sendMsgQ415(engine, 0x1F);
    // The slots are cleared before the reply is tested, so old warnings vanish even without an
    // answer. Each helper then appends from n, and the count returned is the last n.
    for (int i = 0; i < kWarningsMax; ++i)
        status->w[kWarningFirst + i] = 0;
    if (w < 0)
        return 0;
    std::int32_t* list = &status->w[kWarningFirst];
    int n = 0;
    if (w & 0x08)
        n = checkLowTonerStatus(engine, list, n);
    if (w & 0x10)
        n = checkIndicationStatus(engine, list, n);
    if (w & 0x04)
        n = checkDensityControlStatus(engine, list, n);
    return n;
}

int checkPrinterID(int engine, EngineStatus* status)
{
    int r = sendMsgQ415(engine, 0x3E);
    // The test for -1 has to stay: data(-1) is 0x3F, and a silent controller would pass as the
    // right printer.
    if (r < 0 || data(r) != 0x3F) {
        status->w[0] = kStWrongId;
        return 0;
    }
    return 1;
}

int getCassetteFeedStatus(int engine)
{
    int r = sendMsgQ415(engine, 0x15);
    int tray = 0;
    // Later tests overwrite earlier ones, so 0x60 gives tray 2. The result is 0 when no feed bit
    // is set or no answer came.
    if (has(r, 0x40))
        tray = 1;
    if (has(r, 0x20))
        tray = 2;
    if (has(r, 0x04))
        tray = 3;
    return tray;
}

int q415_slow_print_mode(int engine, int on)
{
    McLock lock;
    int r = sendMsgQ415(engine, 0x1F);
    if (r < 0)
        return -1;
    // The mode is written only when it differs from the one wanted. The loop below then waits for
    // the switch with the command lock held, so other tasks' commands wait too.
    bool isOn = r & 0x40;
    if (on && !isOn) {
        sendMsgQ415(engine, 0xAD);
        sendMsgQ415(engine, 0x02);
    } else if (!on && isOn) {
        sendMsgQ415(engine, 0xAD);
        sendMsgQ415(engine, 0x00);
    }
    for (int polls = 0; polls < 100; ++polls) { // bounded: a machine controller that never switches
        r = sendMsgQ415(engine, 0x1F);
        if (r < 0)
            return -1;
        if (bool(r & 0x40) == bool(on))
            return 0;
        taskDelay(1);
    }
    return -1;
}

int sendQ415PrintCommand(int engine)
{
    int r = sendMsgQ415(engine, 0x01);
    // The run starts only if bit 0x40 is set or the reply is exactly 0x01, with no other bit on.
    if (r < 0 || (!(r & 0x40) && r != 0x01))
        return 1;
    vidWriteCmd(engine, 0, 0x1C);
    std::printf("vidMcWriteMsg McCom is %x, PrCom is %x\n", 1, 255);
    // Here 0xF4 leads a raw message; it is not the register page. No reply is read, and one that
    // comes is dropped by the next command's drainReplies. The caller holds the lock.
    const std::uint8_t start[2] = {0xF4, 0x00};
    if (vidMcWriteMsg(engine, start, 2) != 0) {
        mcLost = true;
        return 1;
    }
    return 0;
}

int q415_print(int engine, EngineStatus* status, int colourMode, int tray, int sizeCode, int finish, int media)
{
    (void)media; // passed, not sent
    std::printf("Q415Print\n");
    // A disconnect left from earlier would make q415_print_finish_status give up this run at the
    // first missing reply.
    q415State.disconnected = 0;
    McLock lock;
    int b = sendMsgQ415(engine, 0x01);
    if (b < 0)
        return 1;
    std::printf("<Q415Print>: BASIC STATUS is %x\n", b);
    if (tray == 1) {
        sendMsgQ415(engine, 0x4C);
    } else if (tray == 3) {
        sendMsgQ415(engine, 0x4F);
        sendMsgQ415(engine, 0x9D);
        // Doubling moves the size code clear of the parity bit: letter, 4, is sent as 0x08, and
        // B5, 9, as 0x12, which parity makes 0x13.
        sendMsgQ415(engine, (sizeCode * 2) & 0xFF);
    } else if (tray == 2) {
        // w[9] comes from checkPaperStatus, so the status passed in must have been through a paper
        // check before tray 2 is asked for.
        if (status->w[9] != 1) {
            status->w[0] = kStNoCassette2;
            return 1;
        }
        sendMsgQ415(engine, 0x52);
    }
    sendMsgQ415(engine, 0x8A);
    if (colourMode == 8) {
        std::printf("SETTING CMYK MODE!\n");
        sendMsgQ415(engine, 0x1E);
    } else {
        std::printf("SETTING BLACK ONLY MODE!\n");
        sendMsgQ415(engine, 0x02);
    }
    q415_slow_print_mode(engine, gl_slowPrint && colourMode == 8);
    sendMsgQ415(engine, 0x8F);
    if (finish >= 0 && finish <= 2)
        sendMsgQ415(engine, finish);
    else
        sendMsgQ415(engine, 0x8F);
    if (mcLost)
        return 1;
    return sendQ415PrintCommand(engine);
}

namespace {

// One look at a print run under way (the flags and the count of sheets
// between the pre-register position and the delivery go on from look to
// look): 1 on a fault, 0 while it goes on, the flags once it has ended, -1
// when the machine controller did not answer.
int finishLook(int engine, EngineStatus* status, int& f, int& n)
{
    // In f, 0x80 means the run was seen going and 0x40 that it ended, which needs 0x80 first so
    // that a slow start is not taken for an end. 0x08 marks an empty feeding tray already noted,
    // 0x20 a sheet now at pre-register, 0x02 one at the delivery, and 0x04 one just delivered.
    int sr0 = sendMsgQ415(engine, 0x01);
    if (sr0 < 0)
        return -1;
    if (sr0 & 0x20)
        f |= 0x80;
    else if (f & 0x80)
        f |= 0x40;
    if (sr0 & 0x16) {
        int sr1 = sendMsgQ415(engine, 0x02);
        if (sr1 < 0)
            return -1;
        if (sr1 & 0xEE)
            return 1;
        if ((sr1 & 0x10) && !(f & 0x08)) {
            int tray = getCassetteFeedStatus(engine);
            q415_status(engine, status, 1);
            if (mcLost)
                return -1;
            // An empty feeding tray is a fault only before the run was seen going. Later it is
            // noted once and the watch goes on, since sheets may still be on their way.
            if (tray >= 1 && tray <= 3 && status->w[1 + tray] == 1) {
                if (f & 0x80)
                    f |= 0x08;
                else
                    return 1;
            }
        }
    }
    int d = readRegister(engine, 0xF4, 0x0D);
    if (d < 0)
        return -1;
    if (d & 0x20) {
        f |= 0x10;
        // Bit 0x20 of f makes one sheet count once, however many looks find it at the sensor.
        if (!(f & 0x20)) {
            std::printf("Detected Pre register\n");
            f |= 0x20;
            ++n;
        }
    } else {
        f &= ~0x20;
        if (n == 0)
            f &= ~0x10;
    }
    if (d & 0x02) {
        f |= 0x02;
    } else if (f & 0x02) {
        std::printf("Detected sheet delivered\n");
        f &= ~0x02;
        f |= 0x04;
        if (n > 0)
            --n;
        if (gl_q415FinishedPrint)
            f |= 0x40;
    } else {
        f &= ~0x04;
    }
    // A one-sheet run may go 0x80, 0xB0 at pre-register, 0x92 at the delivery, 0x94 once
    // delivered, then 0xC0 when the running bit drops. Ended flags include 0xC0, so they cannot be
    // mistaken for the fault value 1.
    return (f & 0x80) && (f & 0x40) ? f : 0;
}

} // namespace

// A machine controller that stops answering in the middle of a run (late
// once on a busy host, or away for a while) does not end the run: sheets
// may be on their way, and only the run's end tells how many came out.
// The engine shows it as not connected and goes on looking until it
// answers, then the watch goes on where it was.  Only a disconnect from
// the console gives the run up.
int q415_print_finish_status(int engine, EngineStatus* status, int)
{
    int f = 0, n = 0;
    bool lostShown = false;
    for (;;) {
        int r = finishLook(engine, status, f, n);
        if (r > 0)
            return r;
        if (r < 0) {
            if (q415State.disconnected)
                return 1;
            status->w[0] = kStDisconnected;
            q415DisplayCopierError(engine, status);
            lostShown = true;
        } else if (lostShown) {
            status->w[0] = kStReady;
            q415DisplayCopierError(engine, status);
            lostShown = false;
        }
        taskDelay(100);
    }
}

int mcStopPrint(int engine)
{
    McLock lock;
    std::printf("STOPPING PRINT ON MC:!\n");
    // Sent raw and without waiting for a reply; the result tells only whether the write succeeded.
    const std::uint8_t stop = 0xF5;
    return vidMcWriteMsg(engine, &stop, 1);
}

int q415sleep(int engine, int on)
{
    McLock lock;
    sendMsgQ415(engine, 0x80);
    sendMsgQ415(engine, on ? 0x02 : 0x00);
    sendMsgQ415(engine, 0x46);
    // Only the last reply decides the result; the three sends before it are not checked.
    return sendMsgQ415(engine, 0x45) < 0 ? -1 : 0;
}

int q415sleep1(int engine)
{
    McLock lock;
    sendMsgQ415(engine, 0x80);
    return sendMsgQ415(engine, 0x02) < 0 ? -1 : 0;
}

int q415Wake(int engine)
{
    McLock lock;
    return sendMsgQ415(engine, 0x46) < 0 ? -1 : 0;
}

int writeMcMem(int engine, int addr, int value)
{
    McLock lock;
    return vidMcWriteMem(engine, addr, value);
}

int printMcRange(int engine, int first, int last)
{
    McLock lock;
    // Both ends are included, and first greater than last prints just the line end.
    for (int a = first; a <= last; ++a)
        std::printf("%2x ", vidMcReadMem(engine, a) & 0xFF);
    std::printf("\n");
    return 0;
}
