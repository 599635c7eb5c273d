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

// The shell task "tShell": reads the serial console fd, or standard input
// when fd is -1, until its end.
void consoleShellMain(int fd = -1);

// The console commands of the kernel start-up.
int createConsole(int channel);
int deleteConsole();
int moduleLoad(const char* name);
int doLoad(const char* name);
// The disk watchdog: tasks "SCSItest" and "SCSIguard"; the controller
// restarts when the disk leaves a look-up unanswered for patience ticks.
int startupScsiTestInit();
extern int delayVal; // ticks between look-ups (2000)
extern int patience; // ticks the guard waits for the answer (1000)
