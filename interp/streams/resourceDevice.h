// The generic resource device "%genericresource%": resource files on the
// host, named category, "/" and key.  The resource-location database tells
// which host file holds a resource; failing that, a file named after the key
// in one of the resource directories is used (not for CID fonts, which are
// found only through the database).  "Font/X", "FontOutline/X" and "X" all
// name the FontOutline resource X.
//
// Keys are names from jobs: a key that is absolute, names a drive or climbs
// with ".." is refused with invalidfileaccess, so nothing outside the
// resource directories is opened through a key.
#pragma once

#include <string>
#include <vector>

#include "interp/streams/resourceDb.h"

// Installs the device over the host's resource directories (none: the
// current directory), each ending in "/", and the database's main file
// name (null: "PSres.dir").  The device keeps copies.
void resourceDeviceInstall(const std::vector<std::string>& directories, const char* databaseFile);

// The category and key of a resource file name.
void resourceNameSplit(const char* name, std::string* category, std::string* key);

// The host path of the resource's file, or the empty text; *fontOutline
// tells whether the category is FontOutline.
std::string resourceFileFind(const char* name, bool* fontOutline);

// The first file that the database lists for the resource, or the empty
// text.
std::string resourceDbPathOf(const char* category, const char* key);

// The word the font machinery sets around its own opens (not consulted).
void resourceDeviceFlagSet(int word);
int resourceDeviceFlagGet();
