// Names for the strings the code looks up in the two string tables
// (disk/lcdstr/sysstatus for the panel and status messages, and
// disk/lcdstr/regularstrs for texts that go into pages; GetStringforIndex
// and GetRegularStringforIndex).  A table's lines are numbered from 0 in
// file order; each entry gives the name, the line's number and its English
// text, which the disk content test checks against the tables.  A string
// that begins a run (a menu's items, say) is named for its first member;
// the others are found by adding to it.
#pragma once

// The status table.
#define VZT_STATUS_STRINGS(X) \
    X(kStatusIdle, 0, "Idle") \
    X(kStatusProcessing, 1, "Processing") \
    X(kStatusPrinting, 2, "Printing") \
    X(kStatusStartingUp, 3, "Starting up...") \
    X(kStatusUnknown, 5, "Unknown") \
    X(kStatusYes, 6, "Yes") \
    X(kStatusNo, 7, "No") \
    X(kStatusSetup, 15, "Setup") \
    X(kStatusPrinterName, 24, "Printer Name") \
    X(kStatusDate, 25, "Date") \
    X(kStatusTime, 26, "Time (HH:MM)") \
    X(kStatusNewPassword, 30, "New Password") \
    X(kStatusConfirmPassword, 31, "Confirm Password") \
    X(kStatusPasswordChanged, 33, "Password changed") \
    X(kStatusEnterPassword, 35, "Enter Password") \
    X(kStatusWrongPassword, 36, "Wrong password") \
    X(kStatusTryAgain, 37, "Try again?") \
    X(kStatusNetWare, 38, "NetWare") \
    X(kStatusTimeout, 41, "Timeout (sec)") \
    X(kStatusZone, 44, "Zone") \
    X(kStatusNoZonesFound, 45, "No zones found") \
    X(kStatusInvalidKey, 46, "Invalid key") \
    X(kStatusInvalidKeyPressKey, 47, "Invalid key - press a key") \
    X(kStatusPrintPage, 48, "Print Page") \
    /* the first of the print-page menu: test page, job log, configuration, help, colour chart, demos */ \
    X(kStatusTestPage, 49, "Test Page") \
    /* the first of the messages of those pages, in the same order */ \
    X(kStatusPrintingTestPage, 56, "Printing test page") \
    X(kStatusLineIdle, 63, "Idle") \
    X(kStatusLineOffline, 64, "Offline") \
    X(kStatusLineProcessing, 65, "Processing") \
    X(kStatusCancellingJob, 66, "Cancelling job...") \
    X(kStatusPollInterval, 68, "Poll Interval") \
    X(kStatusUser, 70, "User") \
    /* the first of the NetWare user kinds (supervisor, guest, other) */ \
    X(kStatusSupervisor, 71, "SUPERVISOR") \
    X(kStatusNoNetWareNetwork, 79, "No NetWare network found") \
    X(kStatusPleaseWait, 80, "Please wait...") \
    X(kStatusDiskFull, 81, "Disk full - waiting for space") \
    X(kStatusPrintedJobs, 87, "Printed Jobs") \
    X(kStatusQueue, 101, "Queue") \
    /* the first of the queue modes (direct, print, hold) */ \
    X(kStatusDirect, 102, "Direct") \
    X(kStatusServerAssigned, 105, "Server already assigned") \
    X(kStatusReplace, 106, "Replace?") \
    X(kStatusAnotherServer, 107, "Another server?") \
    X(kStatusFileServers, 109, "File Servers") \
    X(kStatusNetWareServers, 110, "NetWare Servers") \
    X(kStatusNoServersSet, 113, "No servers set") \
    X(kStatusFrameType, 115, "Frame Type") \
    /* the first of the frame types (802.2, 802.3, Ethernet II) */ \
    X(kStatusFrame8022, 116, "802.2") \
    X(kStatusClearingQueues, 119, "Clearing queues") \
    X(kStatusLanguage, 199, "Language") \
    /* the first of the languages */ \
    X(kStatusEnglish, 202, "English") \
    X(kStatusUpdateSoftware, 208, "Update software?") \
    X(kStatusUpdatingSoftware, 209, "Updating software") \
    X(kStatusTurnPowerOff, 210, "Turn power off") \
    X(kStatusRestarting, 211, "Restarting...") \
    X(kStatusCoverPage, 215, "Cover Page") \
    X(kStatusGoingOffline, 217, "Going offline...") \
    X(kStatusChangesSaved, 221, "Changes saved") \
    X(kStatusDateLayout, 246, "MM/DD/YY") \
    /* the date as printf writes it */ \
    X(kStatusDateFormat, 247, "%02d/%02d/%02d") \
    /* the date as sscanf reads it */ \
    X(kStatusDateScan, 248, "%d/%d/%d") \
    X(kStatusServerUnreachable, 249, "Server unreachable") \
    /* the copier's PPD file */ \
    X(kStatusPpdFile, 252, "/scsi0/q415/english.ppd") \
    X(kStatusNoAnswer, 332, "No answer")

// The regular table.
#define VZT_REGULAR_STRINGS(X) \
    X(kRegularIdle, 0, "idle") \
    X(kRegularProcessing, 1, "Processing") \
    X(kRegularColorCopier, 4, "Color Copier") \
    X(kRegularYes, 6, "Yes") \
    X(kRegularNo, 7, "No") \
    X(kRegularSystem, 8, "System") \
    X(kRegularPrinter, 9, "Printer") \
    X(kRegularNetwork, 10, "Network") \
    X(kRegularJobLog, 11, "Job Log") \
    X(kRegularIpAddress, 21, "IP Address") \
    X(kRegularSubnetMask, 22, "Subnet Mask") \
    X(kRegularGateway, 23, "Gateway") \
    X(kRegularPrinterName, 24, "Printer Name") \
    X(kRegularStartPage, 27, "Start Page") \
    X(kRegularPsErrorPage, 28, "PS Error Page") \
    X(kRegularCoverPage, 29, "Cover Page") \
    X(kRegularNetWare, 38, "NetWare") \
    X(kRegularTcpIp, 39, "TCP/IP") \
    X(kRegularIgnoreEof, 40, "Ignore EOF") \
    X(kRegularTimeout, 41, "Timeout (sec)") \
    X(kRegularParallelPort, 42, "Parallel Port") \
    X(kRegularAppleTalk, 43, "AppleTalk") \
    X(kRegularZone, 44, "Zone") \
    /* the first of the page titles, in the print-page menu's order */ \
    X(kRegularTestPage, 49, "Test Page") \
    X(kRegularJobLogPage, 50, "Job Log") \
    X(kRegularPollInterval, 68, "Poll Interval") \
    X(kRegularPrintServer, 69, "Print Server") \
    X(kRegularFileServer, 76, "File Server") \
    X(kRegularController, 82, "Controller") \
    X(kRegularHoldQueue, 86, "Hold Queue") \
    X(kRegularPrintedJobs, 87, "Printed Jobs") \
    X(kRegularPrintedQueue, 88, "Printed Queue") \
    X(kRegularPrintQueues, 89, "Print Queues") \
    X(kRegularDirectPrint, 90, "Direct Print") \
    X(kRegularAutoPrintLog, 91, "Auto Print Log") \
    X(kRegularAutoClearLog, 92, "Auto Clear Log") \
    X(kRegularStartPageTitle, 99, "Start Page") \
    X(kRegularQueue, 101, "Queue") \
    X(kRegularNoFileServers, 114, "No file servers") \
    X(kRegularFrameType, 115, "Frame Type") \
    /* the first of the frame types (802.2, 802.3, Ethernet II) */ \
    X(kRegularFrame8022, 116, "802.2") \
    X(kRegularEthernetAddress, 213, "Ethernet Address") \
    X(kRegularPowerSaver, 218, "Power Saver") \
    X(kRegularOff, 219, "Off") \
    X(kRegularIpxAddress, 220, "IPX Address") \
    X(kRegularTonerLowPrint, 222, "Toner Low Print") \
    X(kRegularLocalPsMessages, 223, "Local PS Messages") \
    X(kRegularPaperSource, 225, "Paper Source") \
    /* the first of the paper sources (tray 1, tray 2, auxiliary tray, automatic) */ \
    X(kRegularTray1, 226, "Tray 1") \
    X(kRegularPaperSize, 230, "Paper Size") \
    X(kRegularLetter, 231, "Letter") \
    X(kRegularLegal, 232, "Legal") \
    X(kRegularColorMode, 235, "Color Mode") \
    X(kRegularColorRendering, 241, "Color Rendering") \
    /* the first of the colour renderings (preferred, business, monitor, colorimetric) */ \
    X(kRegularPreferred, 242, "Preferred") \
    /* the first of the media names, by media code */ \
    X(kRegularMedia, 249, "Media ")

#define VZT_STRING_INDEX(name, index, text) name = index,
enum StatusString : int { VZT_STATUS_STRINGS(VZT_STRING_INDEX) };
enum RegularString : int { VZT_REGULAR_STRINGS(VZT_STRING_INDEX) };
#undef VZT_STRING_INDEX
