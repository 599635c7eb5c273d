// The job loop's title filter over a job's first bytes: the input is cut
// into blocks at the positions its first byte chooses, and every title and
// user text handed on must be a terminated text of a header line.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "host/interp/rodadict.h"
#include "host/interp/titleFilter.h"
#include "host/service/jobis.h"

namespace {

void checkText(const char* text)
{
    fuzz::check(text != nullptr, "a null text");
    fuzz::check(std::strlen(text) <= std::size_t(kTitleLineMax), "a text longer than a line");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    initJobIsList();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > (1u << 16))
        return 0;
    std::size_t step = std::size_t(data[0]) + 1;
    BaseDictWriteJobId(3);
    TitleDSCFilter* f = CreateTitleDSCFilter(checkText, checkText, data[0] & 1);
    fuzz::check(f != nullptr, "no filter");
    for (std::size_t at = 1; at < size; at += step) {
        std::size_t n = size - at < step ? size - at : step;
        int before = f->state;
        FilterTitleDSC(f, reinterpret_cast<const char*>(data + at), std::int32_t(n));
        fuzz::check(f->state >= before && f->state <= 2, "the state went back");
        fuzz::check(f->depth >= 0, "a negative depth");
    }
    DestroyTitleDSCFilter(f);
    return 0;
}
