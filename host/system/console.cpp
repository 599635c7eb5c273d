/*
 * Turns lines of text into calls of registered commands or writes to registered switches, and
 * keeps track of which device those lines come from. The shell loop takes a line from the terminal
 * or the serial port, and consoleExecute looks its name up in the registry, splits the arguments,
 * runs the command and prints its value. The registry and the console's state each have their own
 * mutex, held for short copies and not while a command runs or a device is opened. Making a
 * console moves the terminal behind the serial port, and deleting it gives the terminal back to
 * the shell. Names must be registered before a line can use them.
 */
#include "host/system/console.h"
#include "host/system/papConsole.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include <poll.h>
#include <unistd.h>

#include "board/bufferLib.h"
#include "board/sysClk.h"
#include "board/tyCo.h"
#include "board/ether.h"
#include "board/zt5netDrv.h"
#include "host/interp/rodaDebug.h"
#include "host/system/copierPaper.h"
#include "host/system/demoClient.h"
#include "host/system/panelConsole.h"
#include "host/system/pfile.h"
#include "host/system/usrNetwork.h"
#include "output/compress.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/eeprom.h"
#include "platform/memPart.h"
#include "platform/sim.h"

namespace {

// Guards the two maps and the symbol list below. It is not recursive, so it must be released
// before a command runs: getFun, itself a command, takes it again.
std::mutex registryMutex;
std::map<std::string, ConsoleCommand> commands;
std::map<std::string, int*> switches;
// The system symbol table: every registered name in the order it came, its
// value its place (1 on); a name registered again keeps its place.
std::vector<std::string> symbols;

// Under registryMutex.
void addSymbol(const std::string& name)
{
    // A name may be both a command and a switch, or be registered twice; it still gets one entry,
    // so the places already handed out stay as they are.
    for (const std::string& s : symbols)
        if (s == name)
            return;
    symbols.push_back(name);
}

// Blank text gives an empty string, since b then meets e. The casts matter because isspace is
// undefined for a negative char.
std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool isName(const std::string& s)
{
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

// Arguments separated by blanks or commas; a text in double quotes is one
// argument without its quotes.  False for an unclosed quote.  An unquoted
// number too large for a word is named in *tooLarge (the first such).
bool splitArgs(const std::string& text, std::vector<std::string>* out, std::string* tooLarge)
{
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        // Brackets count as separators here, so loadPaper("x", 2) and loadPaper "x" 2 give the
        // same two arguments. Repeated separators add no empty argument: "1,,2" gives two.
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')') {
            ++i;
            continue;
        }
        std::string arg;
        if (c == '"') {
            // There is no escape character: the next quote ends the text, whatever stands before
            // it. Two quotes together give an empty argument, which is the one way to pass one.
            std::size_t end = text.find('"', i + 1);
            if (end == std::string::npos)
                return false;
            arg = text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            // The first character is known not to be a separator, so each pass takes at least one
            // and the outer loop moves on. An opening bracket inside a word stays part of it.
            while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ',' &&
                   text[i] != ')')
                arg += text[i++];
            // Just the size matters here; the argument is passed on as text and the command
            // converts it itself. Quoted texts skip this check, so a long run of digits can be
            // given as text.
            int unused = 0;
            if (tooLarge->empty() && consoleParseInt(arg, &unused) == ConsoleNumber::TooLarge)
                *tooLarge = arg;
        }
        out->push_back(arg);
    }
    return true;
}

bool parseInt(const std::string& s, int* value) { return consoleParseInt(s, value) == ConsoleNumber::Fits; }

// Gives "" rather than null when there is no argument. The pointer lives as long as args, so it
// must not be kept after the command returns.
const char* arg0(const std::vector<std::string>& args) { return args.empty() ? "" : args[0].c_str(); }

int intArg(const std::vector<std::string>& args)
{
    int v = 0;
    return args.empty() || !parseInt(args[0], &v) ? 0 : v;
}

void showValue(int v)
{
    std::printf("value = %d = 0x%x\n", v, unsigned(v));
    std::fflush(stdout);
}

// Leaves the flush to the caller.
void tooLargeMessage(const std::string& what, const std::string& text)
{
    std::printf("%s: %s does not fit in a word (%d to %d, or up to 0xffffffff in hex)\n", what.c_str(),
                text.c_str(), INT_MIN, INT_MAX);
}

} // namespace

// Writes *value on Fits and leaves it alone otherwise, so callers set their default beforehand.
ConsoleNumber consoleParseInt(const std::string& text, int* value)
{
    // strtoll would skip leading blanks; they are refused here so that the whole text has to be
    // the number.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return ConsoleNumber::NotANumber;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // taken for this number's.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Something must have been read and nothing may follow it: "12x" is not a number, and neither
    // is "08", where octal reading stops at the 8.
    if (end == text.c_str() || *end != '\0')
        return ConsoleNumber::NotANumber;
    // A word's bits may be written in hexadecimal or octal: 0xffffffff is -1.
    std::size_t sign = text[0] == '+' || text[0] == '-' ? 1 : 0;
    // A leading 0 after an optional plus marks hexadecimal or octal and raises the limit to
    // 4294967295. So 0xffffffff passes and becomes -1, while 4294967295 in decimal is too large,
    // and so is -0xffffffff, which falls below INT_MIN.
    bool bits = text[0] != '-' && text.size() > sign + 1 && text[sign] == '0';
    long long most = bits ? static_cast<long long>(UINT32_MAX) : INT_MAX;
    if (errno == ERANGE || v < INT_MIN || v > most)
        return ConsoleNumber::TooLarge;
    *value = int(static_cast<std::uint32_t>(v));
    return ConsoleNumber::Fits;
}

ConsoleLineReader::Got ConsoleLineReader::take(char c)
{
    // The finished line is cleared here, at the next byte, and not when it ends, so that line()
    // stays readable after take has returned Line.
    if (ended_) {
        line_.clear();
        ended_ = false;
    }
    // A carriage return followed by a newline gives the line and then an empty one, which
    // consoleExecute passes over.
    if (c == '\n' || c == '\r')
        return finish();
    if (over_)
        return Got::Nothing;
    // 1024 characters are kept; the next one that is not a line end drops them all. From then on
    // bytes are ignored until the line ends, so memory stays bounded.
    if (line_.size() >= kConsoleLineMax) {
        line_.clear();
        line_.shrink_to_fit();
        over_ = true;
        return Got::Nothing;
    }
    line_ += c;
    return Got::Nothing;
}

ConsoleLineReader::Got ConsoleLineReader::end()
{
    // With ended_ set, line_ has already been given and must not be given twice. A line passed
    // over has an empty line_ but still has to be reported, hence the test of over_.
    if (ended_ || (line_.empty() && !over_)) {
        line_.clear();
        ended_ = false;
        return Got::Nothing;
    }
    return finish();
}

ConsoleLineReader::Got ConsoleLineReader::finish()
{
    // over_ is cleared before the return so that the next line starts normally. On TooLong line_
    // is empty.
    bool over = over_;
    over_ = false;
    ended_ = true;
    return over ? Got::TooLong : Got::Line;
}

void consoleLineTooLong()
{
    std::printf("line too long: at most %zu characters; it is not run\n", kConsoleLineMax);
    std::fflush(stdout);
}

// A number that is too large also gives the fallback, but consoleExecute refuses an unquoted one
// before the command runs.
int consoleIntArg(const std::vector<std::string>& args, std::size_t i, int fallback)
{
    int v = 0;
    return i < args.size() && parseInt(args[i], &v) ? v : fallback;
}

// Registering a name again replaces the command while its symbol keeps its place.
void consoleRegisterCommand(const std::string& name, ConsoleCommand command)
{
    std::lock_guard<std::mutex> lk(registryMutex);
    commands[name] = std::move(command);
    addSymbol(name);
}

// Keeps the pointer, not the value: the variable must outlive the registration, and a change made
// elsewhere shows at the console.
void consoleRegisterSwitch(const std::string& name, int* value)
{
    std::lock_guard<std::mutex> lk(registryMutex);
    switches[name] = value;
    addSymbol(name);
}

int consoleSymbolCount()
{
    std::lock_guard<std::mutex> lk(registryMutex);
    return int(symbols.size());
}

int getFun(const char* name)
{
    if (!name)
        return 0;
    std::lock_guard<std::mutex> lk(registryMutex);
    // The place counts from 1 because 0 means not found: the third name registered gives 3. A
    // linear search is needed, as the maps are sorted by name and not by arrival.
    for (std::size_t i = 0; i < symbols.size(); ++i)
        if (symbols[i] == name)
            return int(i + 1);
    return 0;
}

int findFun(const char* name) { return getFun(name); }

int consoleExecute(const std::string& input)
{
    std::string line = trim(input);
    if (line.empty())
        return 0;
    std::size_t nameEnd = 0;
    // The name ends at the first character that cannot belong to one, so a bracket or an equals
    // sign may follow it without a blank.
    while (nameEnd < line.size() && (std::isalnum(static_cast<unsigned char>(line[nameEnd])) || line[nameEnd] == '_'))
        ++nameEnd;
    std::string name = line.substr(0, nameEnd);
    std::string rest = trim(line.substr(nameEnd));
    if (!isName(name)) {
        std::printf("syntax error: %s\n", line.c_str());
        std::fflush(stdout);
        return -1;
    }
    // An equals sign makes the line an assignment even when a command has the same name. For
    // "delayVal = 500" the name is "delayVal", rest is "= 500" and text is "500".
    if (!rest.empty() && rest[0] == '=') {
        // Also serves as the success flag: it is set back to null when the number is refused,
        // which makes the result -1 and leaves the switch as it was.
        int* target = nullptr;
        {
            std::lock_guard<std::mutex> lk(registryMutex);
            auto it = switches.find(name);
            if (it != switches.end())
                target = it->second;
        }
        int v = 0;
        std::string text = trim(rest.substr(1));
        ConsoleNumber read = target ? consoleParseInt(text, &v) : ConsoleNumber::NotANumber;
        if (!target) {
            std::printf("undefined symbol: %s\n", name.c_str());
        } else if (read == ConsoleNumber::TooLarge) {
            tooLargeMessage(name, text);
            target = nullptr;
        } else if (read != ConsoleNumber::Fits) {
            std::printf("%s: a number is wanted\n", name.c_str());
            target = nullptr;
        } else {
            *target = v;
            std::printf("%s = %d\n", name.c_str(), v);
        }
        std::fflush(stdout);
        return target ? 0 : -1;
    }
    // Copied under the lock and called after it is released, so that a command may use the
    // registry and a slow one does not block it.
    ConsoleCommand command;
    int* value = nullptr;
    {
        std::lock_guard<std::mutex> lk(registryMutex);
        auto it = commands.find(name);
        if (it != commands.end())
            command = it->second;
        auto sw = switches.find(name);
        if (sw != switches.end())
            value = sw->second;
    }
    // A switch's bare name shows its value, unless a command has that name too. With anything but
    // an assignment after it, the line falls through to "undefined symbol".
    if (!command && value && rest.empty()) {
        std::printf("%s = %d\n", name.c_str(), *value);
        std::fflush(stdout);
        return *value;
    }
    std::vector<std::string> args;
    std::string tooLarge;
    if (!command || !splitArgs(rest, &args, &tooLarge)) {
        std::printf(command ? "syntax error: %s\n" : "undefined symbol: %s\n", command ? line.c_str() : name.c_str());
        std::fflush(stdout);
        return -1;
    }
    if (!tooLarge.empty()) {
        // Refused rather than cut to a word: the command never runs with a value
        // other than the one typed.
        tooLargeMessage(name, tooLarge);
        std::fflush(stdout);
        return -1;
    }
    // Runs on the calling task, so the shell reads no further line until the command returns.
    int v = command(args);
    showValue(v);
    return v;
}

namespace {

// Guards the console state below. stdSet, consoleFdGet and consoleStdFd take it themselves, so
// they must not be called while it is held.
std::mutex consoleMutex;
// Set as soon as a console is made, while stdFds follows later; the shell tells a console being
// made from none at all by comparing the two.
int consoleFd = -1;
char consoleName[16] = "/tyCo/0";
int stdFds[3] = {-1, -1, -1};
bool portFreeForConsole = true;
int terminalRead = STDIN_FILENO, terminalWrite = STDOUT_FILENO;

void stdSet(int fd)
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    for (int& s : stdFds)
        s = fd;
}

// Opens a serial device as the console: 9600 baud, every terminal option.
int consoleOpen(const std::string& name)
{
    int fd = ios::open(name.c_str(), ios::RDWR, 0);
    if (fd < 0)
        return -1;
    ios::ioctl(fd, FIOBAUDRATE, 9600);
    ios::ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL);
    return fd;
}

} // namespace

int consoleFdGet()
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    return consoleFd;
}

const char* consoleNameGet()
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    return consoleName;
}

int consoleStdFd(int stream)
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    // A stream number out of range gives -1, the same answer as for the terminal.
    return stream >= 0 && stream < 3 ? stdFds[stream] : -1;
}

void consoleSetTerminal(int readFd, int writeFd)
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    terminalRead = readFd;
    terminalWrite = writeFd;
}

// Resets the records alone; a device that is open is not closed here.
void consoleReset()
{
    std::lock_guard<std::mutex> lk(consoleMutex);
    consoleFd = -1;
    std::snprintf(consoleName, sizeof consoleName, "/tyCo/0");
    for (int& s : stdFds)
        s = -1;
    portFreeForConsole = true;
    terminalRead = STDIN_FILENO;
    terminalWrite = STDOUT_FILENO;
}

void consoleOpenAtStart(bool portFree)
{
    // The device is opened just when all three conditions hold; otherwise, or when opening fails,
    // fd is -1 and the streams stay on the terminal.
    int fd = portFree && serialPresent() && serialConsole() ? consoleOpen("/tyCo/0") : -1;
    {
        std::lock_guard<std::mutex> lk(consoleMutex);
        portFreeForConsole = portFree;
        consoleFd = fd;
        std::snprintf(consoleName, sizeof consoleName, "/tyCo/0");
    }
    // Called after the block above has released consoleMutex, since stdSet takes it again. Here
    // the streams move at once, without the delay of createConsole.
    stdSet(fd);
}

int createConsole(int channel)
{
    std::string name = "/tyCo/" + std::to_string(channel);
    {
        std::lock_guard<std::mutex> lk(consoleMutex);
        // One console at a time: a second is refused until deleteConsole has cleared consoleFd.
        if ((channel != 0 && channel != 1) || consoleFd >= 0 || !portFreeForConsole)
            return -1;
    }
    int fd = consoleOpen(name);
    if (fd < 0)
        return -1; // the board has no such channel
    int read, write;
    {
        std::lock_guard<std::mutex> lk(consoleMutex);
        consoleFd = fd;
        std::snprintf(consoleName, sizeof consoleName, "%s", name.c_str());
        read = terminalRead;
        write = terminalWrite;
    }
    // The terminal session ends: the terminal is now the serial line's far
    // side, and the shell reads it through the port once "cCon" has pointed
    // the standard streams there.
    sim::uartSetFarSide(read, write);
    // The port is read between ticks only while the clock runs scaled, as
    // it does from start-up on a board whose console is on the port.
    if (sysClkScale(0) < 2)
        sysClkScale(20);
    // For these 500 ticks consoleFd is set but the streams still say -1. consoleShellMain then
    // waits and leaves the terminal alone, and deleteConsole refuses to run.
    taskSpawn("cCon", 100, VX_FP_TASK, 2000, [fd] {
        taskDelay(500);
        std::lock_guard<std::mutex> lk(consoleMutex);
        // If the console was reset or replaced during the delay, the streams are left as they are.
        if (consoleFd == fd)
            for (int& s : stdFds)
                s = fd;
    });
    return 0;
}

int deleteConsole()
{
    int fd = consoleFdGet();
    if (fd < 0)
        return -1;
    // All three streams must be on the console, which is how a call made before "cCon" has run is
    // turned away.
    if (consoleStdFd(0) != fd || consoleStdFd(1) != fd || consoleStdFd(2) != fd) {
        std::fprintf(stderr, "Must be performed from a console\n");
        return -1;
    }
    // The streams leave the device before it is closed, so a task that asks for its stream is no
    // longer handed this fd.
    stdSet(-1);
    ios::ioctl(fd, FIOSETOPTIONS, 0);
    int result = ios::close(fd);
    {
        std::lock_guard<std::mutex> lk(consoleMutex);
        // Cleared after the close, so createConsole is refused until the device has been given up.
        consoleFd = -1;
    }
    // The terminal leaves the serial line: the shell reads it directly.
    sim::uartSetFarSide(-1, -1);
    return result;
}

// Loads nothing: it prints a failed attempt for each of the two prefixes and returns -1.
int moduleLoad(const char* name)
{
    for (const char* prefix : {"/scsi0/", "c:"}) {
        std::printf("Loading - %s%s\n", prefix, name);
        std::printf("Failed load - nametail =%s\n", name);
    }
    std::fflush(stdout);
    return -1;
}

int doLoad(const char*) { return -1; }

// Both values are read afresh in each round, so setting the switch at the console takes effect
// from the next wait on.
int delayVal = 2000;
int patience = 1000;

int startupScsiTestInit()
{
    // Both start empty: looked tells the guard that a look-up begins, answered that it has
    // returned. With the default values a look-up starts 2000 ticks after the last one ended and
    // has 1000 ticks to return.
    SemId looked = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SemId answered = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!looked || !answered)
        return -1;
    // Every delayVal ticks the disk is asked for the boot image; when it
    // does not answer within patience ticks the controller restarts.
    taskSpawn("SCSItest", 6, 0, 5000, [looked, answered] {
        for (;;) {
            taskDelay(delayVal);
            // Given before the look-up, so that the guard's time is already running if ios::stat
            // hangs.
            semGive(looked);
            ios::Stat st{};
            // The result is not examined: a missing file counts as an answer too, since what
            // matters is that the call returns.
            ios::stat("/scsi0/vzt5.st", &st);
            semGive(answered);
        }
    });
    taskSpawn("SCSIguard", 6, 0, 5000, [looked, answered] {
        for (;;) {
            semTake(looked, WAIT_FOREVER);
            if (semTake(answered, patience) != OK) {
                std::printf("SCSIguard: the disk does not answer: rebooting\n");
                std::fflush(stdout);
                reboot(0);
            }
        }
    });
    return 0;
}

void consoleRegisterDefaults()
{
    // The order of these calls fixes the symbols' values as getFun reports them; a name put in
    // between moves all new names after it up by one.
    consoleRegisterCommand("startupScsiTestInit", [](const auto&) { return startupScsiTestInit(); });
    consoleRegisterSwitch("delayVal", &delayVal);
    consoleRegisterSwitch("patience", &patience);
    consoleRegisterCommand("printPSFile", [](const auto& a) { return printPSFile(arg0(a)); });
    consoleRegisterCommand("netConfig", [](const auto&) { return netConfig(); });
    consoleRegisterCommand("demoClientMain", [](const auto&) { return demoClientMain(); });
    consoleRegisterCommand("moduleLoad", [](const auto& a) { return moduleLoad(arg0(a)); });
    consoleRegisterCommand("doLoad", [](const auto& a) { return doLoad(arg0(a)); });
    consoleRegisterCommand("createConsole", [](const auto& a) { return createConsole(intArg(a)); });
    consoleRegisterCommand("deleteConsole", [](const auto&) { return deleteConsole(); });
    // Does no more than wait 500 ticks and report the result of taskDelay.
    consoleRegisterCommand("startup", [](const auto&) { return taskDelay(500); });
    consoleRegisterCommand("rebootfunc", [](const auto&) {
        reboot(0);
        return 0;
    });
    consoleRegisterCommand("orvReboot", [](const auto&) {
        orvReboot();
        return 0;
    });
    consoleRegisterCommand("tonerReductionOff", [](const auto&) {
        tonerReductionOff();
        return 0;
    });
    consoleRegisterCommand("compParamList", [](const auto&) {
        compParamList();
        return 0;
    });
    consoleRegisterSwitch("RODA_PrintDebug", &RODA_PrintDebug);
    consoleRegisterSwitch("RODA_DumpPS", &RODA_DumpPS);
    consoleRegisterSwitch("gl_DoTonerReduction", &gl_DoTonerReduction);
    // The Ethernet driver's statistics.
    using Report = void (*)();
    const std::pair<const char*, Report> reports[] = {
        {"eDumpRxStat", eDumpRxStat}, {"eDumpStat", eDumpStat}, {"bufferStat", bufferStat}, {"zt5netStat", zt5netStat}};
    for (const auto& entry : reports)
        consoleRegisterCommand(entry.first, [report = entry.second](const auto&) {
            report();
            return 0;
        });
    consoleRegisterSwitch("zt5netDebug", &zt5netDebug);
    consoleRegisterCommand("loadPaper", [](const auto& a) { return loadPaper(arg0(a), consoleIntArg(a, 1, 0)); });
    consoleRegisterCommand("getFun", [](const auto& a) { return getFun(arg0(a)); });
    consoleRegisterCommand("findFun", [](const auto& a) { return findFun(arg0(a)); });
    panelConsoleRegister();
    papConsoleRegister();
}

namespace {

// The next line from the reader's bytes: true for a line, false at the
// end of what they hold.  A line too long is reported and passed over.
bool nextLine(ConsoleLineReader& reader, const std::string& bytes, std::size_t* at, std::string* line)
{
    // *at moves past each byte taken, so a later call goes on after the line just given: "a\nb\n"
    // yields "a", then "b".
    while (*at < bytes.size()) {
        ConsoleLineReader::Got got = reader.take(bytes[(*at)++]);
        if (got == ConsoleLineReader::Got::TooLong)
            consoleLineTooLong();
        else if (got == ConsoleLineReader::Got::Line) {
            *line = reader.line();
            return true;
        }
    }
    return false;
}

// One line of the terminal into line; false at the terminal's end or once
// a console is made on the serial port (the terminal is then the port's).
bool terminalLine(std::string* line)
{
    // These last between calls because one read may bring several lines or part of one. They are
    // shared without a lock, so one task at a time may call this.
    static ConsoleLineReader reader;
    static std::string pending;
    static std::size_t at = 0;
    for (;;) {
        if (nextLine(reader, pending, &at, line))
            return true;
        pending.clear();
        at = 0;
        // Tested once the bytes already read are used up, so whole lines that came in before the
        // console was made still run.
        if (consoleFdGet() >= 0)
            return false;
        int fd;
        {
            std::lock_guard<std::mutex> lk(consoleMutex);
            fd = terminalRead;
        }
        char chunk[256];
        long n;
        {
            HostWait wait; // other tasks run while the terminal is read
            pollfd p{fd, POLLIN, 0};
            // A bounded wait: the console may move to the serial port
            // meanwhile, and the terminal is then the port's to read.
            if (::poll(&p, 1, 200) <= 0)
                continue;
            n = ::read(fd, chunk, sizeof chunk);
        }
        // An error counts as the end of input, like a read of 0. After a last line without a
        // newline, the next call reads again and, if the input is still at its end, returns false.
        if (n <= 0) {
            // The last line may lack its newline.
            ConsoleLineReader::Got got = reader.end();
            if (got == ConsoleLineReader::Got::TooLong)
                consoleLineTooLong();
            if (got != ConsoleLineReader::Got::Line)
                return false;
            *line = reader.line();
            return true;
        }
        pending.assign(chunk, std::size_t(n));
    }
}

// One line of the serial console; false when it fails under the shell.
bool serialLine(int fd, std::string* line)
{
    ConsoleLineReader reader;
    std::string byte(1, '\0');
    // Reads a single byte at a time so that nothing past the line's end is taken from the device;
    // the reader is local and could not keep it for the next call.
    while (ios::read(fd, &byte[0], 1) == 1) {
        std::size_t at = 0;
        if (nextLine(reader, byte, &at, line))
            return true;
    }
    return false;
}

} // namespace

void consoleShellMain()
{
    std::string line;
    for (;;) {
        int fd = consoleStdFd(0);
        if (fd >= 0) {
            if (!serialLine(fd, &line)) {
                // A failed read ends the shell just when the input still points at this device. If
                // it was moved meanwhile, the loop looks again at where to read.
                if (consoleStdFd(0) == fd)
                    return;
                continue;
            }
        } else if (consoleFdGet() >= 0) {
            taskDelay(10); // the console is made: "cCon" points the streams there
            continue;
        } else if (!terminalLine(&line)) {
            // terminalLine returns false for two reasons: a console was made, and the shell goes
            // on with it, or the terminal ended, and the shell returns.
            if (consoleFdGet() >= 0)
                continue;
            return;
        }
        consoleExecute(line);
    }
}
