// The DSC title filter: reads the document structuring comments at the top
// of a job's PostScript (title, user and two custom values) from the data
// blocks the job loop passes on to the interpreter, without changing or
// holding them back, and stops looking once the header is over.
#pragma once

#include <cstdint>

using TitleProc = void (*)(const char* text);

constexpr int kTitleLineMax = 510;

struct TitleDSCFilter {
    int state;          // 0 first line, 1 header comments, 2 finished
    int titleSeen;
    int userSeen;
    TitleProc titleProc;
    TitleProc userProc;
    int depth;          // embedded files and queries
    int jobRecord;      // also into the job's description
    int customCount;
};

TitleDSCFilter* CreateTitleDSCFilter(TitleProc title, TitleProc user, int jobRecord);
void DestroyTitleDSCFilter(TitleDSCFilter* filter);
int FilterTitleDSC(TitleDSCFilter* filter, const char* block, std::int32_t length);
// "(a) (b)" -> "a": 1 when the text was enclosed in parentheses.
int StripParenthesesAndTruncate(char* text);
// At most n - 1 characters, up to a zero, CR or LF; always terminated.
void strncpy_to_crlf(char* destination, const char* source, int n);
