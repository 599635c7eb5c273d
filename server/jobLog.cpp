#include "server/jobLog.h"

#include <cstring>
#include <mutex>

#include "platform/ios.h"

namespace {

std::mutex callsMutex;
std::vector<JobLogCall> calls;

constexpr char kLogPage[] =
    "%!PS-Adobe-3.0\n"
    "%%Title: Job Log\n"
    "%%EndComments\n"
    "/Courier findfont 12 scalefont setfont\n"
    "72 720 moveto (Job Log) show\n"
    "72 700 moveto (No jobs are logged.) show\n"
    "showpage\n"
    "%%EOF\n";

} // namespace

int S_JobLogDoCommand(int jobId, int event, const char* text)
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.push_back({jobId, event, text ? text : ""});
    return 0;
}

int S_JobLogPrint(const char* path)
{
    if (!path)
        return -1;
    int fd = ios::open(path, ios::WRONLY | ios::CREAT | ios::TRUNC);
    if (fd == ERROR)
        return -1;
    int length = static_cast<int>(std::strlen(kLogPage));
    int written = ios::write(fd, kLogPage, length);
    int closed = ios::close(fd);
    return written == length && closed == OK ? 0 : -1;
}

std::vector<JobLogCall> jobLogCalls()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void jobLogCallsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
}
