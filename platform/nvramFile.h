// Keeping a simulated chip's bytes in a host file: read whole, written whole
// through a temporary file and a rename, so a crash leaves the old or the
// new contents, never a torn file.
#pragma once

#include <string>
#include <vector>

namespace nvram {

// The file's bytes when it exists and has exactly `size` bytes.
bool load(const std::string& path, std::vector<unsigned char>& bytes, std::size_t size);
bool store(const std::string& path, const std::vector<unsigned char>& bytes);

} // namespace nvram
