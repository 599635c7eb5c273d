// Control operators: loops and catches built on the execution stack out of
// ordinary objects and control marks, the job frames of the server loop,
// startjob, run, bind and the user-object operators.
//
// Execution-stack layouts (bottom to top):
//   stopped        "@stopped", the object
//   loop           procedure, "@loop"
//   repeat         procedure, count, "@repeat"
//   for, integers  procedure, limit, increment, control value, "@ifor"
//   for, reals     procedure, limit, increment, control value, "@rfor"
//   run            file, "@run", file (executable)
//   job frame      "@aborted", the object
// When the engine reaches a loop's mark it runs the mark's continuation,
// which either ends the loop or pushes the state back with a copy of the
// procedure on top.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// What the control operators need of other packages, installed by them.  An
// absent entry means that package is not present: run then raises
// undefinedfilename, startjob finds no password that matches, and the
// refused startjob does not wait.
struct ControlServices {
    // Opens the named file with the access string as a file object.
    void (*fileOpen)(const PSObject& name, const char* access, PSObject* file) = nullptr;
    // Whether the password matches the named system parameter (an empty
    // parameter matches anything).
    bool (*passwordMatches)(const char* parameter, const PSObject& password) = nullptr;
    // Lets the current context sleep for that many milliseconds.
    void (*sleepMs)(std::int32_t ms) = nullptr;
};
void controlServicesSet(const ControlServices& services);

// A tick counter the host keeps; null (the default) lets the engine count
// in its own.  Read at stage 0 of the control package.
void controlHostTickCounterSet(std::uint32_t* counter);

// The control package's start: stage 0 chooses the tick counter; stage 1
// registers stopped, "@exit" and the control marks in the internal
// operator dictionary (kept for the engine) and superexec there by name.
void controlPackageInit(int stage);

// The entry of the system name table under which userdict keeps the user
// objects.
constexpr int kSysNameUserObjects = 8;
// The system parameters startjob checks the password against.
inline constexpr const char* kParamSystemParamsPassword = "SystemParamsPassword";
inline constexpr const char* kParamStartJobPassword = "StartJobPassword";
// How long a refused startjob lets the context sleep.
constexpr std::int32_t kStartJobRefusedSleepMs = 1000;
// The largest user-object index.
constexpr std::int32_t kUserObjectIndexMax = 65534;

// ---- Operators -------------------------------------------------------------------------

void execOp();        // exec
void ifOp();          // if
void ifelseOp();      // ifelse
void repeatOp();      // repeat
void loopOp();        // loop
void forOp();         // for
void exitOp();        // exit, and "@exit"
void stopOp();        // stop
void stoppedOp();     // stopped
void superexecOp();   // superexec
void runFileOp();     // run
void bindOp();        // bind
void startjobOp();    // startjob
void jobExecOp();     // the server loop's job frame
void defineuserobjectOp();   // defineuserobject
void execuserobjectOp();     // execuserobject
void undefineuserobjectOp(); // undefineuserobject

// ---- Continuations (the procedures of the loop marks) ------------------------------------

void loopContinueOp();   // "@loop"
void repeatContinueOp(); // "@repeat"
void iforContinueOp();   // "@ifor"
void rforContinueOp();   // "@rfor"
void runMarkOp();        // "@run": the file below it is closed
