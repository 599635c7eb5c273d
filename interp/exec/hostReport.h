// Messages for the host: a text with its code (the programming interface's
// error levels) passed to the host's error procedure.  The programming
// interface installs the procedure when it starts; until then a report
// passes nothing on.
#pragma once

#include <cstdint>

// Answers the code it was given.
using HostReportProc = std::int32_t (*)(const char* text, std::int32_t code);

void hostReportSet(HostReportProc proc);
// Passes the text to the installed procedure; answers the code.
std::int32_t hostReport(const char* text, std::int32_t code);
