/*
 * Turns a job's saved options into PostScript on an output stream. send_morvo_config checks the
 * job's record, then hands over to morvo_config_to_ps, which loads the job's file into a
 * dictionary, walks its entries and writes code for those it can convert between a fixed opening
 * and closing. The number and range parsers work on text alone and touch no file. The loaded
 * dictionary and the PPD handle last for one conversion and are released at its end.
 */
#include "server/jobConfig.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/sysKeys.h"
#include "server/pqm.h"
#include "host/service/ppd.h"

namespace {

// The brace left open here is closed by kClose, so the two must be written as a pair: the options
// between them become one procedure body, run only when featurecleanup is called.
constexpr char kOpen[] = "\nuserdict /MorvoOverride known not { (Resource/ProcSet/MorvoOverride) run } if countdictstack [ "
                         "{ MorvoOverride begin overridedict begin\n";
constexpr char kClose[] = " end end\n} MorvoOverride /featurecleanup get exec\n\n";
// Loads the procset only when userdict lacks it, so each option that uses DriverOps can begin with
// this line; the pop drops what findresource leaves on the stack.
constexpr char kDriverOps[] = " userdict /DriverOps known not { /DriverOps /ProcSet findresource pop } if\n";
constexpr int kCodeMax = 1024;

void put(FileStream* out, const std::string& text) { out->write(text.data(), 1, text.size()); }

bool separator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// A decimal number at p (leading blanks skipped); false when none.
bool number(const char*& p, long& value)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Once the value reaches 1000000000 further digits are not added, but p still moves past
        // them, so the caller resumes after the whole number.
        if (value < 1000000000L)
            value = value * 10 + (*p - '0');
        ++p;
    }
    return true;
}

// The invocation code of the option, at most kCodeMax bytes.
std::string invocation(PPDHandle* ppd)
{
    std::string code;
    char piece[256];
    int n;
    while (code.size() < std::size_t(kCodeMax) &&
           (n = PPDpsread(ppd, piece, std::min<int>(int(sizeof piece), kCodeMax - int(code.size())))) >= 0)
        code.append(piece, std::size_t(n));
    return code;
}

} // namespace

// Order and duplicates are kept: "2, 2" gives 1 and 1, "1-3, 7" gives 0, 1, 2 and 6. A backward
// range such as "5-3" gives nothing, and parsing goes on after it.
std::vector<int> pageRangeEntries(const char* text)
{
    std::vector<int> pages;
    const char* p = text ? text : "";
    for (;;) {
        while (separator(*p))
            ++p;
        long first = 0;
        if (!number(p, first))
            break; // the end of the text, or something that is no range
        long last = first;
        const char* after = p;
        while (*after == ' ' || *after == '\t')
            ++after;
        if (*after == '-') {
            // A dash with no number after it ends the parse and drops its first page as well: "1,
            // 4-" gives only 0.
            p = after + 1;
            if (!number(p, last))
                break;
        }
        if (first <= 0 || last <= 0)
            continue;
        for (long page = first; page <= last; ++page) {
            if (pages.size() >= std::size_t(kPageRangeMax))
                return pages;
            pages.push_back(int(page - 1));
        }
    }
    return pages;
}

// Text after the digits is ignored, so "50%" gives 50, and a null value reads as 0. When the
// result is false, *number is left as it was.
bool jobConfigNumber(const char* value, int* number)
{
    const char* p = value ? value : "";
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + (*p - '0');
        // One above the largest int passes here because -2147483648 is valid; a positive
        // 2147483648 is refused below, once the sign is applied. Testing at each digit also keeps
        // n far from overflowing.
        if (n > std::numeric_limits<int>::max() + 1LL)
            return false;
    }
    n = negative ? -n : n;
    if (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min())
        return false;
    *number = int(n);
    return true;
}

namespace {

bool numberOption(const char* key) { return std::strcmp(key, "*Scale") == 0 || std::strcmp(key, "numcopies") == 0; }

} // namespace

bool jobConfigEntryFits(const char* key, const char* value)
{
    int n = 0;
    return !numberOption(key) || jobConfigNumber(value, &n);
}

int morvo_config_exist(int job)
{
    JOBINFO r;
    if (PQMReadJobRecord(job, &r) != NoError)
        return -1;
    return r.hasConfig > 0 ? 1 : 0;
}

int send_morvo_config(int job, FileStream* output)
{
    JOBINFO r;
    if (PQMReadJobRecord(job, &r) != NoError)
        return -1;
    // Only a job whose record says it has its own configuration file gets
    // one: a file of that number without it was left by an earlier job.
    if (r.hasConfig <= 0)
        return 0;
    return morvo_config_to_ps(job, output) == 0 ? 1 : 0;
}

int morvo_config_to_ps(int job, FileStream* output)
{
    char path[kPQMPathSize];
    PQMJobConfPath(job, path, sizeof path);
    std::string dict = "JOBCONF" + std::to_string(job);
    if (dictLoad(dict.c_str(), path) != 0)
        return -1;
    char ppdPath[kDictValueSize + 1] = "";
    PPDHandle* ppd = nullptr;
    if (dictRead(SYSDICT, kSysKeyPpdFile, ppdPath) != 0 || !(ppd = PPDOpen(ppdPath))) {
        // The options from the PPD are left out; the rest still apply.
        std::printf("CONFIGLIB: Couldn't open conversion file %s\n", ppdPath);
        std::fflush(stdout);
    }
    put(output, kOpen);
    char key[kDictKeySize + 1];
    char value[kDictValueSize + 1];
    for (int i = 0; dictReadIndex(dict.c_str(), i, key, value) == 0; ++i) {
        if (std::strcmp(value, "Default Settings") == 0)
            continue;
        char line[128];
        int n = 0;
        // This test must stay ahead of the two number branches, because it also sets the n they
        // print.
        if (numberOption(key) && !jobConfigNumber(value, &n)) {
            std::printf("CONFIGLIB: %s %s is beyond any number, ignoring\n", key, value);
            std::fflush(stdout);
        } else if (std::strcmp(key, "*Scale") == 0) {
            std::snprintf(line, sizeof line, "DriverOps /scale# %f put\n", n / 100.0);
            put(output, std::string(kDriverOps) + line);
        } else if (std::strcmp(key, "numcopies") == 0) {
            std::snprintf(line, sizeof line, " << /NumCopies %d >> setpagedevice\n", n);
            // All, Even and Odd are no page lists, so they fall through to the PPD lookup like an
            // ordinary option.
            put(output, line);
        } else if (std::strcmp(key, "*Prange") == 0 && std::strcmp(value, "All") != 0 && std::strcmp(value, "Even") != 0 &&
                   std::strcmp(value, "Odd") != 0) {
            // currentglobal leaves the old allocation mode on the stack and the closing setglobal
            // restores it; the array between them is made in global memory.
            std::string text = std::string(kDriverOps) + "currentglobal true setglobal\nDriverOps /pagerange [ ";
            for (int page : pageRangeEntries(value))
                text += std::to_string(page) + " ";
            put(output, text + " ] put\nsetglobal\n");
        } else if (!ppd || PPDFindFirst(ppd, key, value) < 0) {
            std::fputs("CONFIGLIB: Couldn't find config entry in PPD file, ignoring\n", stdout);
            std::fflush(stdout);
        } else {
            put(output, " " + invocation(ppd) + "\n");
        }
    }
    put(output, kClose);
    dictDelete(dict.c_str());
    if (ppd)
        PPDClose(ppd);
    return 0;
}
