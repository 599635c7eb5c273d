// The SCSI library: one record per device on the bus (bus id and LUN), the
// standard commands as command blocks, each transaction run through the
// controller driver's bus phases with its sense data read and judged, and
// block devices carved from a disk for the file system.
//
// Failures return -1 (or none) with the task's error number set to one of
// the library's codes below.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/blkDev.h"
#include "platform/kernel.h"

constexpr int S_scsiLib_DEV_NOT_READY = 0x370001;
constexpr int S_scsiLib_WRITE_PROTECTED = 0x370002;
constexpr int S_scsiLib_INT_MASKED = 0x370004;
constexpr int S_scsiLib_UNIT_ATTENTION = 0x370009;
constexpr int S_scsiLib_SELECT_TIMEOUT = 0x37000A;
constexpr int S_scsiLib_LUN_NOT_PRESENT = 0x37000B;
constexpr int S_scsiLib_NO_CONTROLLER = 0x37000D;
constexpr int S_scsiLib_REQ_SENSE_ERROR = 0x37000E;
constexpr int S_scsiLib_DEV_UNSUPPORTED = 0x37000F;
constexpr int S_scsiLib_ILLEGAL_PARAMETER = 0x370010;
constexpr int S_scsiLib_HARDWARE_ERROR_11 = 0x370011; // selection ended in step 3
constexpr int S_scsiLib_HARDWARE_ERROR_12 = 0x370012; // selection ended in step 2 (or 0)
constexpr int S_scsiLib_NOT_BLOCK_DEVICE = 0x370013;
constexpr int S_scsiLib_DEV_EXISTS = 0x370014;
constexpr int S_scsiLib_NO_SYNC_ROUTINE = 0x370015;
constexpr int S_scsiLib_HARDWARE_ERROR_19 = 0x370019; // selection ended in a disconnect with service
constexpr int S_scsiLib_VENDOR_UNIQUE = 0x37001A;

// The raw-command request of scsiIoctl and its "unsupported" answer.
constexpr int FIOSCSICOMMAND = 0x28;
constexpr int S_ioLib_UNKNOWN_REQUEST = 0xC0002;

// Bus phases as the driver reports them (8: the bus is free).
enum ScsiPhase { SCSI_DATA_OUT = 0, SCSI_DATA_IN = 1, SCSI_COMMAND = 2, SCSI_STATUS = 3, SCSI_MSG_OUT = 6,
                 SCSI_MSG_IN = 7, SCSI_BUS_FREE = 8 };

struct ScsiCtrl;
struct ScsiPhysDev;

// One command and its data.
struct ScsiTransaction {
    std::uint8_t cmd[12] = {};
    int cmdLength = 0;
    unsigned char* data = nullptr;
    int dataLength = 0;
    bool toDevice = false;    // data goes out to the device
    int addLengthByte = -1;   // the reply's additional-length byte, -1 for none
    int cmdTimeout = WAIT_FOREVER; // ticks a data transfer may take
    std::uint8_t statusByte = 0;
};

// What the library needs of a controller; a driver's record begins with it.
struct ScsiCtrl {
    virtual ~ScsiCtrl() = default;
    SemId mutexSem = 0;
    SemId syncSem = 0;
    bool busResetFlag = false;
    int scsiCtrlBusId = 7;
    int scsiPriority = -1; // -1: transactions keep the caller's priority
    ScsiPhysDev* physDevArr[64] = {};

    // The driver's procedures; 0 or -1 with the error number.
    int (*scsiBusReset)(ScsiCtrl* ctrl) = nullptr;
    int (*scsiDevSelect)(ScsiCtrl* ctrl, ScsiPhysDev* dev, ScsiTransaction* x) = nullptr;
    int (*scsiBytesIn)(ScsiCtrl* ctrl, unsigned char* buffer, int n) = nullptr;
    int (*scsiBytesOut)(ScsiCtrl* ctrl, const unsigned char* buffer, int n) = nullptr;
    int (*scsiDmaBytesIn)(ScsiCtrl* ctrl, unsigned char* buffer, int n, int timeout) = nullptr;
    int (*scsiDmaBytesOut)(ScsiCtrl* ctrl, const unsigned char* buffer, int n, int timeout) = nullptr;
    int (*scsiBusPhaseGet)(ScsiCtrl* ctrl, int* phase) = nullptr;
    int (*scsiMsgInAck)(ScsiCtrl* ctrl) = nullptr;
    int (*scsiSelTimeOutCvt)(ScsiCtrl* ctrl, unsigned microseconds, unsigned* value) = nullptr;
    // Asks a target for synchronous transfers: the period (4 ns units) and
    // offset it agrees to; none on this board.
    int (*scsiSyncXfer)(ScsiCtrl* ctrl, ScsiPhysDev* dev, int* period, int* offset) = nullptr;
};

struct ScsiBlkDev;

struct ScsiPhysDev {
    SemId devMutexSem = 0;
    SemId devSyncSem = 0;
    ScsiCtrl* ctrl = nullptr;
    int busId = 0;
    int lun = 0;
    int reqSenseDataLength = 0; // 4 non-extended, 8 + additional length extended
    bool extendedSense = false;
    std::vector<std::uint8_t> reqSenseData;
    int devType = 0;
    bool removable = false;
    char vendor[9] = {};
    char product[17] = {};
    char revision[5] = {};
    int lastSenseKey = 0;
    int lastAddSenseCode = 0;
    int lastAddSenseQualifier = 0;
    std::uint32_t numBlocks = 0;
    std::uint32_t blockSize = 0;
    bool allowRetry = false; // one more INQUIRY and READ CAPACITY while being created
    std::vector<ScsiBlkDev*> blkDevList;
    SemId blkDevListMutex = 0;
    int syncXferPeriod = 0;
    int syncXferOffset = 0;
};

// A block device: a range of a disk's blocks.
struct ScsiBlkDev : BlkDev {
    ScsiPhysDev* physDev = nullptr;
    std::uint32_t blockOffset = 0;
    std::uint32_t numBlocks = 0;
};

// The system's controller (sysScsiInit sets it); none until then.
extern ScsiCtrl* pSysScsiCtrl;
// Traces of the library on the console when non-zero.
extern int scsiDebug;

int scsiCtrlInit(ScsiCtrl* ctrl);
ScsiPhysDev* scsiPhysDevCreate(ScsiCtrl* ctrl, int busId, int lun, int reqSenseLength, int devType, int removable,
                               std::uint32_t numBlocks, std::uint32_t blockSize);
int scsiPhysDevDelete(ScsiPhysDev* dev);
ScsiPhysDev* scsiPhysDevIdGet(ScsiCtrl* ctrl, int busId, int lun);
int scsiAutoConfig(ScsiCtrl* ctrl);
BlkDev* scsiBlkDevCreate(ScsiPhysDev* dev, std::uint32_t numBlocks, std::uint32_t blockOffset);
// Takes a block device off its disk's list and frees it.
void scsiBlkDevDelete(BlkDev* blkDev);
int scsiBusReset(ScsiCtrl* ctrl);

int scsiRdSecs(BlkDev* blkDev, std::uint32_t sector, std::uint32_t count, unsigned char* buffer);
int scsiWrtSecs(BlkDev* blkDev, std::uint32_t sector, std::uint32_t count, const unsigned char* buffer);
int scsiBdReset(BlkDev* blkDev);
int scsiStatusCheck(BlkDev* blkDev);

int scsiTestUnitRdy(ScsiPhysDev* dev);
int scsiInquiry(ScsiPhysDev* dev, unsigned char* buffer, int length);
int scsiReqSense(ScsiPhysDev* dev, unsigned char* buffer, int length);
int scsiModeSelect(ScsiPhysDev* dev, int pageFormat, int saveParams, unsigned char* buffer, int length);
int scsiModeSense(ScsiPhysDev* dev, int pageControl, int pageCode, unsigned char* buffer, int length);
int scsiReadCapacity(ScsiPhysDev* dev, std::uint32_t* lastBlock, std::uint32_t* blockSize);
int scsiFormatUnit(ScsiPhysDev* dev, int cmpDefectList, int defListFormat, int vendorUnique, int interleave,
                   unsigned char* buffer, int length);
// function FIOSCSICOMMAND: arg is a ScsiTransaction* run as it is;
// FIODISKFORMAT: FORMAT UNIT; anything else S_ioLib_UNKNOWN_REQUEST.
int scsiIoctl(ScsiPhysDev* dev, int function, std::intptr_t arg);
int scsiSyncTarget(ScsiPhysDev* dev);

// Builds the command block of opcode for a block address and length; -1
// when the group has no defined length or the values do not fit it.
int scsiCmdBuild(std::uint8_t* cmd, int* length, std::uint8_t opcode, int lun, bool relAdr, std::uint32_t address,
                 std::uint32_t transferLength, std::uint8_t control);
// Runs one transaction on the device: bus phases, sense data, error number.
int scsiTransact(ScsiPhysDev* dev, ScsiTransaction* x);

void scsiShow(ScsiCtrl* ctrl);
void scsiBlkDevShow(ScsiPhysDev* dev);
// The trace name of a bus phase.
const char* scsiPhaseName(int phase);
