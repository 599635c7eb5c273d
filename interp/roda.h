// The interpreter's programming interface: how the host (the controller's
// interpreter task, or a host tool) initialises the interpreter, starts one
// instance on a device, feeds it job data and stops it.
//
// Every entry point runs on the calling host thread and answers a small
// result code; the same code goes with any message given to the host's
// error procedure.
#pragma once

#include <cstdint>

#include "interp/core/param.h"

// Result codes.
enum RODAResult : std::int32_t {
    kRODAOk = 0,
    kRODAErrorText = 1,          // only with text PostScript wrote to its error stream
    kRODABadDeviceType = 2,
    kRODARange = 3,
    kRODABadArgument = 4,
    kRODANoInstance = 5,         // no instance, or one already exists
    kRODARunFailed = 6,
    kRODAFileMissing = 7,
    kRODANotInitialised = 8,
    kRODAAlreadyInitialised = 9,
    kRODAFinalised = 10,
    kRODANoMemory = 11,
    kRODASystem = 13,
    kRODARenderingThread = 14,
};

// The least size of the first memory block.
constexpr std::int32_t kRODAMemoryInitialMin = 524288;

using RODAAllocProc = void* (*)(std::int32_t size);
using RODAErrorProc = void (*)(std::int32_t code, const char* text, std::int32_t length, std::intptr_t userData);
using RODAOutputProc = void (*)(const char* data, std::int32_t length, std::intptr_t userData);

// A one-element directory list {path, next}.
struct RODADirList {
    const char* path;
    RODADirList* next;
};

// The resource database: its file name and the list of resource directories.
struct RODAResourceDatabase {
    const char* fileName;
    RODADirList* directories;
};

// A host parameter option record (and, with kind 7, a host parameter set).
using RODAParamOption = HostParamRecord;

// Option word A and B bits.
constexpr std::uint32_t kRODAOptionFaxModem = 1u << 31;
constexpr std::uint32_t kRODAOptionEmulateFileSystem = 1u << 30;
constexpr std::uint32_t kRODAOptionPageOverlap = 1u << 29;
constexpr std::uint32_t kRODAOptionPageDeviceDebug = 1u << 31;
constexpr std::uint32_t kRODAOptionTraceFiles = 1u << 30;

// Given to ZUVUDudaravuvo; the interpreter keeps no pointer into it but the
// progress word and the resource database.
struct RODAInitRecord {
    std::int32_t memoryInitialSize;
    std::int32_t memoryIncrementalSize;
    RODAAllocProc allocate;
    const char* vmFileName;              // null: "PostScript.VM"
    RODADirList* vmFileSearch;
    RODAResourceDatabase* resourceDatabase;
    const char* rasterMemoryFileName;    // null: "zavarovivo0"
    RODADirList* rasterMemorySearch;
    const char* unusedName1;
    RODADirList* unusedSearch1;
    const char* unusedName2;
    RODADirList* unusedSearch2;
    const char* unusedName3;
    RODADirList* unusedSearch3;
    RODADirList* persistentDirectory;
    RODADirList* scratchDirectory;
    RODAParamOption* hostParameters;
    RODAErrorProc error;
    std::int32_t schedulerQuantum;       // 0: 1000; negative is refused
    std::uint32_t* progressFlag;
    std::uint32_t optionsA;
    std::uint32_t optionsB;
    void* extensions;
};

// The device description, as far as the interface reads it.
struct RODADeviceDescription {
    std::int32_t rasterType;             // 0-3; 1 is a band device
    std::int32_t encoding;               // 0 unencoded
    void** rasterBuffers;                // null on entry; the interpreter fills it
    std::int32_t rasterBufferCount;
    void* (*rasterBufferAllocate)(std::int32_t size);
    void (*rasterBufferFree)(void* buffer);
    std::int32_t bitsPerColor;
    std::int32_t packing;
    std::int32_t colorModel;
    std::int32_t inputTrays;
    std::int32_t outputBins;
    std::int32_t variableSizeMedia;
};

// A parameter read back by RODAGetParameter: name in, kind and value out
// (kind 0 boolean, 1 integer, 3 string).
struct RODAParameter {
    const char* name;
    std::int16_t kind;
    std::intptr_t value;
};

// Given to RODAStartInterpreter; copied into the instance and back.
struct RODADeviceRecord {
    const char* productName;
    const char* hostString2;
    RODADeviceDescription description;
    RODAOutputProc output;
    RODAErrorProc error;
    int (*setPageDevice)(RODADeviceDescription* description, std::intptr_t userData);
    int (*getConfirmation)(std::intptr_t userData);
    int (*getTrayDetails)(std::intptr_t userData);
    int (*render)(std::intptr_t userData);
    int (*externalCommand)(std::intptr_t userData);
    void (*progress)(RODADeviceDescription* description, std::intptr_t userData);
    int (*initRaster)(std::intptr_t userData);
    void (*parameterChanged)(const char* setName, RODAParameter* parameter);
    void* pageDeviceKeys;
    std::int32_t reportUserParamChanges;
    std::int32_t reportSystemParamChanges;
    const char* startupFileName;         // null: "startup.ps"
    RODADirList* startupSearch;
    const char* paramsFileName;          // null: "PSparams"
    RODADirList* paramsDirectories;
    std::intptr_t interpreterThreadId;   // written back
    std::intptr_t renderingThreadId;     // written back
    void* extensions;
    std::intptr_t userData;
};

std::int32_t ZUVUDudaravuvo(const RODAInitRecord* init);
std::int32_t RODAStartInterpreter(RODADeviceRecord* device);
std::int32_t RODAExecutePostScript(const char* buffer, std::int32_t length);
std::int32_t RODAEndOfFile();
std::int32_t RODAInterrupt();
std::int32_t RODATimeout();
std::int32_t RODAGetParameter(const char* setName, RODAParameter* parameter);
std::int32_t RODAStopInterpreter();
std::int32_t RODAFinalize();
// Passes the text to the current instance's error procedure (else the init
// record's); empty texts are not passed.  Answers the code.
std::int32_t RODAReportError(const char* text, std::int32_t code);
// For long computations: calls the device record's progress procedure when
// the host's progress word is set.
void progressReport();
