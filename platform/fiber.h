// Contexts that share a host thread: a task's registers and stack, saved
// when it leaves the processor and taken up again, on the same host thread
// or another, when it gets it back.  What the host keeps per thread and a
// task must keep as its own (the C library's error number, the language
// runtime's exceptions being handled) goes with the context.
#pragma once

#include <cstddef>

namespace fiber {

struct Context {
    void* sp = nullptr;               // the stack pointer while switched out
    void* mapping = nullptr;          // the stack's memory (own stacks only)
    std::size_t mapped = 0;
    const void* bottom = nullptr;     // the usable stack, for the address checker
    std::size_t size = 0;
    void* fakeStack = nullptr;
    alignas(void*) unsigned char eh[16] = {}; // exceptions caught and not yet ended
    int err = 0;                      // errno
};

// Gives `c` a stack of its own that, once switched to, calls entry(arg).
// The entry never returns: it ends with exitTo.  False when there is no
// memory for the stack.
bool make(Context& c, std::size_t stackSize, void (*entry)(void*), void* arg);

// Frees the stack of a context that will never run again (not the running
// one).
void release(Context& c);

// Saves the running context in `from` and runs `to`; returns once another
// switch goes back to `from`, possibly on another host thread.
void switchTo(Context& from, Context& to);

// The last switch of a context whose entry has ended: its stack is not
// kept for a later switch back.
[[noreturn]] void exitTo(Context& from, Context& to);

// Called first by an entry, on its own stack.
void started(Context& self);

} // namespace fiber
