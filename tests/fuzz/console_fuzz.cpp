// Console lines: the input runs through the console's line reader, byte by
// byte, and each line it gives through the console against one registered
// command and one switch; nothing but them may run, a line is never longer
// than the reader keeps, and the switch only ever takes a value from a
// "name = number" line whose number fits a word.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "host/system/console.h"

namespace {

int level = 0;
int calls = 0;

void run(const std::string& line)
{
    fuzz::check(line.size() <= kConsoleLineMax, "the reader gave a line longer than it keeps");
    int before = calls;
    int levelBefore = level;
    consoleExecute(line);
    fuzz::check(calls - before <= 1, "one line ran the command twice");
    if (level != levelBefore) {
        std::size_t eq = line.find('=');
        fuzz::check(eq != std::string::npos, "the switch changed without an assignment");
        std::string text = line.substr(eq + 1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.erase(0, 1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        int value = 0;
        fuzz::check(consoleParseInt(text, &value) == ConsoleNumber::Fits && value == level,
                    "the switch took a value other than the number typed");
    }
}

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
    ConsoleLineReader reader;
    for (std::size_t i = 0; i < size; ++i)
        if (reader.take(char(data[i])) == ConsoleLineReader::Got::Line)
            run(reader.line());
    if (reader.end() == ConsoleLineReader::Got::Line)
        run(reader.line());
    return 0;
}
