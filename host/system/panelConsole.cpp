#include "host/system/panelConsole.h"

#include <cstdio>

#include "host/system/console.h"
#include "panel/fontCache.h"
#include "panel/panel.h"
#include "panel/pdt.h"
#include "panel/rconsole.h"

namespace {

constexpr int kDefaultHold = 15;

// Argument i as a number: fallback when missing, -1 when it is no number
// that fits (the console refused the line already when it is too large).
int number(const std::vector<std::string>& args, std::size_t i, int fallback)
{
    if (i >= args.size())
        return fallback;
    int v = 0;
    return consoleParseInt(args[i], &v) == ConsoleNumber::Fits ? v : -1;
}

template <typename F>
ConsoleCommand noArgs(F f)
{
    return [f](const std::vector<std::string>&) {
        f();
        return 0;
    };
}

} // namespace

int panelKey(int code, int ticks)
{
    if (ticks == 0)
        ticks = kDefaultHold;
    if (code < 1 || code > 9 || ticks < 0 || !sim::panelPortPress(code, ticks)) {
        std::printf("panelKey: CODE 1 to 9 (9: keys 1 and 2), TICKS 1 or more\n");
        return -1;
    }
    return 0;
}

void panelConsoleRegister()
{
    // The engine service tool runs on a task of its own, so that the
    // console stays free for panelKey.
    consoleRegisterCommand("pdtMain", [](const std::vector<std::string>&) {
        return taskSpawn("tPdt", 40, VX_FP_TASK, 20000, pdtMain) == ERROR ? -1 : 0;
    });
    consoleRegisterCommand("panelKey", [](const std::vector<std::string>& a) {
        return panelKey(number(a, 0, -1), number(a, 1, 0));
    });
    consoleRegisterCommand("TLCDStartKeyWatcher", [](const auto&) { return TLCDStartKeyWatcher(); });
    consoleRegisterCommand("TLCDEndKeyWatcher", [](const auto&) { return TLCDEndKeyWatcher(); });
    consoleRegisterCommand("TLCDPrintState", noArgs(TLCDPrintState));
    consoleRegisterCommand("TLCDTest1", noArgs(TLCDTest1));
    consoleRegisterCommand("TLCDStartRemoteConsole", [](const auto&) { return TLCDStartRemoteConsole(); });
    consoleRegisterCommand("EndRemoteConsole", noArgs(EndRemoteConsole));
    consoleRegisterCommand("TLCDPreDownloadBitmap", [](const std::vector<std::string>& a) {
        TLCDPreDownloadBitmap(a.empty() ? "" : a[0].c_str());
        return 0;
    });
    consoleRegisterCommand("fontCacheDisplay", noArgs(fontCacheDisplay));
}
