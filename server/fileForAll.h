// One walk over a directory's regular files, for the print server's
// queue and library code.
#pragma once

#include <string>

#include "host/service/files.h"

// Calls f with the full path of every regular file in dir matching pattern
// until it returns non-zero; that value, or 0.
template <typename F>
int FileForAll(const char* dir, const char* pattern, F f)
{
    DirectoryScan* scan = nullptr;
    if (!dir || !dir[0] || S_DirectoryWCScanStart(dir, pattern, kScanFiles, &scan) != 0)
        return 0;
    int result = 0;
    char name[kScanNameSize];
    long size = 0;
    while (result == 0 && S_DirectoryNextEntry(scan, name, &size) == 0 && name[0]) {
        std::string path = std::string(dir) + "/" + name;
        result = f(path.c_str(), name, size);
    }
    S_DirectoryScanEnd(scan);
    return result;
}
