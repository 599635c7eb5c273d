/*
 * Runs SCSI commands on the devices of a bus and presents disks as block devices. A command is
 * built into a ScsiTransaction and handed to scsiTransact, which takes the controller's and then
 * the device's semaphore, lets phaseSequence follow the bus phases the target asks for, and has
 * judgeStatus turn the status byte into OK or ERROR plus errno. The commands judgeStatus itself
 * needs go straight to phaseSequence, because the semaphores are already held. Physical devices
 * live in the controller's physDevArr at busId * 8 + lun, and each keeps a mutex-guarded list of
 * the block devices made on it. A controller comes first, then scsiPhysDevCreate or
 * scsiAutoConfig, then scsiBlkDevCreate; deletion goes the other way round.
 */
#include "board/scsiLib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ios.h"

// The default controller: functions here that accept a null ctrl for the system's controller fall
// back on this one, and fail or print a notice while it is null too.
ScsiCtrl* pSysScsiCtrl = nullptr;
// Nonzero prints each bus phase, the messages received and the retries to stdout.
int scsiDebug = 0;

namespace {

// Opcodes.
constexpr std::uint8_t kTestUnitReady = 0x00, kReqSense = 0x03, kFormatUnit = 0x04, kRead6 = 0x08,
                       kWrite6 = 0x0A, kInquiry = 0x12, kModeSelect = 0x15, kModeSense = 0x1A,
                       kReadCapacity = 0x25, kRead10 = 0x28, kWrite10 = 0x2A;
// Status bytes.
constexpr std::uint8_t kStatusGood = 0x00, kStatusCheck = 0x02, kStatusBusy = 0x08;
// Sense keys.
constexpr int kNoSense = 0, kRecovered = 1, kNotReady = 2, kUnitAttention = 6, kDataProtect = 7,
              kVendorSpecific = 9;

constexpr int kSecond = kTicksPerSecond;
constexpr int kStdTimeout = 5 * kSecond;

void debugf(const char* text)
{
    if (scsiDebug)
        std::fputs(text, stdout);
}

// Runs the bus phases of one transaction; the device's semaphores are held.
int phaseSequence(ScsiPhysDev* dev, ScsiTransaction* x);

// Judges a transaction's status byte; runs REQUEST SENSE for a check
// condition.  The device's semaphores are held.
int judgeStatus(ScsiPhysDev* dev, ScsiTransaction* x);

// Passes a change of medium on to each block device of dev. readOnly has three states: negative
// leaves bd_readOnly alone, 0 clears it and a positive value sets it. The list mutex keeps block
// devices from being added or removed during the walk.
void markBlkDevs(ScsiPhysDev* dev, bool readyChanged, int readOnly)
{
    semTake(dev->blkDevListMutex, WAIT_FOREVER);
    for (ScsiBlkDev* b : dev->blkDevList) {
        if (readyChanged)
            b->bd_readyChanged = true;
        if (readOnly >= 0)
            b->bd_readOnly = readOnly != 0;
    }
    semGive(dev->blkDevListMutex);
}

// Goes through phaseSequence and looks at the status itself instead of calling scsiTransact. The
// semaphores are already held, and a check condition on REQUEST SENSE must not lead back into
// judgeStatus, which would ask for sense again.
int runSense(ScsiPhysDev* dev, unsigned char* buffer, int length)
{
    ScsiTransaction s;
    scsiCmdBuild(s.cmd, &s.cmdLength, kReqSense, dev->lun, false, 0, std::uint32_t(length), 0);
    s.data = buffer;
    s.dataLength = length;
    // Extended sense gives in byte 7 how many bytes follow it, so phaseSequence first reads 8
    // bytes and then no more than that count. With -1 the whole length is read in one go.
    s.addLengthByte = dev->extendedSense ? 7 : -1;
    s.cmdTimeout = kStdTimeout;
    if (phaseSequence(dev, &s) == ERROR)
        return ERROR;
    return s.statusByte == kStatusGood ? OK : ERROR;
}

// Leaves the decoded sense in the device's last* fields, which waitReady and scsiStatusCheck read
// after a failed command, and the reason in errno, which transactRetrying tests.
int judgeStatus(ScsiPhysDev* dev, ScsiTransaction* x)
{
    // The mask drops bits 0, 6 and 7 of the status byte, so 0xC2 is judged like 0x02, a check
    // condition.
    switch (x->statusByte & 0x3E) {
    case kStatusGood:
        // Clearing the old sense on success keeps later readers of lastSenseKey from taking an
        // earlier failure for a current one.
        dev->lastSenseKey = dev->lastAddSenseCode = dev->lastAddSenseQualifier = 0;
        return OK;
    case kStatusCheck: {
        int len = std::max(dev->reqSenseDataLength, 4);
        dev->reqSenseData.assign(std::size_t(len), 0);
        if (runSense(dev, dev->reqSenseData.data(), len) == ERROR) {
            errnoSet(S_scsiLib_REQ_SENSE_ERROR);
            return ERROR;
        }
        // The short sense form has no sense key to decode, so the command just fails and the last*
        // fields keep their values.
        if (!dev->extendedSense || len < 3)
            return ERROR;
        const std::uint8_t* s = dev->reqSenseData.data();
        dev->lastSenseKey = s[2] & 0x0F;
        // The additional code and its qualifier sit in bytes 12 and 13; a shorter sense buffer
        // yields 0 for them instead of a read past its end.
        dev->lastAddSenseCode = len > 12 ? s[12] : 0;
        dev->lastAddSenseQualifier = len > 13 ? s[13] : 0;
        switch (dev->lastSenseKey) {
        case kNoSense:
        // The command did its work in both cases, with or without help from the device's error
        // recovery, so the caller sees success.
        case kRecovered: return OK;
        case kNotReady: errnoSet(S_scsiLib_DEV_NOT_READY); return ERROR;
        case kUnitAttention: {
            // Code 0x28 reports that the medium may have been changed, so the block devices are
            // told through bd_readyChanged. Other unit attentions, such as a reset, leave that
            // flag alone.
            if (dev->lastAddSenseCode == 0x28)
                markBlkDevs(dev, true, -1);
            // Whether the medium is write-protected now: the mode
            // parameter header's device-specific byte.
            unsigned char header[4] = {};
            // This MODE SENSE also bypasses scsiTransact, since the semaphores are held. If it
            // fails, its own sense is not fetched and the block devices keep their present
            // bd_readOnly.
            ScsiTransaction m;
            scsiCmdBuild(m.cmd, &m.cmdLength, kModeSense, dev->lun, false, 0, 4, 0);
            m.data = header;
            m.dataLength = 4;
            m.addLengthByte = 0;
            m.cmdTimeout = kStdTimeout;
            if (phaseSequence(dev, &m) == OK && m.statusByte == kStatusGood) {
                int wp = (header[2] & 0x80) ? 1 : 0;
                if (scsiDebug)
                    std::printf("Write-protect bit = %x.\n", wp);
                markBlkDevs(dev, false, wp);
            }
            // Set after the nested MODE SENSE, so that nothing it does to errno can hide the unit
            // attention. This value is what makes transactRetrying run the command again.
            errnoSet(S_scsiLib_UNIT_ATTENTION);
            return ERROR;
        }
        case kDataProtect: errnoSet(S_scsiLib_WRITE_PROTECTED); return ERROR;
        case kVendorSpecific: errnoSet(S_scsiLib_VENDOR_UNIQUE); return ERROR;
        default:
            if (scsiDebug)
                std::printf("scsiTransact: sense key 0x%x, additional sense code 0x%x\n", dev->lastSenseKey,
                            dev->lastAddSenseCode);
            return ERROR;
        }
    }
    case kStatusBusy:
        std::printf("device returned busy status.\n");
        errnoSet(S_scsiLib_DEV_NOT_READY);
        return ERROR;
    default: return ERROR;
    }
}

// Consumes one message from the target. Messages are only traced: none of them moves the data
// pointer or the remaining count that phaseSequence keeps.
int readMessage(ScsiCtrl* c, ScsiTransaction* x)
{
    unsigned char m = 0;
    if (c->scsiBytesIn(c, &m, 1) == ERROR)
        return ERROR;
    (void)x;
    if (m == 0x00) {
        debugf("Command Complete message received.\n");
    } else if (m == 0x01) { // extended: its length, then the bytes
        unsigned char len = 0;
        // The byte just read has to be acknowledged before the next one can be fetched, hence
        // scsiMsgInAck ahead of each further read.
        if (c->scsiMsgInAck(c) == ERROR || c->scsiBytesIn(c, &len, 1) == ERROR)
            return ERROR;
        // The length comes from one byte, at most 255, so it fits in the buffer. A length of 0
        // skips the read.
        unsigned char rest[256];
        if (len && (c->scsiMsgInAck(c) == ERROR || c->scsiBytesIn(c, rest, len) == ERROR))
            return ERROR;
        debugf("Extended message received.\n");
    } else if (m == 0x02) {
        debugf("Save Data Pointer message received.\n");
    } else if (m == 0x03) {
        debugf("Restore Pointers message received.\n");
    } else if (m == 0x04) {
        debugf("Disconnect message received.\n");
    } else if (m == 0x07) {
        debugf("Message Reject message received.\n");
    } else if (m == 0x08) {
        debugf("No Operation message received.\n");
    } else if (m & 0x80) {
        debugf("Identify message received.\n");
    } else {
        debugf("Unknown message received.\n");
    }
    // Acknowledges the last byte taken, whichever branch read it: the message code itself, or the
    // end of an extended message.
    return c->scsiMsgInAck(c);
}

// The target decides the order of the phases; this loop asks for the current one and serves it
// until the bus is free, the only way to OK. The caller holds both semaphores, or nested use could
// mix two transactions on the bus. statusByte is only fetched here; judging it is left to the
// caller.
int phaseSequence(ScsiPhysDev* dev, ScsiTransaction* x)
{
    ScsiCtrl* c = dev->ctrl;
    if (c->scsiDevSelect(c, dev, x) == ERROR) {
        debugf("scsiPhaseSequence: Unable to select device.\n");
        return ERROR;
    }
    // The progress is kept in local copies, so x itself still describes the full transfer and
    // transactRetrying can run it again unchanged.
    unsigned char* data = x->data;
    int left = x->dataLength;
    // True from the start when the reply has no length byte to look for; the data phase then asks
    // for everything that is left.
    bool lengthRead = x->addLengthByte < 0;
    // A target that never frees the bus ends the transaction all the same.
    for (int steps = 0; steps < 10000; ++steps) {
        int phase = 0;
        if (c->scsiBusPhaseGet(c, &phase) == ERROR) {
            debugf("scsiBusPhaseGet returned ERROR.\n");
            return ERROR;
        }
        if (scsiDebug)
            std::printf("scsiPhaseSequence: phase %s\n", scsiPhaseName(phase));
        switch (phase) {
        case SCSI_DATA_OUT: {
            // A data phase against the transaction's direction, or one after the expected bytes
            // have been moved, ends the transaction with an error, so the caller's buffer is not
            // overrun.
            if (left <= 0 || !x->toDevice)
                return ERROR;
            // The controller's DMA routine is preferred when it has one. Whatever it returns other
            // than ERROR counts as the whole remainder having been moved.
            int r = c->scsiDmaBytesOut ? c->scsiDmaBytesOut(c, data, left, x->cmdTimeout)
                                       : c->scsiBytesOut(c, data, left);
            if (r == ERROR)
                return ERROR;
            data += left;
            left = 0;
            break;
        }
        case SCSI_DATA_IN: {
            if (left <= 0 || x->toDevice)
                return ERROR;
            int n = left;
            // The first read stops right after the length byte, because the size of the reply is
            // not known before that. For an INQUIRY of 36 bytes with the length in byte 4, n is 5.
            if (!lengthRead)
                n = std::min(left, x->addLengthByte + 1);
            int r = c->scsiDmaBytesIn ? c->scsiDmaBytesIn(c, data, n, x->cmdTimeout) : c->scsiBytesIn(c, data, n);
            if (r == ERROR)
                return ERROR;
            if (!lengthRead) {
                lengthRead = true;
                // Continuing that INQUIRY: byte 4 holding 31 gives left = min(31, 36 - 5) = 31 for
                // the next data phase, while a value of 200 would still be cut to 31. The index
                // counts from the start of the buffer, so this has to come before data is
                // advanced. A buffer too short to reach the length byte leaves nothing more to
                // read.
                int more = n > x->addLengthByte ? data[x->addLengthByte] : 0;
                left = std::min(more, left - n);
            } else {
                left -= n;
            }
            data += n;
            break;
        }
        case SCSI_COMMAND:
            if (c->scsiBytesOut(c, x->cmd, x->cmdLength) == ERROR)
                return ERROR;
            break;
        case SCSI_STATUS:
            if (c->scsiBytesIn(c, &x->statusByte, 1) == ERROR)
                return ERROR;
            break;
        case SCSI_MSG_OUT: {
            // There is nothing to tell the target here, so a message-out phase is answered with a
            // No Operation message.
            const unsigned char nop = 0x08;
            if (c->scsiBytesOut(c, &nop, 1) == ERROR)
                return ERROR;
            break;
        }
        case SCSI_MSG_IN:
            if (readMessage(c, x) == ERROR)
                return ERROR;
            break;
        case SCSI_BUS_FREE: return OK;
        default: return ERROR; // phases 4 and 5 are undefined
        }
    }
    return ERROR;
}

// Runs a command again while it fails with a unit attention, up to 3 more times.
int transactRetrying(ScsiPhysDev* dev, ScsiTransaction* x, const char* name)
{
    int r = ERROR;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // phaseSequence writes statusByte only in a status phase, so the value of the previous
        // attempt is cleared first.
        x->statusByte = 0;
        r = scsiTransact(dev, x);
        // Other errors end the loop at once. A unit attention is reported once and then cleared by
        // the sense that judgeStatus fetched, so the next attempt usually gets through.
        if (r == OK || errnoGet() != S_scsiLib_UNIT_ATTENTION)
            break;
        if (scsiDebug)
            std::printf("%s: again\n", name);
    }
    return r;
}

// Builds a six-byte command with address 0 and the standard time-out; callers then patch the bytes
// special to their command. length has to be below 256, the limit scsiCmdBuild sets for this
// group.
ScsiTransaction command6(ScsiPhysDev* dev, std::uint8_t op, std::uint32_t length, unsigned char* data,
                         int dataLength, bool toDevice)
{
    ScsiTransaction x;
    scsiCmdBuild(x.cmd, &x.cmdLength, op, dev->lun, false, 0, length, 0);
    x.data = data;
    x.dataLength = dataLength;
    x.toDevice = toDevice;
    x.cmdTimeout = kStdTimeout;
    return x;
}

// Copies a fixed-width field as it is, padding included; out needs room for n + 1 characters.
void copyText(char* out, const unsigned char* in, int n)
{
    std::memcpy(out, in, std::size_t(n));
    out[n] = '\0';
}

// The common path of block reads and writes: checks the range against the block device, shifts the
// sector by the partition's offset and picks the six- or ten-byte command.
int rdWrt(BlkDev* blkDev, std::uint32_t sector, std::uint32_t count, unsigned char* buffer, bool write)
{
    auto* b = static_cast<ScsiBlkDev*>(blkDev);
    ScsiPhysDev* dev = b ? b->physDev : nullptr;
    // Comparing count with numBlocks - sector avoids the overflow that sector + count could have.
    // With 100 blocks, sector 90 and count 11 is refused because 11 > 10.
    if (!dev || !buffer || sector > b->numBlocks || count > b->numBlocks - sector) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    if (count == 0)
        return OK;
    std::uint32_t address = b->blockOffset + sector;
    // The six-byte form holds a 21-bit address and up to 256 blocks. Sector 0x1FFFFF still fits;
    // 0x200000 needs the ten-byte form.
    bool ten = address > 0x1FFFFF || count > 256;
    std::uint8_t op = write ? (ten ? kWrite10 : kWrite6) : (ten ? kRead10 : kRead6);
    ScsiTransaction x;
    // In the six-byte form a length byte of 0 stands for 256 blocks, which is what 256 & 0xFF
    // gives. In the ten-byte form counts from 65536 up are refused by scsiCmdBuild.
    if (scsiCmdBuild(x.cmd, &x.cmdLength, op, dev->lun, false, address, ten ? count : count & 0xFF, 0) == ERROR) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    // Computed in 64 bits because dataLength is an int: a product above 0x7FFFFFFF is refused
    // rather than wrapped.
    std::uint64_t bytes = std::uint64_t(count) * dev->blockSize;
    if (bytes > 0x7FFFFFFF) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    x.data = buffer;
    x.dataLength = int(bytes);
    x.toDevice = write;
    // One second per block plus five: 10 blocks get 15 seconds. From 2000 blocks up there is no
    // time limit.
    x.cmdTimeout = count < 2000 ? int(count + 5) * kSecond : WAIT_FOREVER;
    return transactRetrying(dev, &x, write ? "scsiWrtSecs" : "scsiRdSecs");
}

} // namespace

const char* scsiPhaseName(int phase)
{
    static const char* const names[8] = {"DATA_OUT", "DATA_IN ", "COMMAND ", "STATUS  ",
                                         "UNDEF(4)", "UNDEF(5)", "MSG_OUT ", "MSG_IN  "};
    return phase >= 0 && phase < 8 ? names[phase] : "UNKNOWN ";
}

// Lays out a command block for the group in the opcode's top three bits: 0x12 is group 0 with six
// bytes, 0x28 is group 1 with ten. cmd must have room for 12 bytes, since that many are cleared
// whatever the group. On ERROR *length is left untouched.
int scsiCmdBuild(std::uint8_t* cmd, int* length, std::uint8_t opcode, int lun, bool relAdr, std::uint32_t address,
                 std::uint32_t transferLength, std::uint8_t control)
{
    int group = opcode >> 5;
    std::memset(cmd, 0, 12);
    cmd[0] = opcode;
    switch (group) {
    case 0:
        if (address >= 0x200000 || transferLength >= 256)
            return ERROR;
        // The LUN shares this byte with the address's top five bits. LUN 2 and address 0x12345
        // give 0x41, 0x23, 0x45 in bytes 1 to 3.
        cmd[1] = std::uint8_t((lun << 5) | ((address >> 16) & 0x1F));
        cmd[2] = std::uint8_t(address >> 8);
        cmd[3] = std::uint8_t(address);
        cmd[4] = std::uint8_t(transferLength);
        cmd[5] = control;
        *length = 6;
        return OK;
    case 1:
    case 2:
    case 5: {
        if (transferLength >= 0x10000)
            return ERROR;
        int n = group == 5 ? 12 : 10;
        cmd[1] = std::uint8_t((lun << 5) | (relAdr ? 1 : 0));
        cmd[2] = std::uint8_t(address >> 24);
        cmd[3] = std::uint8_t(address >> 16);
        cmd[4] = std::uint8_t(address >> 8);
        cmd[5] = std::uint8_t(address);
        // Positions are counted from the end of the command. In a ten-byte command the length goes
        // into bytes 7 and 8, so 300 blocks (0x012C) become 0x01 and 0x2C, with the control byte
        // last.
        cmd[n - 3] = std::uint8_t(transferLength >> 8);
        cmd[n - 2] = std::uint8_t(transferLength);
        cmd[n - 1] = control;
        *length = n;
        return OK;
    }
    default: return ERROR;
    }
}

// Has to succeed before any transaction: scsiTransact takes mutexSem. syncSem starts empty, so the
// first task to take it waits until somebody gives it.
int scsiCtrlInit(ScsiCtrl* ctrl)
{
    if (!ctrl)
        return ERROR;
    ctrl->mutexSem = semMCreate(SEM_Q_PRIORITY);
    if (!ctrl->mutexSem) {
        std::printf("scsiCtrlInit: semMInit of ctrlMutexSem failed.\n");
        return ERROR;
    }
    ctrl->syncSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!ctrl->syncSem) {
        std::printf("scsiCtrlInit: semBInit of ctrlSyncSem failed.\n");
        return ERROR;
    }
    return OK;
}

int scsiTransact(ScsiPhysDev* dev, ScsiTransaction* x)
{
    if (!dev || !dev->ctrl || !x) {
        errnoSet(S_scsiLib_NO_CONTROLLER);
        return ERROR;
    }
    ScsiCtrl* c = dev->ctrl;
    int oldPriority = -1;
    // Bus work may run at a priority of its own; a negative scsiPriority leaves the calling task's
    // alone. The old priority comes back only after both semaphores have been given.
    if (c->scsiPriority >= 0) {
        taskPriorityGet(0, &oldPriority);
        taskPrioritySet(0, c->scsiPriority);
    }
    // Controller first, then device, and given back in reverse. Both stay held through judgeStatus
    // so that no other task's command can slip between a check condition and its REQUEST SENSE,
    // which would lose the sense data.
    semTake(c->mutexSem, WAIT_FOREVER);
    semTake(dev->devMutexSem, WAIT_FOREVER);
    int r = phaseSequence(dev, x);
    if (r == OK)
        r = judgeStatus(dev, x);
    semGive(dev->devMutexSem);
    semGive(c->mutexSem);
    // Target mode is never enabled on this board: nothing to re-arm.
    if (oldPriority >= 0)
        taskPrioritySet(0, oldPriority);
    return r;
}

// Runs once, without retries, so a unit attention reaches the caller; waitReady and
// scsiStatusCheck look at the sense it leaves behind.
int scsiTestUnitRdy(ScsiPhysDev* dev)
{
    ScsiTransaction x = command6(dev, kTestUnitReady, 0, nullptr, 0, false);
    return scsiTransact(dev, &x);
}

int scsiInquiry(ScsiPhysDev* dev, unsigned char* buffer, int length)
{
    ScsiTransaction x = command6(dev, kInquiry, std::uint32_t(length), buffer, length, false);
    x.addLengthByte = 4;
    return transactRetrying(dev, &x, "scsiInquiry");
}

int scsiReqSense(ScsiPhysDev* dev, unsigned char* buffer, int length)
{
    ScsiTransaction x = command6(dev, kReqSense, std::uint32_t(length), buffer, length, false);
    // Byte 7 can direct the transfer only if the buffer reaches that far. The one-byte probe in
    // scsiPhysDevCreate therefore reads its single byte directly.
    x.addLengthByte = dev->extendedSense && length > 7 ? 7 : -1;
    return scsiTransact(dev, &x);
}

int scsiModeSelect(ScsiPhysDev* dev, int pageFormat, int saveParams, unsigned char* buffer, int length)
{
    ScsiTransaction x = command6(dev, kModeSelect, std::uint32_t(length), buffer, length, true);
    // OR-ed in because command6 has already put the LUN into the top three bits of this byte.
    x.cmd[1] |= std::uint8_t((pageFormat ? 0x10 : 0) | (saveParams ? 1 : 0));
    return transactRetrying(dev, &x, "scsiModeSelect");
}

int scsiModeSense(ScsiPhysDev* dev, int pageControl, int pageCode, unsigned char* buffer, int length)
{
    ScsiTransaction x = command6(dev, kModeSense, std::uint32_t(length), buffer, length, false);
    // Page control takes the top two bits and the page code the lower six: control 2 with page 8
    // gives 0x88.
    x.cmd[2] = std::uint8_t(((pageControl & 3) << 6) | (pageCode & 0x3F));
    // The reply's length is its very first byte, so the first data phase moves just that one.
    x.addLengthByte = 0;
    return transactRetrying(dev, &x, "scsiModeSense");
}

// *lastBlock is the address of the last block, not the number of blocks. Both outputs are written
// only on success.
int scsiReadCapacity(ScsiPhysDev* dev, std::uint32_t* lastBlock, std::uint32_t* blockSize)
{
    unsigned char d[8] = {};
    ScsiTransaction x;
    scsiCmdBuild(x.cmd, &x.cmdLength, kReadCapacity, dev->lun, false, 0, 0, 0);
    x.data = d;
    x.dataLength = 8;
    x.cmdTimeout = kStdTimeout;
    if (transactRetrying(dev, &x, "scsiReadCapacity") == ERROR)
        return ERROR;
    // The reply's numbers are big-endian: bytes 00 00 02 00 make 512.
    auto word = [&](int i) {
        return (std::uint32_t(d[i]) << 24) | (std::uint32_t(d[i + 1]) << 16) | (std::uint32_t(d[i + 2]) << 8) |
               d[i + 3];
    };
    *lastBlock = word(0);
    *blockSize = word(4);
    return OK;
}

int scsiFormatUnit(ScsiPhysDev* dev, int cmpDefectList, int defListFormat, int vendorUnique, int interleave,
                   unsigned char* buffer, int length)
{
    ScsiTransaction x;
    x.cmd[0] = kFormatUnit;
    // Built by hand because this byte carries flags where scsiCmdBuild would put address bits. The
    // 0x10 bit announces a defect list and is set only when there is one to send. LUN 1 with a
    // list, cmpDefectList set and format 5 gives 0x3D.
    x.cmd[1] = std::uint8_t((dev->lun << 5) | (buffer && length ? 0x10 : 0) | (cmpDefectList ? 0x08 : 0) |
                            (defListFormat & 7));
    x.cmd[2] = std::uint8_t(vendorUnique);
    x.cmd[3] = std::uint8_t(interleave >> 8);
    x.cmd[4] = std::uint8_t(interleave);
    x.cmdLength = 6;
    x.data = buffer;
    x.dataLength = buffer ? length : 0;
    x.toDevice = true;
    return scsiTransact(dev, &x);
}

int scsiIoctl(ScsiPhysDev* dev, int function, std::intptr_t arg)
{
    if (!dev) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return ERROR;
    }
    if (function == FIOSCSICOMMAND) {
        // arg points to the caller's own transaction, which is run in place: statusByte and the
        // data come back through it.
        auto* x = reinterpret_cast<ScsiTransaction*>(arg);
        if (!x) {
            errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
            return ERROR;
        }
        return transactRetrying(dev, x, "scsiIoctl");
    }
    if (function == ios::FIODISKFORMAT)
        return scsiFormatUnit(dev, 0, 0, 0, 0, nullptr, 0);
    errnoSet(S_ioLib_UNKNOWN_REQUEST);
    return ERROR;
}

int scsiSyncTarget(ScsiPhysDev* dev)
{
    ScsiCtrl* c = dev ? dev->ctrl : nullptr;
    if (!c || !c->scsiSyncXfer) {
        errnoSet(S_scsiLib_NO_SYNC_ROUTINE);
        return ERROR;
    }
    int period = 0, offset = 0;
    if (c->scsiSyncXfer(c, dev, &period, &offset) == ERROR)
        return ERROR;
    // The first command may fail merely by reporting a pending unit attention, so one failure is
    // forgiven. The agreed period and offset are recorded only once a command has gone through
    // with them.
    if (scsiTestUnitRdy(dev) == ERROR && scsiTestUnitRdy(dev) == ERROR)
        return ERROR;
    dev->syncXferPeriod = period;
    dev->syncXferOffset = offset;
    if (scsiDebug) {
        std::printf("scsiSyncTarget:target syncXferPeriod =%d\n", period);
        std::printf("scsiSyncTarget:target syncXferOffset =%d\n", offset);
    }
    return OK;
}

namespace {

// Takes the device out of the controller's table and destroys its semaphores. No block device may
// still point to it, and nobody may be waiting on those semaphores.
void freeDev(ScsiPhysDev* dev)
{
    if (!dev)
        return;
    if (dev->ctrl) {
        ScsiPhysDev*& slot = dev->ctrl->physDevArr[dev->busId * 8 + dev->lun];
        if (slot == dev)
            slot = nullptr;
    }
    semDelete(dev->devMutexSem);
    semDelete(dev->devSyncSem);
    semDelete(dev->blkDevListMutex);
    delete dev;
}

// Waits for a disk to become ready; false when it has no medium.
bool waitReady(ScsiPhysDev* dev)
{
    taskDelay(10);
    int tries = 0;
    while (tries < 100) {
        ++tries;
        if (scsiTestUnitRdy(dev) == OK)
            break;
        std::printf("Unit %d not ready...\n", dev->busId);
        std::printf("Unit %d: SenseKey: 0x%X ASC: 0x%X, ASCQ: 0x%X\n", dev->busId, unsigned(dev->lastSenseKey),
                    unsigned(dev->lastAddSenseCode), unsigned(dev->lastAddSenseQualifier));
        // 0x04 with qualifier 0x01 means the unit is on its way to becoming ready, and 0x29
        // reports a reset. Both wait 30 ticks on top of the usual 10.
        if (dev->lastAddSenseCode == 0x04 && dev->lastAddSenseQualifier == 0x01) {
            std::printf("Waiting for unit %d to be ready\n", dev->busId);
            taskDelay(30);
        } else if (dev->lastAddSenseCode == 0x29) {
            std::printf("PowerOn reset detected\n");
            taskDelay(30);
        } else if (dev->lastAddSenseCode == 0x3A) {
            // The one case that gives up. A unit that is still not ready after 100 tries is
            // accepted all the same, and the result is true.
            std::printf("No medium in unit %d\n", dev->busId);
            return false;
        }
        taskDelay(10);
    }
    std::printf("It took %d TestUnitRdy command\n", tries);
    return true;
}

} // namespace

// Values the caller supplies spare the device a question: a positive reqSenseLength skips the
// sense probe, devType and removable both non-negative skip INQUIRY, and numBlocks and blockSize
// both nonzero skip the wait-free READ CAPACITY step. The controller's table keeps the device
// until scsiPhysDevDelete.
ScsiPhysDev* scsiPhysDevCreate(ScsiCtrl* ctrl, int busId, int lun, int reqSenseLength, int devType, int removable,
                               std::uint32_t numBlocks, std::uint32_t blockSize)
{
    if (!ctrl)
        ctrl = pSysScsiCtrl;
    if (!ctrl) {
        errnoSet(S_scsiLib_NO_CONTROLLER);
        return nullptr;
    }
    if (busId < 0 || busId > 7 || lun < 0 || lun > 7) {
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return nullptr;
    }
    if (ctrl->physDevArr[busId * 8 + lun]) {
        errnoSet(S_scsiLib_DEV_EXISTS);
        return nullptr;
    }
    auto* dev = new ScsiPhysDev;
    dev->ctrl = ctrl;
    dev->busId = busId;
    dev->lun = lun;
    dev->devMutexSem = semMCreate(SEM_Q_PRIORITY);
    dev->devSyncSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    dev->blkDevListMutex = semMCreate(SEM_Q_PRIORITY);
    // Entered in the table before the device has been probed; each failure below goes through
    // freeDev, which clears the slot again.
    ctrl->physDevArr[busId * 8 + lun] = dev;
    dev->allowRetry = true;

    // How long its sense data are.
    if (reqSenseLength > 0) {
        dev->reqSenseDataLength = reqSenseLength;
        dev->extendedSense = reqSenseLength > 4;
    } else {
        unsigned char s[256] = {};
        if (scsiReqSense(dev, s, 1) == ERROR) {
            // Saved before freeDev and the printing can change errno; scsiAutoConfig relies on
            // seeing the selection time-out.
            int e = errnoGet();
            // An empty bus id is no failure to report: nobody answered.
            if (e != S_scsiLib_SELECT_TIMEOUT)
                std::printf("scsiPhysDevCreate: REQUEST SENSE failed.\n");
            freeDev(dev);
            errnoSet(e);
            return nullptr;
        }
        // Bit 7 is ignored, so 0x70 and 0xF0 are both accepted as extended sense. 0x71 is refused,
        // and a byte such as 0x00 means the short four-byte form.
        if ((s[0] & 0x70) == 0x70 && (s[0] & 0x0F) != 0) {
            std::printf("scsiPhysDevCreate: Unknown Sense Data Format ");
            std::printf("(device not supported)\n");
            freeDev(dev);
            errnoSet(S_scsiLib_DEV_UNSUPPORTED);
            return nullptr;
        }
        if ((s[0] & 0x7F) == 0x70) {
            dev->extendedSense = true;
            if (scsiReqSense(dev, s, 8) == ERROR) {
                std::printf("scsiPhysDevCreate: REQUEST SENSE failed.\n");
                int e = errnoGet();
                freeDev(dev);
                errnoSet(e);
                return nullptr;
            }
            // Eight header bytes plus the additional length: 10 in byte 7 makes 18.
            dev->reqSenseDataLength = 8 + s[7];
        } else {
            dev->reqSenseDataLength = 4;
        }
    }
    dev->reqSenseData.assign(std::size_t(dev->reqSenseDataLength), 0);

    // What kind of device it is.
    if (devType >= 0 && removable >= 0) {
        dev->devType = devType;
        dev->removable = removable != 0;
    } else {
        unsigned char inq[36] = {};
        int r = scsiInquiry(dev, inq, 36);
        if ((r == ERROR || inq[0] == 0x7F) && dev->allowRetry) {
            std::printf("retrying scsiInquiry...\n");
            std::memset(inq, 0, sizeof inq);
            r = scsiInquiry(dev, inq, 36);
        }
        // 0x7F in the first byte says that there is no device at this LUN. It gets its own errno,
        // so that scsiAutoConfig goes on to the next LUN instead of leaving the bus id.
        if (r == ERROR || inq[0] == 0x7F) {
            int e = r == ERROR ? errnoGet() : S_scsiLib_LUN_NOT_PRESENT;
            freeDev(dev);
            errnoSet(e);
            return nullptr;
        }
        // A value given by the caller wins over the one from INQUIRY, even when only one of the
        // two was given.
        dev->devType = devType >= 0 ? devType : inq[0] & 0x1F;
        dev->removable = removable >= 0 ? removable != 0 : (inq[1] & 0x80) != 0;
        copyText(dev->vendor, inq + 8, 8);
        copyText(dev->product, inq + 16, 16);
        copyText(dev->revision, inq + 32, 4);
    }

    // Disks (0) and CD-ROM drives (5) may still be starting up, and their capacity cannot be read
    // before they are ready.
    if ((dev->devType == 0 || dev->devType == 5) && !waitReady(dev)) {
        freeDev(dev);
        errnoSet(S_scsiLib_DEV_NOT_READY);
        return nullptr;
    }

    if (numBlocks && blockSize) {
        dev->numBlocks = numBlocks;
        dev->blockSize = blockSize;
    } else if (dev->devType == 0 || dev->devType == 4 || dev->devType == 5) {
        std::uint32_t last = 0, size = 0;
        int r = scsiReadCapacity(dev, &last, &size);
        if (r == ERROR && dev->allowRetry) {
            std::printf("retrying scsiReadCapacity...\n");
            r = scsiReadCapacity(dev, &last, &size);
        }
        if (r == OK) {
            // The device reports its last address, so 999 means 1000 blocks. If the capacity
            // cannot be read, the device is still created, with its size fields as they were.
            dev->numBlocks = last + 1;
            dev->blockSize = size;
        }
    }
    dev->allowRetry = false;
    return dev;
}

// Refuses while block devices exist, because they hold a pointer to dev. The list mutex is given
// back first, since freeDev deletes it.
int scsiPhysDevDelete(ScsiPhysDev* dev)
{
    if (!dev)
        return ERROR;
    semTake(dev->blkDevListMutex, WAIT_FOREVER);
    bool busy = !dev->blkDevList.empty();
    semGive(dev->blkDevListMutex);
    if (busy)
        return ERROR;
    freeDev(dev);
    return OK;
}

ScsiPhysDev* scsiPhysDevIdGet(ScsiCtrl* ctrl, int busId, int lun)
{
    if (!ctrl)
        ctrl = pSysScsiCtrl;
    if (!ctrl || busId < 0 || busId > 7 || lun < 0 || lun > 7)
        return nullptr;
    return ctrl->physDevArr[busId * 8 + lun];
}

// Can be run again at any time: occupied slots are skipped, so known devices keep their objects.
// It returns OK even when no device answers.
int scsiAutoConfig(ScsiCtrl* ctrl)
{
    if (!ctrl)
        ctrl = pSysScsiCtrl;
    if (!ctrl) {
        errnoSet(S_scsiLib_NO_CONTROLLER);
        return ERROR;
    }
    for (int id = 0; id < 8; ++id) {
        if (id == ctrl->scsiCtrlBusId)
            continue;
        for (int lun = 0; lun < 8; ++lun) {
            if (ctrl->physDevArr[id * 8 + lun])
                continue;
            // A selection time-out means nobody is at this bus id, so its other LUNs are not
            // tried. Any other failure concerns just this LUN.
            if (!scsiPhysDevCreate(ctrl, id, lun, 0, -1, -1, 0, 0) && errnoGet() == S_scsiLib_SELECT_TIMEOUT)
                break;
        }
    }
    return OK;
}

BlkDev* scsiBlkDevCreate(ScsiPhysDev* dev, std::uint32_t numBlocks, std::uint32_t blockOffset)
{
    // Written with a subtraction so that offset plus size cannot wrap around.
    if (!dev || blockOffset > dev->numBlocks || numBlocks > dev->numBlocks - blockOffset) {
        std::printf("scsiBlkDevCreate: Invalid input parameter(s).\n");
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return nullptr;
    }
    if (dev->devType != 0 && dev->devType != 3 && dev->devType != 4 && dev->devType != 5) {
        std::printf("scsiBlkDevCreate:");
        std::printf("Physical device is not a block device.\n");
        errnoSet(S_scsiLib_NOT_BLOCK_DEVICE);
        return nullptr;
    }
    // Held from the check for an existing partition to push_back, so that two tasks cannot both
    // put one on a removable device.
    semTake(dev->blkDevListMutex, WAIT_FOREVER);
    if (dev->removable && !dev->blkDevList.empty()) {
        semGive(dev->blkDevListMutex);
        std::printf("Can't create multiple partitions on removable media.\n");
        errnoSet(S_scsiLib_ILLEGAL_PARAMETER);
        return nullptr;
    }
    auto* b = new ScsiBlkDev;
    b->bd_blkRd = [](BlkDev* d, std::uint32_t s, std::uint32_t n, unsigned char* p) { return scsiRdSecs(d, s, n, p); };
    b->bd_blkWrt = [](BlkDev* d, std::uint32_t s, std::uint32_t n, const unsigned char* p) {
        return scsiWrtSecs(d, s, n, p);
    };
    b->bd_ioctl = [](BlkDev* d, int f, std::intptr_t a) { return scsiIoctl(static_cast<ScsiBlkDev*>(d)->physDev, f, a); };
    b->bd_reset = scsiBdReset;
    b->bd_statusChk = dev->removable ? scsiStatusCheck : nullptr;
    b->bd_removable = dev->removable;
    b->physDev = dev;
    b->blockOffset = blockOffset;
    // 0 asks for the rest of the device: offset 200 on a device of 1000 blocks gives 800.
    b->numBlocks = numBlocks ? numBlocks : dev->numBlocks - blockOffset;
    b->bd_nBlocks = b->numBlocks;
    b->bd_bytesPerBlk = dev->blockSize;
    b->bd_retry = 5;
    // Starts out writable; markBlkDevs sets the real state when a unit attention leads judgeStatus
    // to read the write-protect bit.
    b->bd_readOnly = false;
    b->bd_readyChanged = true;
    dev->blkDevList.push_back(b);
    semGive(dev->blkDevListMutex);
    return b;
}

void scsiBlkDevDelete(BlkDev* blkDev)
{
    auto* b = static_cast<ScsiBlkDev*>(blkDev);
    if (!b)
        return;
    if (ScsiPhysDev* dev = b->physDev) {
        semTake(dev->blkDevListMutex, WAIT_FOREVER);
        auto& l = dev->blkDevList;
        // Removed from the list under the mutex before it is deleted, so that markBlkDevs cannot
        // reach a freed block device. The physical device stays.
        l.erase(std::remove(l.begin(), l.end(), b), l.end());
        semGive(dev->blkDevListMutex);
    }
    delete b;
}

int scsiBusReset(ScsiCtrl* ctrl)
{
    if (!ctrl)
        ctrl = pSysScsiCtrl;
    if (!ctrl || !ctrl->scsiBusReset)
        return ERROR;
    return ctrl->scsiBusReset(ctrl);
}

int scsiRdSecs(BlkDev* blkDev, std::uint32_t sector, std::uint32_t count, unsigned char* buffer)
{
    return rdWrt(blkDev, sector, count, buffer, false);
}

int scsiWrtSecs(BlkDev* blkDev, std::uint32_t sector, std::uint32_t count, const unsigned char* buffer)
{
    // The transaction only reads the buffer on its way out.
    return rdWrt(blkDev, sector, count, const_cast<unsigned char*>(buffer), true);
}

int scsiStatusCheck(BlkDev* blkDev)
{
    auto* b = static_cast<ScsiBlkDev*>(blkDev);
    if (!b || !b->physDev)
        return ERROR;
    // A unit attention is no failure here: judgeStatus has already passed any change of medium on
    // to the block devices. Other sense keys, such as not ready, are reported as errors.
    if (scsiTestUnitRdy(b->physDev) == ERROR && b->physDev->lastSenseKey != kNoSense &&
        b->physDev->lastSenseKey != kUnitAttention) {
        std::printf("scsiStatusCheck returning ERROR, last Sense = %x\n", unsigned(b->physDev->lastSenseKey));
        return ERROR;
    }
    return OK;
}

void scsiShow(ScsiCtrl* ctrl)
{
    if (!ctrl)
        ctrl = pSysScsiCtrl;
    if (!ctrl) {
        std::printf("No SCSI controller specified.\n");
        return;
    }
    std::printf("ID LUN VendorID    ProductID     Rev. ");
    std::printf("Type  Blocks  BlkSize pScsiPhysDev \n");
    std::printf("-- --- -------- ---------------- ---- ");
    std::printf("---- -------- ------- ------------\n");
    for (int i = 0; i < 64; ++i) {
        ScsiPhysDev* d = ctrl->physDevArr[i];
        if (!d)
            continue;
        std::printf("%2d %2d  %8s %16s %4s %3d%c %8u %7u %p\n", d->busId, d->lun, d->vendor, d->product,
                    d->revision, d->devType, d->removable ? 'R' : ' ', unsigned(d->numBlocks),
                    unsigned(d->blockSize), static_cast<void*>(d));
    }
}

void scsiBlkDevShow(ScsiPhysDev* dev)
{
    if (!dev)
        return;
    std::printf("Block Device #       physical address     size (blocks)\n");
    std::printf("--------------       ----------------     -------------\n");
    semTake(dev->blkDevListMutex, WAIT_FOREVER);
    // Numbers follow the order of creation and move up when an earlier block device is deleted.
    // The address column is the partition's offset in blocks, not bytes.
    int n = 0;
    for (ScsiBlkDev* b : dev->blkDevList)
        std::printf("%8d              %8u             %8u\n", n++, unsigned(b->blockOffset), unsigned(b->numBlocks));
    semGive(dev->blkDevListMutex);
}
