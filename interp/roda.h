// The interpreter's programming interface: how the host (the controller's
// interpreter task, or a host tool) initialises the interpreter, starts one
// instance on a device, feeds it job data and stops it.
//
// Every entry point runs on the calling host thread and answers a small
// result code; the same code goes with any message given to the host's
// error procedure.
#pragma once

#include <cstdint>

#include "interp/device/deviceRecords.h"
#include "interp/params/param.h"

// The least size of the first memory block.
constexpr std::int32_t kRODAMemoryInitialMin = 524288;

using RODAAllocProc = void* (*)(std::int32_t size);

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

std::int32_t ZUVUDudaravuvo(const RODAInitRecord* init);
std::int32_t RODAStartInterpreter(RODADeviceRecord* device);
std::int32_t RODAExecutePostScript(const char* buffer, std::int32_t length);
std::int32_t RODAEndOfFile();
std::int32_t RODAInterrupt();
std::int32_t RODATimeout();
// Ends the running job whatever it catches: for a job that did not obey
// its interrupt or timeout.  The job frame ends with the error the job was
// first asked to end with (interrupt when it was not asked), reported by
// the server's own report, and the rest of the job is flushed; nothing of
// the job's (stopped, errordict, its handleerror) runs.  Takes effect, as
// the others, when the scheduler next runs the context; does nothing
// while no job is active.
std::int32_t RODAEndJob();
std::int32_t RODAGetParameter(const char* setName, RODAParameter* parameter);
std::int32_t RODAStopInterpreter();
std::int32_t RODAFinalize();
// Waits until the last page handed to rendering is rendered: 0, or 14 when
// called on the rendering thread itself.
std::int32_t RODAAwaitRenderingComplete();
// Passes the text to the current instance's error procedure (else the init
// record's); empty texts are not passed.  Answers the code.
std::int32_t RODAReportError(const char* text, std::int32_t code);
// For long computations: calls the device record's progress procedure when
// the host's progress word is set.
void progressReport();
