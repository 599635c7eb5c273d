// The interpreter front end: fills the init record and the device record,
// starts and stops the interpreter, and wraps the per-file calls of the job
// loop (begin a file, execute a buffer, end a file, interrupt), running the
// two per-file set-up files at the start of every file.
#pragma once

#include <cstdint>

#include "interp/roda.h"

extern RODAInitRecord roda_params;
// The device record the interpreter is started with (the engine
// description is its description; the interpreter writes the raster buffer
// ring into it).
extern RODADeviceRecord RODA_deviceRecord;

extern int rodaExecuted;            // something of the current file was executed
extern int RODA_runningJob;         // between begin and end of a file
extern int RODA_ok_to_report_trays; // the interpreter has started

void RODA_Init();
std::int32_t RODA_SetPrinter(const char* name);
// The configured engine (MorvoDevConfig_Init) in a device record: its
// description, names and files; a frame device's band is its whole page.
void RODA_EngineRecord(RODADeviceRecord* record);
// The controller's page-device procedures in a device record: requests
// matched against the engine's media list (within 5 points), resolutions,
// trays and bins, the engine adjusted to the medium chosen, every
// confirmation given, the trays' media as the interpreter starts, and the
// keys passed on to the host.
void RODA_PageDeviceProcedures(RODADeviceRecord* record);
// Starts the interpreter on a record with those procedures, its engine kept
// as the configured one; once started, the trays tell no size of their own.
std::int32_t RODA_StartPageDevice(RODADeviceRecord* record);
std::int32_t RODA_BeginOfFile(int flag);
std::int32_t RODA_Execute(const char* buffer, std::int32_t length);
std::int32_t RODA_EndOfFile(int releaseBuffers);
std::int32_t RODA_Interrupt();
std::int32_t RODA_PerFileInit();
std::int32_t rodaExecuteFile(const char* name);
int checkParameterChange();
// The interpreter's system WaitTimeout in seconds (0: no limit), or
// fallback while the interpreter cannot say.
int rodaSystemWaitTimeout(int fallback);
std::int32_t RODA_ShutPrinter();
// Gives the raster buffers back between files (the interpreter takes them
// again when the next file begins).
void releaseRasterBuffers();
// After the job server failed: the interpreter is stopped and started
// again, ready for the next job; its result.
std::int32_t RODA_Restart();
// For tests only: the next run of the job server fails.
void rodaFailNextRun();
// For tests only: the next count restarts fail, the interpreter left stopped.
void rodaFailNextRestarts(int count);
void RODA_Finalize();
// The last known "PrinterName" (empty at start).
const char* RODA_CurrentPrinterName();
