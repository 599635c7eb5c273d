// Host programs as test oracles (dosfstools, mtools and the like): a
// command's output, a host file's bytes, and the system folders on the
// search path, where dosfstools lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// What the command printed (standard output and error); its exit status in
// status when given.
inline std::string runCommand(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = ::pclose(p);
    if (status)
        *status = st;
    return out;
}

// The frames of a capture that pass the display filter (every frame
// without one), as tshark decodes them: a line of the fields (tshark's -e
// options) a frame, tab-separated.
inline std::string tsharkFields(const std::string& pcap, const std::string& fields, const std::string& filter = "")
{
    std::string cmd = "tshark -n -r " + pcap + " -T fields " + fields;
    if (!filter.empty())
        cmd += " -Y '" + filter + "'";
    return runCommand("{ " + cmd + " 2>/dev/null; }");
}

inline std::string slurpFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Puts the system folders on the search path and quiets mtools' checks;
// true when dosfstools and mtools are there.
inline bool dosToolsReady()
{
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string("/usr/sbin:/sbin:") + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return runCommand("command -v mkfs.fat && command -v fsck.fat && command -v mcopy").find("mcopy") !=
           std::string::npos;
}
