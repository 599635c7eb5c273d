// Files that appear whole: each is written under a temporary name in the
// folder of its own name (a hidden name ending in ".part") and renamed into
// place once every byte is written, so a program watching the folder never
// opens a file that is still being written.  A file that could not be
// written in full never appears under its name.
#pragma once

#include <cstdio>
#include <string>

class WholeFile {
public:
    // Opens the temporary file of `path`; file() is null when it cannot.
    explicit WholeFile(std::string path);
    ~WholeFile(); // a file not committed is removed
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    std::FILE* file() const { return file_; }
    const std::string& path() const { return path_; }

    // Closes the file and gives it its name; false (the temporary removed)
    // when a write failed or the file cannot be renamed.
    bool commit();
    // commit() in its two steps, for a caller that gives the file its name
    // at a moment of its own: finish() closes the file (false, the
    // temporary removed, when a write failed); publish() then renames it
    // (false, the temporary removed, when it cannot).
    bool finish();
    bool publish();

private:
    void discard();

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool finished_ = false; // closed whole, not yet renamed

};

// The header of a PAM page of CMYK bytes, 8 bits a colorant.
void writeCmykPamHeader(std::FILE* f, int width, int height);
