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
    X(kStatusSystem, 8, "System") \
    X(kStatusPrinter, 9, "Printer") \
    X(kStatusNetwork, 10, "Network") \
    X(kStatusJobLog, 11, "Job Log") \
    X(kStatusPassword, 12, "Password") \
    X(kStatusClearQueues, 13, "Clear Queues") \
    X(kStatusExitSetup, 14, "Exit Setup?") \
    X(kStatusSetup, 15, "Setup") \
    X(kStatusSaveChanges, 16, "Save Changes?") \
    X(kStatusIpAddress, 21, "IP Address") \
    X(kStatusSubnetMask, 22, "Subnet Mask") \
    X(kStatusGateway, 23, "Gateway") \
    X(kStatusPrinterName, 24, "Printer Name") \
    X(kStatusDate, 25, "Date") \
    X(kStatusTime, 26, "Time (HH:MM)") \
    X(kStatusNewPassword, 30, "New Password") \
    X(kStatusConfirmPassword, 31, "Confirm Password") \
    X(kStatusChangePassword, 32, "Change Password?") \
    X(kStatusPasswordChanged, 33, "Password changed") \
    X(kStatusEnterPassword, 35, "Enter Password") \
    X(kStatusWrongPassword, 36, "Wrong password") \
    X(kStatusTryAgain, 37, "Try again?") \
    X(kStatusNetWare, 38, "NetWare") \
    X(kStatusTcpIp, 39, "TCP/IP") \
    X(kStatusIgnoreEof, 40, "Ignore EOF") \
    X(kStatusTimeout, 41, "Timeout (sec)") \
    X(kStatusParallelPort, 42, "Parallel Port") \
    X(kStatusAppleTalk, 43, "AppleTalk") \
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
    X(kStatusPrintServer, 69, "Print Server") \
    X(kStatusUser, 70, "User") \
    /* the first of the NetWare user kinds (supervisor, guest, other) */ \
    X(kStatusSupervisor, 71, "SUPERVISOR") \
    X(kStatusUserName, 74, "User Name") \
    X(kStatusUserPassword, 75, "User Password") \
    X(kStatusPServerPassword, 78, "PServer Password") \
    X(kStatusNoNetWareNetwork, 79, "No NetWare network found") \
    X(kStatusPleaseWait, 80, "Please wait...") \
    X(kStatusDiskFull, 81, "Disk full - waiting for space") \
    X(kStatusHoldQueue, 86, "Hold Queue") \
    X(kStatusPrintedJobs, 87, "Printed Jobs") \
    X(kStatusPrintedQueue, 88, "Printed Queue") \
    X(kStatusPrintQueues, 89, "Print Queues") \
    X(kStatusDirectPrint, 90, "Direct Print") \
    X(kStatusAutoPrintLog, 91, "Auto Print Log") \
    X(kStatusAutoClearLog, 92, "Auto Clear Log") \
    X(kStatusAskClearQueues, 93, "Clear queues?") \
    X(kStatusAskClearJobs, 94, "Clear jobs?") \
    X(kStatusAreYouSure, 95, "Are you sure?") \
    /* the endings of the queues' names, after the printer's name */ \
    X(kStatusNameDirect, 96, "Direct") \
    X(kStatusNamePrint, 97, "Print") \
    X(kStatusNameHold, 98, "Hold") \
    X(kStatusQueue, 101, "Queue") \
    /* the first of the queue modes (direct, print, hold) */ \
    X(kStatusDirect, 102, "Direct") \
    X(kStatusServerAssigned, 105, "Server already assigned") \
    X(kStatusReplace, 106, "Replace?") \
    X(kStatusAnotherServer, 107, "Another server?") \
    X(kStatusFileServer, 108, "File Server") \
    X(kStatusFileServers, 109, "File Servers") \
    X(kStatusNetWareServers, 110, "NetWare Servers") \
    /* the first of the file server menu (view, change) */ \
    X(kStatusView, 111, "View") \
    X(kStatusNoServersSet, 113, "No servers set") \
    X(kStatusFrameType, 115, "Frame Type") \
    /* the first of the frame types (802.2, 802.3, Ethernet II) */ \
    X(kStatusFrame8022, 116, "802.2") \
    X(kStatusClearingQueues, 119, "Clearing queues") \
    X(kStatusLanguage, 199, "Language") \
    /* the first of the top setup menu (setup, language) */ \
    X(kStatusRunSetup, 200, "Setup") \
    /* the first of the languages */ \
    X(kStatusEnglish, 202, "English") \
    X(kStatusUpdateSoftware, 208, "Update software?") \
    X(kStatusUpdatingSoftware, 209, "Updating software") \
    X(kStatusTurnPowerOff, 210, "Turn power off") \
    X(kStatusRestarting, 211, "Restarting...") \
    X(kStatusCoverPage, 215, "Cover Page") \
    X(kStatusGoingOffline, 217, "Going offline...") \
    X(kStatusPowerSaver, 218, "Power Saver") \
    X(kStatusOff, 219, "Off") \
    X(kStatusChangesSaved, 221, "Changes saved") \
    X(kStatusTonerLowPrint, 222, "Toner Low Print") \
    X(kStatusLocalPsMessages, 223, "Local PS Messages") \
    /* the choice of local messages that keeps them in English */ \
    X(kStatusMessagesInEnglish, 224, "English") \
    X(kStatusPaperSource, 225, "Paper Source") \
    /* the first of the paper sources (tray 1, tray 2, auxiliary tray, automatic) */ \
    X(kStatusTray1, 226, "Tray 1") \
    X(kStatusPaperSize, 230, "Paper Size") \
    X(kStatusLetter, 231, "Letter") \
    X(kStatusA4, 233, "A4") \
    X(kStatusColorMode, 235, "Color Mode") \
    X(kStatusCmyk, 236, "CMYK") \
    X(kStatusGrayscale, 237, "Grayscale") \
    /* the titles of the printer menu's page settings */ \
    X(kStatusCoverPageSetting, 238, "Cover Page") \
    X(kStatusStartPageSetting, 239, "Start Page") \
    X(kStatusPsErrorPageSetting, 240, "PS Error Page") \
    X(kStatusColorRendering, 241, "Color Rendering") \
    /* the first of the colour renderings (preferred, business, monitor, colorimetric) */ \
    X(kStatusPreferred, 242, "Preferred") \
    X(kStatusDateLayout, 246, "MM/DD/YY") \
    /* the date as printf writes it */ \
    X(kStatusDateFormat, 247, "%02d/%02d/%02d") \
    /* the date as sscanf reads it */ \
    X(kStatusDateScan, 248, "%d/%d/%d") \
    X(kStatusServerUnreachable, 249, "Server unreachable") \
    /* the copier's PPD file */ \
    X(kStatusPpdFile, 252, "/scsi0/q415/english.ppd") \
    /* the endings of the queues' second AppleTalk names */ \
    X(kStatusAppNameDirect, 253, "DirectApp") \
    X(kStatusAppNamePrint, 254, "PrintApp") \
    X(kStatusAppNameHold, 255, "HoldApp") \
    /* the service tool's menus */ \
    X(kStatusService, 256, "Service") \
    X(kStatusSensors, 257, "Sensors") \
    X(kStatusActuators, 258, "Actuators") \
    X(kStatusRoutines, 259, "Routines") \
    X(kStatusReadyControl, 260, "Ready Control") \
    X(kStatusErrorLog, 261, "Error Log") \
    /* the first of the sensors, in the sensor menu's order */ \
    X(kStatusSensorA21, 262, "Sensor A21") \
    /* the first of the actuators, in the actuator menu's order */ \
    X(kStatusActuatorA24, 292, "Actuator A24") \
    /* the first of the routines, in the routine menu's order */ \
    X(kStatusRoutineA37A35, 311, "A37 A35") \
    X(kStatusNoTonerCartridge, 324, "No Toner Cart.") \
    X(kStatusNoControllerCheck, 325, "No Ctrl Check") \
    X(kStatusActive, 326, "Active") \
    X(kStatusInactive, 327, "Inactive") \
    X(kStatusOn, 328, "On") \
    X(kStatusSet, 329, "Set") \
    X(kStatusNotSet, 330, "Not set") \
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
    /* the queue choices as the listing shows them */ \
    X(kRegularDirect, 102, "Direct") \
    X(kRegularPrint, 103, "Print") \
    X(kRegularHold, 104, "Hold") \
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
    /* the local messages' setting when it keeps them in English */ \
    X(kRegularMessagesInEnglish, 224, "English") \
    X(kRegularPaperSource, 225, "Paper Source") \
    /* the first of the paper sources (tray 1, tray 2, auxiliary tray, automatic) */ \
    X(kRegularTray1, 226, "Tray 1") \
    X(kRegularPaperSize, 230, "Paper Size") \
    X(kRegularLetter, 231, "Letter") \
    X(kRegularLegal, 232, "Legal") \
    X(kRegularColorMode, 235, "Color Mode") \
    X(kRegularCmyk, 236, "CMYK") \
    X(kRegularGrayscale, 237, "Grayscale") \
    X(kRegularColorRendering, 241, "Color Rendering") \
    /* the first of the colour renderings (preferred, business, monitor, colorimetric) */ \
    X(kRegularPreferred, 242, "Preferred") \
    /* the first of the media names, by media code */ \
    X(kRegularMedia, 249, "Media ")

#define VZT_STRING_INDEX(name, index, text) name = index,
enum StatusString : int { VZT_STATUS_STRINGS(VZT_STRING_INDEX) };
enum RegularString : int { VZT_REGULAR_STRINGS(VZT_STRING_INDEX) };
#undef VZT_STRING_INDEX
