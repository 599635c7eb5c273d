/*
 * Loads a chip image from its file on first use and writes it back whole on request.
 */
#include "platform/nvramFile.h"

#include <cstdio>

namespace nvram {

std::vector<unsigned char>& Image::bytes()
{
    // Set before the file is tried, so a missing or wrong-sized file is not looked for again until
    // setPath.
    if (loaded_)
        return bytes_;
    loaded_ = true;
    bytes_.assign(size_, blank_);
    if (path_.empty())
        return bytes_;
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f)
        return bytes_;
    // One spare byte exposes a file that is too long: it reads size_ + 1 bytes, not size_.
    std::vector<unsigned char> data(size_ + 1);
    std::size_t n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (n == size_) {
        data.resize(size_);
        bytes_.swap(data);
    }
    return bytes_;
}

bool Image::store()
{
    if (path_.empty())
        return true;
    // Through bytes(), so storing an image not yet loaded keeps the file's contents.
    std::vector<unsigned char>& b = bytes();
    std::string tmp = path_ + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace nvram
