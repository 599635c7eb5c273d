// Installing the system software from one disk onto another by an install
// script: the bytes counted first (whole clusters of the target), then the
// script's directories made and files copied, with progress on the console
// and the panel.
#pragma once

#include <cstdint>
#include <string>

// The words of an install script: blanks, tabs, carriage returns and new
// lines separate them; a string argument that starts with a double quote
// runs to the closing one, blanks included.
class InstallScript {
public:
    explicit InstallScript(std::string text) : text_(std::move(text)) {}
    bool nextWord(std::string& word);
    bool nextArgument(std::string& argument);

private:
    std::string text_;
    std::size_t at_ = 0;
};

extern std::string srcRootDir;
extern std::string targetRootDir;
extern std::int64_t totalInstallBytes;
extern std::int64_t currentInstallBytes;
extern int currentInstallValue;
extern int installSkippedFiles; // files of the last install that could not be copied

// 0 when the script ran through and every file was copied; -1 otherwise
// (with its message).
int installZT5sw(const char* sourceDevice, const char* targetDevice, int lcdId, int lcdLine, const char* scriptName);
int copyZT5sw(const char* sourceDevice, const char* targetDevice, int clusterBytes, const char* scriptName);
std::int64_t countZT5sw(const char* sourceDevice, int clusterBytes, const char* scriptName);
std::int64_t countZT5directory(const std::string& path, int depth, int clusterBytes);
int copyZT5directory(const std::string& srcRoot, const std::string& dstRoot, const std::string& dir, int clusterBytes);
int makeZT5directory(const std::string& root, const std::string& path, int clusterBytes);
int copyZT5file(const std::string& srcRoot, const std::string& dstRoot, const std::string& srcName,
                const std::string& dstName, int clusterBytes);
// The share copied so far (100 when there is nothing to copy), printed and
// shown on the panel line when it changed.
int showCopyProgress();
void runFlyWheel();
void finishFlyWheel();
