// The kept-open files ("OpenFiles"): up to five read-only, positionable
// files stay open after their users closed them, so that the font machinery
// reads the same files again without opening them anew.
//
// An entry's stream is in use (its class is the entry's copy of its own
// class, whose close parks it) or parked (class "Closed": the record, its
// buffer and its host file stay).  A lookup finds a parked stream of the
// same open procedure, name and access and gives it back rewound; a miss
// opens the file, and keeps it when it is readable, not writable, not in
// update mode and positionable.  Room for a new entry is made by releasing
// the least recently used parked entries; entries in use are never
// evicted, so the table may hold more than five for a while.
#pragma once

#include "interp/streams/stream.h"

constexpr const char* kOpenFilesName = "OpenFiles";
constexpr std::uint32_t kOpenFilesBudget = 5;
constexpr std::uint32_t kOpenFilesBuckets = 13;

using OpenFileProc = StreamRecord* (*)(const char* name, const char* access);

// The file, from the table or newly opened (and then kept when it can be);
// null when it cannot be opened or reopened.  Raises nothing.
StreamRecord* openFileCacheGet(const char* name, const char* access, OpenFileProc openProc);

// Makes the table (from streamListInit) and registers its page-manager
// notification.
void openFilesCreate();
// Releases every entry (parked streams are closed; streams in use get their
// own class back so that their users' close really closes them).
void openFilesCloseAll();
// The page manager's notification: kinds 3 and 4 release every parked entry.
void openFilesReclaim(int kind, void* data);
// Releases the parked entries, closing their files, so that a file a job
// opens may take their descriptors; whether any was released.
bool openFilesCloseParked();
// The number of entries held (for tests and reports); 0 without a table.
std::uint32_t openFilesHeld();
