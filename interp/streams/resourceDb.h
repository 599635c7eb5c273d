// The resource-location database: text files in the resource database
// format (a "PS-Resources-" header, the list of categories, an optional
// directory line and one section of "name=value" lines per category) that
// tell the generic resource device which host file holds a resource of a
// category, and list the resources of a category.
//
// Each resource directory holds a main database file (its name given at
// installation) and may hold further files whose names end in the same
// extension; a main file whose header says "Exclusive" stops that search.
// The module reads lazily: the heads of every file at first, a category's
// sections when that category is first asked for, jumping to sections whose
// positions it has already found.  Everything is dropped and read again when
// the directories change, when a lookup finds nothing (outside an
// enumeration) and when an outermost enumeration starts.
//
// A malformed file, a section that does not parse and a position that can
// no longer be reached go to the warning procedure, which raises ioerror.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interp/streams/fsDevice.h"

// A node of a list of resource directories: the directory text is put
// directly in front of a key (so it ends with "/"); null is the empty text.
using ResourceRoot = DiskDirectoryEntry;

// The ten standard categories of the format, in order.
extern const char* const ResourceCategoryList[11];

// The warning procedure: (database file, message).  The default raises
// ioerror; it may be replaced (the previous one is answered).
using ResourceDbWarningProc = void (*)(const char* file, const char* message);
ResourceDbWarningProc resourceDbWarningSet(ResourceDbWarningProc proc);

// Keeps the main file name and its extension (from its first "."; without
// one the main file is a directory's only database file); forgets
// everything read.  A null name is "PSres.dir".
void resourceDbInit(const char* mainFileName);

struct ResourceDbResult {
    std::string name;
    std::string value;  // a host path, or the text of a special category
};

// The resources of the category whose names match the template (every one
// for null), in file order and within a file in entry order; the same
// resource listed by two files gives two results, the first file first.
std::vector<ResourceDbResult> resourceDbLookup(const ResourceRoot* roots, const char* defaultDirectory,
                                               const char* category, const char* keyTemplate);

// Calls back with the name prefix followed by the name of each resource of
// the category whose name matches the template, until the callback answers
// nonzero; answers that value, or 0.
int resourceDbForAll(const ResourceRoot* roots, const char* defaultDirectory, const char* category,
                     const char* nameTemplate, const char* namePrefix, int (*callback)(const char* name, void* data),
                     void* data);

// The distinct categories that the database files list, in order of first
// appearance (reading only the files' heads when nothing is loaded).
std::vector<std::string> resourceDbTypes(const ResourceRoot* roots, const char* defaultDirectory);

// 1 when the directories differ from those last read, or one of them was
// changed after the last load; else 0.
int resourceDbChanged(const ResourceRoot* roots, const char* defaultDirectory);

// What a lookup loads: 0 only the entries asked for; 1 (the default) the
// whole section of the category asked for and of each category of the
// always-load list (null-terminated, copied; null: none); 2 every section.
void resourceDbSetPolicy(int policy, const char* const* alwaysLoad);

// Forgets every file and every entry read.
void resourceDbFreeAll();
