// Small services the controller's modules share: job ids, file existence and
// size, the disk size and the interpreter's disk budget, date and time
// fields, the localised date text, console debugging and module loading.
#pragma once

#include <cstdint>
#include <ctime>

#include "interp/os/diskBudget.h"
#include "platform/kernel.h"

class FileStream;

// The last job id handed out (0 until the first job).
extern int newjobid;
// The network activity indicator count, kept by the network side.
extern int netIconCnt;

int S_GetNewJobId();                              // 1, 2, 3 ...
// The id of a job the interpreter begins, its job task answering on
// starting (its NewJob's notify queue): the next id but those the hook
// says another job is listed under while it waits (the print server's).
using JobIdHeldHook = bool (*)(int id, MsgQId starting);
void S_SetJobIdHeldHook(JobIdHeldHook hook);
int S_GetNewJobIdFor(MsgQId starting);
int S_FileExists(const char* path);               // 0 when found, else -1
int S_Size(int fd, long* size);                   // 0 and the size, or -1
int S_FileSize(FileStream* stream, long* size);   // -1 (errno 0x3D0001) for a bad stream

// Fields of the local time of t.
int S_TimeHour(std::time_t t);
int S_TimeMinute(std::time_t t);
int S_TimeSecond(std::time_t t);
int S_TimeMonth(std::time_t t);  // 0 to 11
int S_TimeDay(std::time_t t);    // day of the month
int S_TimeYear(std::time_t t);   // full year, e.g. 1997

// The date in the language's layout (status strings 246 and 247); month
// counts from 0.  `out` holds at least 16 bytes.  Returns out.
char* S_DateToString(int month, int day, int year, int monthAsName, char* out);

// Hands the interpreter's OS layer what it takes from the services: the date
// text of os_ctime (S_DateToString, the month as a number).  Called once at
// start-up, before the interpreter runs.
void S_InstallOsHooks();

void S_debug(const char* text);                   // the text and a line end, flushed
int S_LoadFile(const char* path);                 // 1 when loaded, else 0
int S_LoadProg(const char* name);
int S_UnLoadProg();                               // 0
void* S_GetFuncptr(const char* name);             // null when unknown
int netIconIsOn();
void pc2mac(char* text);                          // no conversion is done
