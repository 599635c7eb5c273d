// The console: a shell task reads lines from the program's standard input
// and runs registered commands ("name args", arguments separated by blanks
// or commas, texts in double quotes) or sets registered switches
// ("name = value").  Nothing else is reachable from it.
#pragma once

#include <functional>
#include <string>
#include <vector>

using ConsoleCommand = std::function<int(const std::vector<std::string>& args)>;

void consoleRegisterCommand(const std::string& name, ConsoleCommand command);
void consoleRegisterSwitch(const std::string& name, int* value);
// A number as typed on the console: decimal, 0x hexadecimal or 0 octal,
// with an optional sign.  It fits a word from INT_MIN to INT_MAX, or, in
// hexadecimal or octal, as a word's bits up to 0xffffffff (which is -1).
// A number that does not fit is refused, never cut: a switch keeps its
// value, a command given one does not run.
enum class ConsoleNumber { Fits, TooLarge, NotANumber };
ConsoleNumber consoleParseInt(const std::string& text, int* value);
// Argument i of a command as a number (decimal, 0x hexadecimal or 0 octal),
// or fallback when it is missing or not a number.
int consoleIntArg(const std::vector<std::string>& args, std::size_t i, int fallback = 0);
// The controller's commands and switches.
void consoleRegisterDefaults();

// The system symbol table is the registered commands and switches.  A
// symbol's value is its place in the table (1 for the first registered),
// never an address; 0 names no symbol.
int consoleSymbolCount();
int getFun(const char* name);
int findFun(const char* name);

// Runs one line; prints the command's value, the switch's new value, or
// that the name is unknown.  Returns the command's value (-1 on a refused
// line).
int consoleExecute(const std::string& line);

// The console's input made into lines, a byte at a time: a line ends at a
// newline or a carriage return.  A line longer than kConsoleLineMax
// characters is not kept: its bytes are passed over to its end, which is
// reported as TooLong, and the next line is read as usual.
constexpr std::size_t kConsoleLineMax = 1024;
class ConsoleLineReader {
public:
    enum class Got { Nothing, Line, TooLong };
    Got take(char c);
    // The input ended: the unfinished line, if any, as if it had ended
    // (Nothing when there is none).
    Got end();
    // The line that take or end gave last.
    const std::string& line() const { return line_; }

private:
    Got finish();

    std::string line_;
    bool ended_ = false; // line_ is a given line: the next byte begins anew
    bool over_ = false;  // the line grew too long and is passed over
};
// The message for a line that was too long.
void consoleLineTooLong();

// The shell task "tShell": reads lines from the standard input of all
// tasks: the serial console when that is where it points, else the
// program's terminal (a board without a serial console).  The terminal is
// read until its end or until the console moves to the serial port.
void consoleShellMain();

// The serial console: the open device ("/tyCo/0" or "/tyCo/1") or -1, and
// where the standard input, output and error of all tasks point (the
// console's fd, or -1 for the program's terminal).  Output is written to
// the program's standard output either way: while the console is on the
// serial port, the terminal is the port's far side.
int consoleFdGet();
const char* consoleNameGet();
int consoleStdFd(int stream);  // 0 input, 1 output, 2 error
// Start-up: the serial console when the board has one, the EEPROM asks for
// it and the port is free for it (not wired to the copier's service link):
// 9600 baud, every terminal option, the standard streams on it.  A port
// that is not free takes no console later either.
void consoleOpenAtStart(bool portFree = true);
// The terminal that moves onto the serial port when a console is created
// there (the program's own standard input and output; tests give pipes).
void consoleSetTerminal(int readFd, int writeFd);
// Forgets the console (tests).
void consoleReset();

// The console commands of the kernel start-up: createConsole opens the
// channel's device as the console and, 500 ticks later (task "cCon"),
// points the standard streams at it; deleteConsole, run from the console
// itself, closes it.
int createConsole(int channel);
int deleteConsole();
int moduleLoad(const char* name);
int doLoad(const char* name);
// The disk watchdog: tasks "SCSItest" and "SCSIguard"; the controller
// restarts when the disk leaves a look-up unanswered for patience ticks.
int startupScsiTestInit();
extern int delayVal; // ticks between look-ups (2000)
extern int patience; // ticks the guard waits for the answer (1000)
