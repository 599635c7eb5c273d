#include "platform/nvramFile.h"

#include <cstdio>

namespace nvram {

bool load(const std::string& path, std::vector<unsigned char>& bytes, std::size_t size)
{
    if (path.empty())
        return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<unsigned char> data(size + 1);
    std::size_t n = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (n != size)
        return false;
    data.resize(size);
    bytes.swap(data);
    return true;
}

bool store(const std::string& path, const std::vector<unsigned char>& bytes)
{
    if (path.empty())
        return true; // kept in memory only
    std::string tmp = path + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fflush(f) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace nvram
