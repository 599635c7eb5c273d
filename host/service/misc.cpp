/*
 * Hands out job numbers, answers questions about files and local time, and writes dates in the
 * layout the status strings give. Job numbers come from one counter, and an optional hook can turn
 * a number down before a starting job gets it. The same date text serves the interpreter's OS
 * layer once S_InstallOsHooks has run. The module-loading calls keep their interface but load
 * nothing.
 */
#include "host/service/misc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/service/fileStream.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "interp/os/osLayer.h"
#include "platform/ios.h"
#include "platform/kernel.h"

int newjobid = 0;
int netIconCnt = 0;

namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localOf(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

} // namespace

int S_GetNewJobId()
{
    return ++newjobid;
}

namespace {
JobIdHeldHook gJobIdHeld = nullptr;
}

void S_SetJobIdHeldHook(JobIdHeldHook hook) { gJobIdHeld = hook; }

// With no hook installed this is the plain next id. An id the hook claims is skipped and stays
// used up: with the counter at 4 and 5 claimed, the caller gets 6 and the next job 7.
int S_GetNewJobIdFor(MsgQId starting)
{
    int id = S_GetNewJobId();
    // Each id passed over is one job waiting: the search ends.
    while (gJobIdHeld && gJobIdHeld(id, starting))
        id = S_GetNewJobId();
    return id;
}

// A null path counts as not found.
int S_FileExists(const char* path)
{
    ios::Stat st;
    return path && ios::stat(path, &st) == OK ? 0 : -1;
}

int S_Size(int fd, long* size)
{
    ios::Stat st;
    if (!size || ios::fstat(fd, &st) == ERROR)
        return -1;
    *size = static_cast<long>(st.size);
    return 0;
}

int S_FileSize(FileStream* stream, long* size)
{
    if (!FileStream::valid(stream)) {
        errnoSet(S_objLib_OBJ_ID_ERROR);
        return -1;
    }
    stream->flush(); // bytes still buffered belong to the file too
    return S_Size(stream->fd(), size);
}

int S_TimeHour(std::time_t t) { return localOf(t).tm_hour; }
int S_TimeMinute(std::time_t t) { return localOf(t).tm_min; }
int S_TimeSecond(std::time_t t) { return localOf(t).tm_sec; }
// Counts from 0, which is how S_DateToString takes its month.
int S_TimeMonth(std::time_t t) { return localOf(t).tm_mon; }
int S_TimeDay(std::time_t t) { return localOf(t).tm_mday; }
int S_TimeYear(std::time_t t) { return localOf(t).tm_year + 1900; }

char* S_DateToString(int month, int day, int year, int monthAsName, char* out)
{
    constexpr std::size_t kOut = 16;
    if (!out)
        return out;
    // The layout names the order of day, month and year at positions 0, 3
    // and 6; one that does not name each once falls back to month first.
    const char* layout = GetStringforIndex(kStatusDateLayout);
    char order[3] = {'M', 'D', 'Y'};
    // Position 6 exists only in a layout of seven characters or more. DD.MM.YY gives D, M, Y, so 5
    // March 1997 (month 2) fills values with 5, 3, 97.
    if (std::strlen(layout) >= 7) {
        char o[3] = {layout[0], layout[3], layout[6]};
        bool d = false, m = false, y = false;
        for (char c : o) {
            d |= c == 'D';
            m |= c == 'M';
            y |= c == 'Y';
        }
        if (d && m && y)
            std::memcpy(order, o, sizeof order);
    }
    // The remainder keeps the sign of a negative year, hence the flip below.
    int yy = year % 100;
    if (yy < 0)
        yy = -yy;
    int values[3];
    int monthPos = 0;
    for (int i = 0; i < 3; ++i) {
        values[i] = order[i] == 'D' ? day : order[i] == 'M' ? month + 1 : yy;
        if (order[i] == 'M')
            monthPos = i;
    }
    if (!monthAsName) {
        const char* format = GetStringFormat(kStatusDateFormat, "ddd", "%02d/%02d/%02d");
        std::snprintf(out, kOut, format, values[0], values[1], values[2]);
        return out;
    }
    const char* name = month >= 0 && month < 12 ? kMonthNames[month] : "???";
    // The two numbers other than the month, in layout order: a month in the middle leaves
    // positions 0 and 2, a month at the end leaves 0 and 1.
    int a = values[monthPos == 0 ? 1 : 0];
    int b = values[monthPos == 2 ? 1 : 2];
    if (monthPos == 0)
        std::snprintf(out, kOut, "%s %02d %02d", name, a, b);
    else if (monthPos == 1)
        std::snprintf(out, kOut, "%02d %s %02d", a, name, b);
    else
        std::snprintf(out, kOut, "%02d %02d %s", a, b, name);
    return out;
}

namespace {

char* osDateText(int month, int day, int year, char* out)
{
    return S_DateToString(month, day, year, 0, out);
}

} // namespace

void S_InstallOsHooks()
{
    os_setDateText(osDateText);
}

void S_debug(const char* text)
{
    std::printf("%s\n", text ? text : "");
    std::fflush(stdout);
}

int S_LoadFile(const char* path)
{
    // No module loader on this platform: nothing is ever loaded.
    (void)path;
    return 0;
}

// Tries two system directories in turn; as S_LoadFile returns 0 for both, the result is 0 for
// every name.
int S_LoadProg(const char* name)
{
    if (!name)
        return 0;
    std::string n(name);
    if (S_LoadFile(("/scsi0/system/" + n).c_str()))
        return 1;
    return S_LoadFile(("c:system/" + n).c_str());
}

int S_UnLoadProg()
{
    return 0;
}

void* S_GetFuncptr(const char* name)
{
    // No symbol table of loaded modules on this platform.
    (void)name;
    return nullptr;
}

// Gives the count itself, so test it for non-zero rather than for 1.
int netIconIsOn()
{
    return netIconCnt;
}

void pc2mac(char* text)
{
    (void)text;
}
