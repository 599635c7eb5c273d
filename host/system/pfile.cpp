#include "host/system/pfile.h"

#include <cstring>
#include <mutex>

namespace {
std::mutex requestsMutex;
std::vector<PrintFileRequest> requests;
} // namespace

int printPSFileWHeader(const char* path, const char* header, int headerLength)
{
    if (!path || std::strlen(path) > static_cast<std::size_t>(kPrintFilePathMax))
        return -1;
    if (!header || headerLength < 0)
        headerLength = 0;
    if (headerLength > kPrintFileHeaderMax)
        headerLength = kPrintFileHeaderMax;
    std::lock_guard<std::mutex> lk(requestsMutex);
    requests.push_back({path, std::string(header ? header : "", static_cast<std::size_t>(headerLength))});
    return 0;
}

int printPSFile(const char* path)
{
    return printPSFileWHeader(path, nullptr, 0);
}

std::vector<PrintFileRequest> printFileRequests()
{
    std::lock_guard<std::mutex> lk(requestsMutex);
    return requests;
}

void printFileRequestsClear()
{
    std::lock_guard<std::mutex> lk(requestsMutex);
    requests.clear();
}
