// Keeping a simulated chip's bytes in a host file: read whole when first
// needed, written whole through a temporary file and a rename, so a crash
// leaves the old or the new contents, never a torn file.  Without a path the
// bytes live in memory only.  Callers serialise access themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nvram {

class Image {
public:
    // A chip of `size` bytes that reads `blank` where nothing was written
    // (also when its file is missing or of another size).
    Image(std::size_t size, unsigned char blank) : size_(size), blank_(blank) {}

    void setPath(const std::string& path)
    {
        path_ = path;
        loaded_ = false;
    }
    const std::string& path() const { return path_; }
    std::vector<unsigned char>& bytes();
    bool store();

private:
    std::size_t size_;
    unsigned char blank_;
    std::string path_;
    bool loaded_ = false;
    std::vector<unsigned char> bytes_;
};

} // namespace nvram
