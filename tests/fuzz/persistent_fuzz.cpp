// The persistent-parameter file read before the boot: lines "name value".
// Only the five cache limits come out, each within 32 bits and
// MaxScreenStorage never below 65536; no more values than lines could hold.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "interp/params/sysParams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto values = persistentTextParse(text);
    fuzz::check(values.size() * 3 <= size, "more values than the text holds");
    for (const auto& [name, value] : values) {
        fuzz::check(name == "MaxFontCache" || name == "MaxHWRenderingBuffer" || name == "MaxScreenStorage" ||
                        name == "MaxSourceList" || name == "MaxStoredScreenCache",
                    "an unknown name came out: " + name);
        fuzz::check(name != "MaxScreenStorage" || value >= 65536, "MaxScreenStorage below its least");
        fuzz::check(text.find(name) != std::string::npos, "a name the text does not hold");
    }
    return 0;
}
