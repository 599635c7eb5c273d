/*
 * Keeps one replaceable procedure; a report returns its answer, or the code unchanged without one.
 */
#include "interp/exec/hostReport.h"

namespace {

HostReportProc reportProc = nullptr;

} // namespace

void hostReportSet(HostReportProc proc) { reportProc = proc; }

std::int32_t hostReport(const char* text, std::int32_t code)
{
    if (reportProc)
        return reportProc(text, code);
    return code;
}
