/*
 * Writes a file under a temporary name and renames it into place, in the order open, write through
 * file(), finish(), publish(). An open or finished but unpublished temporary is removed by the
 * destructor.
 */
#include "platform/wholeFile.h"

#include <cstdio>
#include <utility>

namespace {

// Staying in the same folder keeps the rename within one file system: "out/page.pam" becomes
// "out/.page.pam.part".
std::string temporaryOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameAt) + "." + path.substr(nameAt) + ".part";
}

} // namespace

WholeFile::WholeFile(std::string path) : path_(std::move(path)), temporary_(temporaryOf(path_))
{
    file_ = std::fopen(temporary_.c_str(), "wb");
}

WholeFile::~WholeFile() { discard(); }

void WholeFile::discard()
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
        std::remove(temporary_.c_str());
    } else if (finished_) {
        finished_ = false;
        std::remove(temporary_.c_str());
    }
}

bool WholeFile::finish()
{
    if (!file_)
        return false;
    bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    // The close comes first in the expression so that it runs even after a failed flush.
    written = std::fclose(file_) == 0 && written;
    file_ = nullptr;
    finished_ = written;
    if (!written)
        std::remove(temporary_.c_str());
    return written;
}

bool WholeFile::publish()
{
    if (!finished_)
        return false;
    // Cleared before the rename, so the destructor leaves the temporary name alone afterwards.
    finished_ = false;
    if (std::rename(temporary_.c_str(), path_.c_str()) == 0)
        return true;
    std::remove(temporary_.c_str());
    return false;
}

bool WholeFile::commit() { return finish() && publish(); }

void writeCmykPamHeader(std::FILE* f, int width, int height)
{
    std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n", width, height);
}
