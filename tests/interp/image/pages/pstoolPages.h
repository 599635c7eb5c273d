// Jobs printed by pstool on a small copier raster: the pages come back as
// their CMYK bytes.  Page 1 of a job that starts with kCalibrate shows
// where user point (0, 0) lands under the identity matrix.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace pstoolPages {

namespace fs = std::filesystem;

inline constexpr int kWidth = 160, kHeight = 120;

struct Page {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> cmyk;
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const
    {
        return &cmyk[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
    }
};

inline bool readPam(const fs::path& path, Page* page)
{
    // Read whole at once: a copier's page is over a hundred megabytes.
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string data(std::size_t(size), '\0');
    if (!in.read(data.data(), std::streamsize(size)))
        return false;
    std::size_t end = data.find("ENDHDR\n");
    if (end == std::string::npos)
        return false;
    if (std::sscanf(data.c_str(), "P7\nWIDTH %d\nHEIGHT %d", &page->width, &page->height) != 2)
        return false;
    std::size_t at = end + 7, bytes = std::size_t(page->width) * std::size_t(page->height) * 4;
    if (data.size() < at + bytes)
        return false;
    const auto* from = reinterpret_cast<const std::uint8_t*>(data.data()) + at;
    page->cmyk.assign(from, from + bytes);
    return true;
}

// A file's whole text (empty when it cannot be read).
inline std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether any byte of the page is inked.
inline bool inked(const Page& p)
{
    for (std::uint8_t b : p.cmyk)
        if (b)
            return true;
    return false;
}

// A plain one-page job: a fill and a pattern.
inline const char* kPlainJob = "%!PS\n"
                               "0.2 0.4 0.6 0 setcmykcolor 2 2 20 10 rectfill\n"
                               "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 "
                               "/PaintProc { pop 1 0 0 0 setcmykcolor 0 0 2 2 rectfill } >> matrix makepattern "
                               "setpattern 24 2 10 10 rectfill\n"
                               "showpage\n";

// Runs jobs one after the other through one pstool on a small copier
// raster (or one of the size given, or with a width of 0 the page the
// disk's device files give), with pstool's further options; answers each
// job's pages, and in log (when given) what pstool wrote.
inline std::vector<std::vector<Page>> printJobs(const std::string& name, const std::vector<std::string>& jobs,
                                                const std::string& options = "", int width = kWidth,
                                                int height = kHeight, std::string* log = nullptr)
{
    fs::path dir = fs::temp_directory_path() / ("vzt-image-pages-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::string files;
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        fs::path file = dir / ("job" + std::to_string(j + 1) + ".ps");
        std::ofstream(file) << jobs[j];
        files += " " + file.string();
    }
    const std::string raster =
        width > 0 ? " -g " + std::to_string(width) + "x" + std::to_string(height) : std::string();
    // Run in the job's folder: what pstool keeps beside its disk (its
    // parameters, screens) stays there and goes with it.
    std::string command = "cd " + dir.string() + " && " + std::string(PSTOOL_PATH) + " " + options + raster + " -o " + (dir / "out").string() +
                          files + " > " + (dir / "log").string() + " 2>&1";
    int status = std::system(command.c_str());
    std::vector<std::vector<Page>> pages(jobs.size());
    std::size_t total = 0;
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (int i = 1;; ++i) {
            Page p;
            if (!readPam(dir / "out" / ("job" + std::to_string(j + 1) + "-page" + std::to_string(i) + ".pam"), &p))
                break;
            pages[j].push_back(std::move(p));
            ++total;
        }
    std::ifstream logFile(dir / "log");
    std::string text((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    if (status != 0 || total == 0)
        ADD_FAILURE() << name << ": pstool status " << status << "\n" << text;
    if (log)
        *log = text;
    fs::remove_all(dir);
    return pages;
}

// Runs jobs one after the other through one pstool on the copier's page
// of a disk folder (a copy of its pesko folder, which the jobs leave as it
// was); answers each job's pages.
inline std::vector<std::vector<Page>> printOnCopiersPage(const std::string& name, const fs::path& diskFolder,
                                                         const std::vector<std::string>& jobs,
                                                         std::string* log = nullptr)
{
    const fs::path from = diskFolder / "pesko";
    if (!fs::exists(from)) {
        ADD_FAILURE() << name << ": no disk at " << from;
        return std::vector<std::vector<Page>>(jobs.size());
    }
    const fs::path disk = fs::temp_directory_path() / ("vzt-copier-disk-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(disk);
    fs::create_directories(disk);
    fs::copy(from, disk / "pesko", fs::copy_options::recursive);
    auto pages = printJobs(name, jobs, "-d " + disk.string(), 0, 0, log);
    fs::remove_all(disk);
    return pages;
}

// Runs one job through pstool on a small copier raster; answers its pages.
inline std::vector<Page> printJob(const std::string& name, const std::string& job)
{
    return printJobs(name, {job})[0];
}

// Raster pixels of user point (0, 0) under the identity matrix: the first
// page of every job paints that one pixel.
inline const char* kCalibrate = "[1 0 0 1 0 0] setmatrix 0 0 0 1 setcmykcolor 0 0 1 1 rectfill showpage\n";
inline bool origin(const Page& p, std::int32_t* ox, std::int32_t* oy)
{
    for (std::int32_t y = 0; y < p.height; ++y)
        for (std::int32_t x = 0; x < p.width; ++x)
            if (p.at(x, y)[3] == 255) {
                *ox = x;
                *oy = y;
                return true;
            }
    return false;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s = "<";
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + ">";
}

} // namespace pstoolPages
