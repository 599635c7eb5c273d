#include "host/interp/config.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/interp/rodaDebug.h"
#include "host/service/sysKeys.h"
#include "interp/os/osLayer.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/taskReady.h"
#include "interp/memory/arena.h"
#include "platform/board.h"
#include "platform/kernel.h"
#include "host/service/ppd.h"
#include "platform/memPart.h"

namespace {

std::int32_t vm_allocated = 0;
std::int32_t max_VM_for_roda = 0;
char defDevice[kMorvoDeviceNameMax + 1] = "";
char substituteCourier[kMorvoValueMax + 1] = "";

constexpr std::uint32_t kSixteenMegabytes = 16777216;

char* copyText(const char* text)
{
    std::size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(sysMalloc(n + 1));
    if (copy)
        std::memcpy(copy, text, n + 1);
    return copy;
}

// A decimal integer at the start of the text (blanks skipped), as "%d"
// reads it; false when there is none or it does not fit.
bool parseInt(const char* text, int* value)
{
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    std::int64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        if (v > std::int64_t(INT_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool equalNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    return *a == *b;
}

// A memory key of the system dictionary: the one for 16 MB or less when the
// board has no more.
int memoryKey(const char* large, const char* small, int fallback)
{
    int value = fallback;
    if (dictReadInt(SYSDICT, getMemSize() <= kSixteenMegabytes ? small : large, &value) != 0)
        value = fallback;
    return value;
}

RODADirList* firstNodeWithText(RODADirList* list)
{
    return list && list->path ? list : nullptr;
}

// The configuration file on the disk, or null.
PPDHandle* openConfigFile()
{
    char path[kOsPathBuffer];
    std::snprintf(path, sizeof path, "%s/%s", kMorvoConfigDirectory, kMorvoConfigFile);
    return PPDOpen(path);
}

// Joins a directory of a path list (ending in "/") and a name.
std::string inFolder(const char* directory, const char* name)
{
    return std::string(directory ? directory : "") + name;
}

// The resource database and the font list of the first resource folder the
// configuration names (where the controller ships them): a
// missing one is named on the console, since without it resources and the
// font list answered to clients quietly go missing.
void reportMissingResourceFiles(const RODAResourceDatabase* db)
{
    if (!db->directories)
        return;
    const char* folder = db->directories->path;
    const std::pair<const char*, const char*> files[] = {
        {"resource database", db->fileName ? db->fileName : "PSres.dir"},
        {"font list", "fontlist.mem"},
    };
    for (const auto& [what, name] : files) {
        std::string path = inFolder(folder, name);
        if (S_FileExists(path.c_str()) != 0)
            std::printf("RODA: the %s %s is missing\n", what, path.c_str());
    }
    std::fflush(stdout);
}

// The files the controller starts from stay as it shipped them: the
// interpreter may read them but no job changes them, through any device or
// name.  The fonts and resources the controller ships are kept by their
// read-only marks (the start-up's marking).
// The print server's working files are no job's to read, change or list:
// the jobs it receives (its temporary folder), the spool with the queues'
// jobs, their records and configurations, the users' passwords and the
// resource library, wherever the settings put them.  The job log is read
// (never changed) all the same.
constexpr int kPrivateQueueKeys = 8; // the queue manager's queues
void privateServerFiles()
{
    os_privateName("/scsi0/tmp");
    os_privateName("/scsi0/spool");
    // The query server's job configurations, a dictionary a job (and the
    // names each is written under before it is renamed into place).
    os_privateName("/scsi0/JOBCONF*");
    os_privateName("/scsi0/.JOBCONF*");
    std::vector<std::string> keys = {kSysKeyJobRecords, kSysKeyQueueStats, kSysKeyQueuePasswords, kSysKeyLibraryDir};
    for (int queue = 0; queue < kPrivateQueueKeys; ++queue)
        keys.emplace_back(sysQueueKey(queue, kSysKeyQueueDir));
    for (const std::string& key : keys) {
        char path[kDictValueSize + 1] = "";
        // A setting that names the disk itself would hide everything.
        if (dictRead(SYSDICT, key.c_str(), path) == 0 && std::strncmp(path, "/scsi0/", 7) == 0 &&
            std::strspn(path + 7, "/.") != std::strlen(path + 7))
            os_privateName(path);
    }
    char log[kDictValueSize + 1] = "";
    if (dictRead(SYSDICT, kSysKeyJobLog, log) == 0 && log[0])
        os_protectName(log);
}

void protectStartupFiles(const RODAInitRecord* record)
{
    os_protectClear();
    os_protectName(inFolder(kMorvoConfigDirectory, "/").append(kMorvoConfigFile).c_str());
    const char* vm = record->vmFileName ? record->vmFileName : "PostScript.VM";
    for (RODADirList* d = record->vmFileSearch; d; d = d->next)
        os_protectName(inFolder(d->path, vm).c_str());
    if (const RODAResourceDatabase* db = record->resourceDatabase) {
        const char* main = db->fileName ? db->fileName : "PSres.dir";
        for (RODADirList* d = db->directories; d; d = d->next) {
            os_protectName(inFolder(d->path, main).c_str());
            os_protectName(inFolder(d->path, "fontlist.mem").c_str());
        }
    }
    // The system dictionaries of both boards, what a missing one is made
    // from, the panel's strings, and what the start-up applies when it
    // finds it: a software update, an FPGA image, the automatic reboot.
    static const char* const kFixed[] = {
        "/scsi0/DA_Zuraru", "/scsi0/sysdict",     "/scsi0/initdict",     "/scsi0/lcdstr/*",
        "/scsi0/update.bin", "/scsi0/xilinx*.bin", "/scsi0/rebooton",     kReleaseFile,
        kShippedMarkedFile,
    };
    for (const char* name : kFixed)
        os_protectName(name);
    // The names the controller writes its settings under before it renames
    // them into place (".NAME.part" beside each) are no job's: one a job
    // made, a folder say, would keep every later save from its file.
    os_privateName("/scsi0/.*.part");
    // The set-up files run before every job (the panel's settings written
    // as PostScript) and the setup menu's copy of the settings: read, never
    // changed, by a job, so that no job sets up the jobs after it.
    os_protectName("/scsi0/tempDict");
    for (const char* key : {kSysKeySetupFile, kSysKeyCalibrationFile}) {
        char path[kDictValueSize + 1] = "";
        char full[kOsPathBuffer];
        if (dictRead(SYSDICT, key, path) != 0 || !path[0])
            continue;
        if (std::strncmp(path, "/scsi0/", 7) == 0)
            std::snprintf(full, sizeof full, "%s", path);
        else if (prepend_resource_path(full, path) < 0) // a name in the jobs' folder
            continue;
        os_protectName(full);
        std::string name(full);
        std::size_t slash = name.rfind('/') + 1;
        os_privateName((name.substr(0, slash) + "." + name.substr(slash) + ".part").c_str());
    }
    privateServerFiles();
    // The device's description files (PPD, EPD) and its FPGA file; its
    // slot folder below holds the interpreter's own files.
    if (defDevice[0]) {
        char folder[kMorvoDevPathSize];
        if (MakeDevPath(folder, defDevice) == 0) {
            for (const char* pattern : {"*.ppd", "*.epd", "*.rbt"})
                os_protectName(inFolder(folder, pattern).c_str());
        }
    }
}

} // namespace

int morvoReadValue(PPDHandle* file, char* buffer, int max)
{
    int n = PPDpsread(file, buffer, max);
    buffer[n > 0 ? n : 0] = '\0';
    return n;
}

bool MorvoDeviceNameAcceptable(const char* name)
{
    if (name && *name && std::strlen(name) <= std::size_t(kMorvoDeviceNameMax) && !std::strchr(name, '/') &&
        !std::strstr(name, ".."))
        return true;
    std::printf("RODA-Config: device name \"%s\" refused\n", name ? name : "");
    return false;
}

void AppendFilePath(RODADirList** head, const char* text)
{
    if (!head)
        return;
    auto* node = static_cast<RODADirList*>(sysCalloc(1, sizeof(RODADirList)));
    if (!node) {
        std::printf("Failed to allocate search list for: %s\n", text ? text : "");
        return;
    }
    if (text) {
        std::size_t n = std::strlen(text);
        auto* copy = static_cast<char*>(sysCalloc(n + 2, 1));
        if (!copy) {
            std::printf("Failed to allocate storage for path: %s\n", text);
            sysFree(node);
            return;
        }
        std::memcpy(copy, text, n);
        if (n > 0 && copy[n - 1] != '/')
            copy[n] = '/';
        node->path = copy;
    }
    if (!*head) {
        *head = node;
        return;
    }
    RODADirList* last = nullptr;
    for (RODADirList* p = *head; p; p = p->next) {
        bool same = p->path && node->path ? std::strcmp(p->path, node->path) == 0 : !p->path && !node->path;
        if (same) {
            sysFree(const_cast<char*>(node->path));
            sysFree(node);
            return;
        }
        last = p;
    }
    last->next = node;
}

void MorvoConfig_DeleteFilePath(RODADirList* first)
{
    while (first) {
        RODADirList* next = first->next;
        sysFree(const_cast<char*>(first->path));
        sysFree(first);
        first = next;
    }
}

int ReadInt(PPDHandle* file, const char* keyword, int* value)
{
    if (PPDFindFirst(file, keyword, nullptr) <= 0)
        return -1;
    char text[kMorvoValueMax + 1];
    morvoReadValue(file, text, kMorvoValueMax);
    return parseInt(text, value) ? 0 : -1;
}

int ReadLong(PPDHandle* file, const char* keyword, int* value)
{
    return ReadInt(file, keyword, value);
}

int ReadBool(PPDHandle* file, const char* keyword, int* value)
{
    if (PPDFindFirst(file, keyword, nullptr) <= 0)
        return -1;
    char text[kMorvoValueMax + 1];
    morvoReadValue(file, text, kMorvoValueMax);
    if (equalNoCase(text, "True")) {
        *value = 1;
        return 0;
    }
    if (equalNoCase(text, "False")) {
        *value = 0;
        return 0;
    }
    return -1;
}

int ReadString(PPDHandle* file, const char* keyword, char** text)
{
    if (PPDFindFirst(file, keyword, nullptr) <= 0) {
        if (RODA_PrintDebug > 0)
            std::printf("RODA:ReadString :FindFirst Failed for %s\n", keyword);
        return -1;
    }
    char value[kMorvoValueMax + 1];
    morvoReadValue(file, value, kMorvoValueMax);
    char* copy = copyText(value);
    if (!copy)
        return -1;
    sysFree(*text);
    *text = copy;
    if (RODA_PrintDebug > 0)
        std::printf("RODA:ReadString %s = %s\n", keyword, value);
    return 0;
}

int ReadStringTo(PPDHandle* file, const char* keyword, char* buffer, int size)
{
    if (!buffer || size <= 0 || PPDFindFirst(file, keyword, nullptr) <= 0)
        return -1;
    int max = size - 1 < kMorvoValueMax ? size - 1 : kMorvoValueMax;
    morvoReadValue(file, buffer, max);
    return 0;
}

void ReadSearchList(PPDHandle* file, const char* keyword, RODADirList** head)
{
    int found = PPDFindFirst(file, keyword, nullptr);
    if (found <= 0) {
        if (RODA_PrintDebug > 0)
            std::printf("RODA: SearchList not found\n");
        return;
    }
    while (found > 0) {
        char value[kMorvoValueMax + 1];
        morvoReadValue(file, value, kMorvoValueMax);
        AppendFilePath(head, value);
        found = PPDFindNext(file, keyword, nullptr);
    }
}

int StripParentheses(char* text)
{
    std::size_t n = text ? std::strlen(text) : 0;
    if (n < 2 || text[0] != '(' || text[n - 1] != ')')
        return 0;
    std::memmove(text, text + 1, n - 2);
    text[n - 2] = '\0';
    return 1;
}

void StripSlotFromDevName(char* destination, const char* name)
{
    std::snprintf(destination, kMorvoDevPathSize, "%s", name);
}

int MakeDevPath(char* destination, const char* name)
{
    if (!destination || !name || std::strlen(name) > std::size_t(kMorvoDeviceNameMax))
        return -1;
    std::snprintf(destination, kMorvoDevPathSize, "/scsi0/%s/", name);
    return 0;
}

int MakeDevSlotPath(char* destination, const char* name)
{
    if (!destination || !name || std::strlen(name) > std::size_t(kMorvoDeviceNameMax))
        return -1;
    std::snprintf(destination, kMorvoDevPathSize, "/scsi0/%s/%s/", name, name);
    return 0;
}

void* MorvoConfig_GetMemory(std::int32_t size)
{
    std::printf("GetMemory Call for %d size, %d %d\n", size, vm_allocated, max_VM_for_roda);
    if (size <= 0)
        return nullptr;
    if (std::uint64_t(std::uint32_t(size)) + std::uint32_t(vm_allocated) >= std::uint32_t(max_VM_for_roda))
        return nullptr;
    void* block = arenaAllocate(std::size_t(size));
    if (!block) {
        std::printf("Cannot give roda initial memory\n");
        return nullptr;
    }
    vm_allocated += size;
    return block;
}

std::int32_t MorvoConfig_MemoryGiven()
{
    return vm_allocated;
}

std::int32_t MorvoConfig_MemoryCeiling()
{
    return max_VM_for_roda;
}

void MorvoConfig_MemoryReset()
{
    vm_allocated = 0;
}

char* MorvoConfig_GetDefPrinterName()
{
    return defDevice;
}

char* MorvoConfig_Substitute()
{
    return substituteCourier;
}

void MorvoConfig_Finalize() {}

bool MorvoConfig_SetJobFolder(RODADirList* resourceDirectories)
{
    RODADirList* first = firstNodeWithText(resourceDirectories);
    return first && set_resource_path(first->path) == 0;
}

bool MorvoConfig_SetJobFolderFromDisk()
{
    PPDHandle* file = openConfigFile();
    if (!file)
        return false;
    RODADirList* directories = nullptr;
    ReadSearchList(file, "*ResourceDatabasePath", &directories);
    PPDClose(file);
    bool set = MorvoConfig_SetJobFolder(directories);
    MorvoConfig_DeleteFilePath(directories);
    return set;
}

namespace {
RodaStartFailure startFailure{};
bool startFailed = false;
} // namespace

const RodaStartFailure* rodaStartFailure() { return startFailed ? &startFailure : nullptr; }

void rodaStartFailed(const char* console, const char* panel)
{
    startFailure = RodaStartFailure{console, panel};
    startFailed = true;
}

void rodaStartReset() { startFailed = false; }

void MorvoConfig_Init(RODAInitRecord* record)
{
    int initial = memoryKey(kSysKeyInitialVm, kSysKeyInitialVm16, kMorvoDefaultInitialVM);
    std::int64_t ceiling = std::int64_t(initial) + kMorvoMemoryIncrement;
    max_VM_for_roda = memoryKey(kSysKeyMaxVm, kSysKeyMaxVm16, ceiling > INT_MAX ? INT_MAX : int(ceiling));
    record->memoryInitialSize = initial;
    record->memoryIncrementalSize = kMorvoMemoryIncrement;
    record->allocate = MorvoConfig_GetMemory;

    PPDHandle* file = openConfigFile();
    if (!file) {
        std::printf("RODA: the configuration file %s/%s is missing\n", kMorvoConfigDirectory, kMorvoConfigFile);
        std::fflush(stdout);
        static const std::string reason =
            std::string("the configuration file ") + kMorvoConfigDirectory + "/" + kMorvoConfigFile + " is missing";
        rodaStartFailed(reason.c_str(), "no morvo.cfg");
        // The start-up waits for the interpreter task: it goes on without it.
        bootContSetup();
        taskSuspend(0);
        return;
    }

    char* vmFile = nullptr;
    ReadString(file, "*InitialVMFile", &vmFile);
    record->vmFileName = vmFile;
    ReadSearchList(file, "*InitialVMPath", &record->vmFileSearch);

    auto* database = static_cast<RODAResourceDatabase*>(sysCalloc(1, sizeof(RODAResourceDatabase)));
    record->resourceDatabase = database;
    if (database) {
        char* databaseFile = nullptr;
        ReadString(file, "*ResourceDatabaseFile", &databaseFile);
        database->fileName = databaseFile;
        ReadSearchList(file, "*ResourceDatabasePath", &database->directories);
        reportMissingResourceFiles(database);
        // Without a resource directory the OS layer keeps its prefix:
        // relative names then lie at the top of the disk.
        if (!MorvoConfig_SetJobFolder(database->directories) && RODA_PrintDebug > 0)
            std::printf("RODA: no resource directory in the Morvo config file\n");
        char fonts[kOsPathBuffer];
        if (prepend_font_path(fonts, "fonts/") >= 0)
            AppendFilePath(&database->directories, fonts);
    }

    AppendFilePath(&record->rasterMemorySearch, "/scsi0/");
    record->unusedSearch1 = record->rasterMemorySearch;
    record->unusedSearch2 = record->rasterMemorySearch;
    record->unusedSearch3 = record->rasterMemorySearch;

    char device[kMorvoValueMax + 1] = "";
    defDevice[0] = '\0';
    if (ReadStringTo(file, "*DefaultDevice", device, sizeof device) == 0 && MorvoDeviceNameAcceptable(device))
        std::strcpy(defDevice, device);
    char slot[kMorvoDevPathSize];
    if (defDevice[0] && MakeDevSlotPath(slot, defDevice) == 0) {
        os_mkdir(slot, 0777);
        AppendFilePath(&record->persistentDirectory, slot);
        AppendFilePath(&record->scratchDirectory, slot);
    }

    int quantum = 0;
    if (ReadLong(file, "*ProgressQuantum", &quantum) == 0)
        record->schedulerQuantum = quantum;
    PPDClose(file);
    protectStartupFiles(record);
}

void MorvoConfig_FreeRecord(RODAInitRecord* record)
{
    sysFree(const_cast<char*>(record->vmFileName));
    record->vmFileName = nullptr;
    MorvoConfig_DeleteFilePath(record->vmFileSearch);
    record->vmFileSearch = nullptr;
    if (RODAResourceDatabase* database = record->resourceDatabase) {
        sysFree(const_cast<char*>(database->fileName));
        MorvoConfig_DeleteFilePath(database->directories);
        sysFree(database);
        record->resourceDatabase = nullptr;
    }
    // Fields 8, 10, 12 and 14 share one list.
    MorvoConfig_DeleteFilePath(record->rasterMemorySearch);
    record->rasterMemorySearch = record->unusedSearch1 = record->unusedSearch2 = record->unusedSearch3 = nullptr;
    MorvoConfig_DeleteFilePath(record->persistentDirectory);
    MorvoConfig_DeleteFilePath(record->scratchDirectory);
    record->persistentDirectory = record->scratchDirectory = nullptr;
}
