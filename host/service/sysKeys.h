// Keys of the system dictionary under which settings are kept: one constant
// a key, for the setup menus that write a setting and the layers that act
// on it alike, so that the two cannot name one setting two ways.  Every
// reader and writer of the system dictionary names its keys from here.
//
// Each entry gives the constant's name, the key, and where the key comes
// from: kDisk, a key of the disk's defaults (disk/initdict), or kRunTime, a
// key the defaults leave out (the controller writes it at run time, or it
// is set by hand, and its readers have a default of their own).  The disk
// content test checks both ways that the named keys and the defaults' keys
// are the same.
#pragma once

#include "host/service/dictLib.h"

enum class SysKeyOrigin { kDisk, kRunTime };

// Keys of one setting each.
#define VZT_SYS_KEYS(X) \
    /* the system and its languages */ \
    X(kSysKeyFirstTime, "FIRST_TIME", kDisk) \
    X(kSysKeyServerName, "SERVERNAME", kDisk) \
    /* the language's number and name as the panel lists them ("0__ENGLISH") */ \
    X(kSysKeyLanguageChoice, "SLANGUAGE", kDisk) \
    X(kSysKeyLanguage, "LANGUAGE", kDisk) \
    X(kSysKeyServerLanguage, "SERVERLANG", kDisk) \
    X(kSysKeyLocalMessages, "LOCAL_PSMSG", kDisk) \
    X(kSysKeyPassword, "PASSWORD", kRunTime) \
    X(kSysKeyEnableUpdate, "ENABLE_UPDATE", kRunTime) \
    X(kSysKeyMemorySize, "PHYS_MEMSIZE", kRunTime) \
    X(kSysKeyMaxMemory, "MAXMEM", kRunTime) \
    X(kSysKeyEthernetAddress, "ETHERNETADDR", kRunTime) \
    X(kSysKeyHardwareRevision, "HWREVISION", kRunTime) \
    X(kSysKeySoftwareRevision, "SWREVISION", kRunTime) \
    X(kSysKeyMinDiskSpace, "MINDISKSPACE", kDisk) \
    /* the networks and the parallel port */ \
    X(kSysKeyEnableAppleTalk, "ENABLE_ATALK", kDisk) \
    X(kSysKeyEnableTcpIp, "ENABLE_TCPIP", kDisk) \
    X(kSysKeyEnableNetWare, "ENABLE_NOVELL", kDisk) \
    X(kSysKeyEnableParallel, "ENABLE_PARALLEL", kDisk) \
    X(kSysKeyAppleTalkZone, "APPLETALK_ZONE", kRunTime) \
    X(kSysKeyIpAddress, "IPADDRESS", kRunTime) \
    X(kSysKeySubnetMask, "SUBNETMASK", kRunTime) \
    X(kSysKeyGateway, "GATEWAY", kRunTime) \
    X(kSysKeyTcpConnections, "NUM_Q_CONNECTIONS", kDisk) \
    /* the queue the parallel port feeds: "DIRECT", "PRINT" or "HOLD" */ \
    X(kSysKeyParallelQueue, "CENTQUEUE", kDisk) \
    X(kSysKeyParallelTimeout, "CTIMEOUT", kDisk) \
    X(kSysKeyIgnoreEof, "IGNOREEOF", kDisk) \
    X(kSysKeyNetWareFrameType, "NOVELLFRAMETYPE", kDisk) \
    /* the count of NetWare file server entries (kSysKeyNetWareServer...) */ \
    X(kSysKeyNetWareServerCount, "NOVFSCNT", kDisk) \
    X(kSysKeySpxDevice, "SPX_DEVNAME", kDisk) \
    /* SPX offers the print queue unless this is "No" */ \
    X(kSysKeySpxEnablePrint, "ENABLEPRINT", kRunTime) \
    X(kSysKeyAppleTalkQueue, "ORVAPPQUEUE", kDisk) \
    /* the print server's queues */ \
    X(kSysKeyEnableDirect, "ENABLEDIRECT", kDisk) \
    X(kSysKeyEnableQueues, "ENABLEQUEUES", kDisk) \
    X(kSysKeyEnableHold, "ENABLEHOLD", kDisk) \
    X(kSysKeyEnablePrinted, "ENABLEPRINTED", kDisk) \
    X(kSysKeyMaxPrinted, "MAXPRINTED", kDisk) \
    X(kSysKeySpoolers, "NUM_SPOOLERS", kDisk) \
    X(kSysKeyQueryTasks, "NUM_RQMS", kDisk) \
    X(kSysKeyJobRecords, "PQMREC", kDisk) \
    X(kSysKeyQueueStats, "PQMQSTAT", kDisk) \
    X(kSysKeyQueuePasswords, "PQMPASSWD", kDisk) \
    X(kSysKeyLibraryDir, "PSLIBDIR", kDisk) \
    X(kSysKeyJobLog, "JOBLOG", kDisk) \
    X(kSysKeyJobLogAutoPrint, "JOBLOGAUTOPRN", kDisk) \
    X(kSysKeyJobLogAutoClear, "JOBLOGAUTODEL", kDisk) \
    X(kSysKeyFontDir, "FONTDIR", kDisk) \
    X(kSysKeyPpdFile, "PPD_FILE", kDisk) \
    X(kSysKeySetupFile, "FSETUP_FILE", kDisk) \
    X(kSysKeyCalibrationFile, "CALIB_FILE", kRunTime) \
    X(kSysKeyDefaultDevice, "DEFAULTDEVICE", kDisk) \
    /* the printer */ \
    /* the start page prints when the interpreter starts when this is "Yes" */ \
    X(kSysKeyStartPage, "ORVSTARTPAGE", kDisk) \
    /* a cover page follows every job that printed a page when this begins with 'y' or 'Y' */ \
    X(kSysKeyCoverPage, "ORVCOVPGATEND", kDisk) \
    X(kSysKeyPsErrorPage, "ORVPSERROR", kDisk) \
    X(kSysKeyTonerLowPrint, "LOWTONERPRINT", kDisk) \
    X(kSysKeySleepTimer, "SLEEP_TIMER", kDisk) \
    X(kSysKeyDrumExtension, "DRUMEXTENSION", kDisk) \
    /* the paper source: "Tray1", "Tray2", "AuxiliaryTray" (the manual feeder) or "AutoSelect" */ \
    X(kSysKeyInputSlot, "ORVInputSlot", kDisk) \
    /* the paper source as earlier releases kept it; read before kSysKeyInputSlot */ \
    X(kSysKeyEngineInputSlot, "INPUTSLOT", kRunTime) \
    X(kSysKeyFinish, "FINISH", kRunTime) \
    X(kSysKeyPageSize, "PageSize", kDisk) \
    X(kSysKeyColorModel, "ColorModel", kDisk) \
    X(kSysKeyColorRendering, "ColorRenderDict", kDisk) \
    /* the interpreter's memory and bands */ \
    X(kSysKeyBandSize, "BAND_SIZE", kDisk) \
    X(kSysKeyFrameMode, "FRAME_MODE", kRunTime) \
    X(kSysKeyMaxCompressionBuffer, "MAX_COMP_BUF", kDisk) \
    X(kSysKeyInitialVm, "INITIAL_VM", kDisk) \
    X(kSysKeyMaxVm, "MAX_RODA_VM", kDisk) \
    /* the two above for a board of 16 MB or less */ \
    X(kSysKeyInitialVm16, "INITIAL_VM_16", kDisk) \
    X(kSysKeyMaxVm16, "MAX_RODA_VM_16", kDisk)

// Bases of numbered keys: a number in front names one of several ("0SERVERNAME",
// "1NOVSERVER"); sysNumberedKey builds them.
#define VZT_SYS_NUMBERED_KEYS(X) \
    /* a queue's names: the AppleTalk name and its second name, the LPD queue names */ \
    X(kSysKeyQueueName, "SERVERNAME", kDisk) \
    X(kSysKeyQueueAppName, "ORVSRVRNAME", kDisk) \
    X(kSysKeyTcpQueueName, "RTCPQNAME", kDisk) \
    /* the LPD name of the queue's name set */ \
    X(kSysKeyTcpSetName, "STCPQNAME", kDisk) \
    /* a NetWare file server entry, numbered from 0 below kSysKeyNetWareServerCount */ \
    X(kSysKeyNetWareServer, "NOVSERVER", kRunTime) \
    X(kSysKeyNetWarePrintServer, "NOVPSERVER0", kRunTime) \
    X(kSysKeyNetWarePassword, "NOVPASSWD0", kRunTime) \
    X(kSysKeyNetWarePollInterval, "NOVPOLLINT", kRunTime) \
    X(kSysKeyNetWareQueue, "NOVZTQUEUE", kRunTime)

// Bases of the print server's queue keys: queue 0's key is the base alone,
// another queue's has its number in front ("QUEUETYPE", "1QUEUETYPE");
// sysQueueKey builds them.
#define VZT_SYS_QUEUE_KEYS(X) \
    X(kSysKeyQueueType, "QUEUETYPE", kDisk) \
    X(kSysKeyQueueDir, "PSQUEUEDIR", kDisk) \
    X(kSysKeyQueueSort, "QUEUESORT", kDisk) \
    X(kSysKeyQueueAttributes, "QUEUEATTR", kDisk)

#define VZT_SYS_KEY(name, key, origin) inline constexpr char name[] = key;
VZT_SYS_KEYS(VZT_SYS_KEY)
VZT_SYS_NUMBERED_KEYS(VZT_SYS_KEY)
VZT_SYS_QUEUE_KEYS(VZT_SYS_KEY)
#undef VZT_SYS_KEY

// The manual feeder's value of kSysKeyInputSlot.
inline constexpr char kInputSlotManualFeed[] = "AuxiliaryTray";

// The values of a queue setting (the parallel port's kSysKeyParallelQueue,
// a NetWare entry's kSysKeyNetWareQueue), the queue's number their index.
inline constexpr char kQueueValueDirect[] = "DIRECT";
inline constexpr char kQueueValuePrint[] = "PRINT";
inline constexpr char kQueueValueHold[] = "HOLD";
inline constexpr const char* kQueueValues[] = {kQueueValueDirect, kQueueValuePrint, kQueueValueHold};
// The queue a value names: 0 to 2, or -1 for none.
int sysQueueOfValue(const char* value);

// A key built from a base: passed where a key is taken.
struct SysKey {
    char text[kDictKeySize];
    operator const char*() const { return text; }
};
// The number, then the base: sysNumberedKey(1, kSysKeyQueueName) is
// "1SERVERNAME".
SysKey sysNumberedKey(int number, const char* base);
// The base alone for queue 0, else as sysNumberedKey.
SysKey sysQueueKey(int queue, const char* base);

// Settings that older disks keep under another name: each one found only
// under that name is written under its key (the other name is left as it
// was, and nothing reads it).  Run wherever the system dictionary is loaded.
void sysKeysCarryOver();
