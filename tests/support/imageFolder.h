// The folder of the built VM image: "disk" in the build folder above the
// running test program ("disk" when none is found).
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

inline std::string imageFolder()
{
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, std::size_t(n)) : std::string();
    for (int up = 0; up < 6 && !dir.empty(); ++up) {
        dir = dir.substr(0, dir.rfind('/'));
        std::string candidate = dir + "/disk";
        if (access((candidate + "/PostScript.VM").c_str(), R_OK) == 0)
            return candidate;
    }
    return "disk";
}
