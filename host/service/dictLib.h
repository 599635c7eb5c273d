// Dictionary files: flat files of fixed 60-byte "KEY=value" records on the
// disk.  A dictionary is named by its file name under "/scsi0/".  Every
// lookup reads the file afresh; one lock serialises every operation on every
// dictionary.  Results: 0 success, -1 failure.
#pragma once

constexpr int kDictRecordSize = 60;
constexpr int kDictTextMax = 59;    // key, "=" and value
constexpr int kDictValueMax = 39;   // a value as read
constexpr int kDictValueSize = 40;  // value buffers hold at least this
constexpr int kDictKeySize = 60;    // key buffers of dictReadIndex
constexpr int kDictNameMax = 56;

// The system dictionary's file name: "DA_Zuraru" unless the program sets
// another ("sysdict" in the vzt5e image) before dictInit.
void dictSetSystemName(const char* name);
const char* dictSystemName();
#define SYSDICT (dictSystemName())

// Builds the system dictionary from "/scsi0/initdict" when missing.  The
// system dictionary, loaded or found, takes the settings an older disk keeps
// under other names (sysKeysCarryOver); so does every dictLoad of it.
int dictInit();
int dictRead(const char* dict, const char* key, char* value);
int dictReadInt(const char* dict, const char* key, int* value);
int dictWrite(const char* dict, const char* key, const char* value);
int dictWriteInt(const char* dict, const char* key, int value);
int dictReadIndex(const char* dict, int n, char* key, char* value);
int dictLoad(const char* dict, const char* textPath);
int dictDelete(const char* dict);
int dictCopy(const char* source, const char* destination);
int dictSave(const char* dict, const char* destinationPath);
