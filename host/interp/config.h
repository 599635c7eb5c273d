// The interpreter's configuration from the controller: the init record
// filled from the system dictionary's memory keys and the configuration
// file "/scsi0/pesko/morvo.cfg" (PPD syntax), the memory callback that hands
// the interpreter its memory under a ceiling, the default device and its
// directory, and the readers of PPD-syntax values and path lists that the
// device description files use too.
//
// Path lists are RODADirList chains: every text a heap copy ending in "/",
// no two equal texts (nor two nodes without text), new nodes at the end.
#pragma once

#include <cstdint>

#include "interp/roda.h"

struct PPDHandle;

constexpr char kMorvoConfigDirectory[] = "/scsi0/pesko";
constexpr char kMorvoConfigFile[] = "morvo.cfg";

constexpr std::int32_t kMorvoMemoryIncrement = 51200;
constexpr std::int32_t kMorvoDefaultInitialVM = 2558000;
// Values are read at most this long.
constexpr int kMorvoValueMax = 40;
// A device name: at most this many characters, no "/" and no "..".
constexpr int kMorvoDeviceNameMax = 31;
// Buffers of MakeDevPath and MakeDevSlotPath.
constexpr int kMorvoDevPathSize = 2 * kMorvoDeviceNameMax + 16;

// Fills the memory sizes, the memory callback, the VM file and its path
// list, the resource database, the device root and further path lists, the
// persistent and scratch directories (the default device's slot directory)
// and the progress quantum.  A configuration file that can't be opened
// suspends the calling task.
void MorvoConfig_Init(RODAInitRecord* record);

// Why the interpreter task could not bring the interpreter up: what the
// console says and a few words for the panel's second line.  Null while it
// came up or has not tried; the start-up asks once the task has gone past
// its start.  rodaStartReset forgets it (a new start, and tests).
struct RodaStartFailure {
    const char* console;
    const char* panel;
};
const RodaStartFailure* rodaStartFailure();
void rodaStartFailed(const char* console, const char* panel);
void rodaStartReset();
// Frees what MorvoConfig_Init put into the record and clears those fields.
void MorvoConfig_FreeRecord(RODAInitRecord* record);
// The folder a job's relative file names lie in: the first resource
// directory of the list (the resource database's), as the start-up sets
// it.  False, and the folder left as it was, when the list's first node has
// no text or the text is too long.
bool MorvoConfig_SetJobFolder(RODADirList* resourceDirectories);
// The same rule on the disk as the configuration file describes it: the
// first resource directory the file names.  False when there is no
// configuration file or it names no resource directory.
bool MorvoConfig_SetJobFolderFromDisk();
// The interpreter's memory callback: a new block of the arena, or null
// when the total handed out would reach the ceiling or the arena is used up.
void* MorvoConfig_GetMemory(std::int32_t size);
// Bytes handed out so far and the ceiling.
std::int32_t MorvoConfig_MemoryGiven();
std::int32_t MorvoConfig_MemoryCeiling();
// Forgets the memory handed out (a fresh arena follows); for tests.
void MorvoConfig_MemoryReset();
char* MorvoConfig_GetDefPrinterName();
char* MorvoConfig_Substitute();
void MorvoConfig_DeleteFilePath(RODADirList* first);
void MorvoConfig_Finalize();

// Whether a device name may name the device's files: refused (with a
// console line) when null, empty, longer than 31 characters, or holding
// "/" or "..".
bool MorvoDeviceNameAcceptable(const char* name);

// Appends a node for the directory (null: a node without text) unless an
// equal one is there; a "/" is added to a text that lacks it.
void AppendFilePath(RODADirList** head, const char* text);

// Value readers: each finds the first entry with the main keyword; -1 when
// there is none (or, for the number readers, its value holds no number),
// else 0.
int ReadInt(PPDHandle* file, const char* keyword, int* value);
int ReadLong(PPDHandle* file, const char* keyword, int* value);
// "True" 1, "False" 0, letter case ignored; another value: -1, the int
// untouched.
int ReadBool(PPDHandle* file, const char* keyword, int* value);
// A system-heap copy of the value (at most 40 characters) into *text, which
// is null or a system-heap text (sysFree'd when replaced).
int ReadString(PPDHandle* file, const char* keyword, char** text);
// The value (at most 40 characters and at most size - 1) into buffer.
int ReadStringTo(PPDHandle* file, const char* keyword, char* buffer, int size);
// Appends the value of every entry with the keyword, in file order.
void ReadSearchList(PPDHandle* file, const char* keyword, RODADirList** head);

// Removes enclosing parentheses in place: 1 when there were some, else 0.
int StripParentheses(char* text);
// Copies the whole device name (destination of kMorvoDevPathSize bytes).
void StripSlotFromDevName(char* destination, const char* name);
// "/scsi0/" + name + "/" and "/scsi0/" + name + "/" + name + "/" into a
// destination of kMorvoDevPathSize bytes; -1 for a null argument or a name
// longer than 31 characters, else 0.
int MakeDevPath(char* destination, const char* name);
int MakeDevSlotPath(char* destination, const char* name);

// The value of the entry found last, at most max characters, as text.
// The number of characters read, or -1 when it has no value.
int morvoReadValue(PPDHandle* file, char* buffer, int max);
