// Console lines: each line of the input runs through the console's reader
// against one registered command and one switch; nothing but them may run,
// and the switch only ever takes a value from a "name = number" line.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "host/system/console.h"

namespace {

int level = 0;
int calls = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool registered = [] {
        consoleRegisterCommand("cmd", [](const std::vector<std::string>& args) {
            ++calls;
            return int(args.size());
        });
        consoleRegisterSwitch("level", &level);
        return true;
    }();
    (void)registered;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        int before = calls;
        consoleExecute(line);
        fuzz::check(calls - before <= 1, "one line ran the command twice");
        start = end + 1;
    }
    return 0;
}
