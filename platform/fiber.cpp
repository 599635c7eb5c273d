// Context switches in user space: see fiber.h.
//
// On x86-64 a switch saves the registers a call must keep (and the
// floating-point control words) on the stack it leaves and takes them from
// the stack it goes to; elsewhere the C library's ucontext does it, at the
// price of a system call per switch.
//
// A context may leave one host thread and come back on another, so nothing
// here keeps the address of a per-thread variable across a switch: each is
// looked up afresh on the thread that runs, through calls the compiler
// cannot merge.
#include "platform/fiber.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cxxabi.h>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VZT_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZT_FIBER_ASAN 1
#endif
#endif

#if defined(VZT_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#endif

#if defined(__x86_64__)
extern "C" void vzt_fiber_jump(void** save, void* to);
extern "C" void vzt_fiber_start();

asm(R"(
    .text
    .globl vzt_fiber_jump
    .type vzt_fiber_jump,@function
vzt_fiber_jump:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $16, %rsp
    .cfi_adjust_cfa_offset 16
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr 8(%rsp)
    fldcw (%rsp)
    addq $16, %rsp
    .cfi_adjust_cfa_offset -16
    popq %r15
    .cfi_adjust_cfa_offset -8
    popq %r14
    .cfi_adjust_cfa_offset -8
    popq %r13
    .cfi_adjust_cfa_offset -8
    popq %r12
    .cfi_adjust_cfa_offset -8
    popq %rbx
    .cfi_adjust_cfa_offset -8
    popq %rbp
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size vzt_fiber_jump,.-vzt_fiber_jump

    .globl vzt_fiber_start
    .type vzt_fiber_start,@function
vzt_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    call *%rbx
    ud2
    .cfi_endproc
    .size vzt_fiber_start,.-vzt_fiber_start
    .section .note.GNU-stack,"",@progbits
    .text
)");
#endif

namespace fiber {
namespace {

// Called through pointers the compiler must load each time: their results
// are the running thread's.
int* (*volatile errnoAt)() = &__errno_location;
abi::__cxa_eh_globals* (*volatile ehGlobals)() noexcept = &abi::__cxa_get_globals;

// The context a switch on this thread came from (for the address checker:
// the bounds of a thread's own stack are learnt as it is left).
thread_local Context* tlsFrom = nullptr;

__attribute__((noinline)) void setFrom(Context* c) { tlsFrom = c; }
__attribute__((noinline)) Context* takeFrom()
{
    Context* c = tlsFrom;
    tlsFrom = nullptr;
    return c;
}

// The per-thread state of the context that leaves goes with it; the one
// that comes gets its own back.
__attribute__((noinline)) void carry(Context& from, Context& to)
{
    int* e = errnoAt();
    from.err = *e;
    *e = to.err;
    auto* g = reinterpret_cast<unsigned char*>(ehGlobals());
    std::memcpy(from.eh, g, sizeof from.eh);
    std::memcpy(g, to.eh, sizeof to.eh);
    setFrom(&from);
}

#if defined(VZT_FIBER_ASAN)
// The collector of lost memory (at the end of the process) reads every
// stack registered with it word by word, and a task's stack is a mapping of
// megabytes that is mostly never touched: the read maps its pages in one by
// one, which for the hundreds of tasks a test program leaves parked took
// most of its run.  Just before that check, each context switched out is
// registered from its stack pointer up only (all its frames hold); one that
// is on a thread keeps its whole stack, and so does one that moves after.
struct Roots {
    std::mutex lock;
    // The start of each own stack's registered region (its bottom: whole).
    std::unordered_map<Context*, const char*> starts;
};
Roots& roots()
{
    static Roots* r = new Roots; // never destroyed: contexts outlive statics
    return *r;
}
std::atomic<bool> rootsNarrowed{false};

const char* stackTop(const Context& c) { return static_cast<const char*>(c.bottom) + c.size; }

void registerRoot(Context& c, const char* start)
{
    __lsan_register_root_region(start, std::size_t(stackTop(c) - start));
}
void unregisterRoot(Context& c, const char* start)
{
    __lsan_unregister_root_region(start, std::size_t(stackTop(c) - start));
}

// Run at the end of the process, before the collector's check.
void narrowRoots()
{
    rootsNarrowed.store(true);
    Roots& r = roots();
    std::lock_guard<std::mutex> lk(r.lock);
    for (auto& [c, start] : r.starts) {
        const char* sp = static_cast<const char*>(c->sp);
        if (!sp || sp <= start || sp >= stackTop(*c))
            continue; // on a thread (or gone from its stack): whole
        unregisterRoot(*c, start);
        start = sp;
        registerRoot(*c, start);
    }
}

// A context that moves after the narrowing gets its whole stack back.
void widenRoot(Context& c)
{
    Roots& r = roots();
    std::lock_guard<std::mutex> lk(r.lock);
    auto it = r.starts.find(&c);
    if (it == r.starts.end() || it->second == c.bottom)
        return;
    unregisterRoot(c, it->second);
    it->second = static_cast<const char*>(c.bottom);
    registerRoot(c, it->second);
}
#endif

__attribute__((noinline)) void arrived(Context& self)
{
    Context* from = takeFrom();
#if defined(VZT_FIBER_ASAN)
    self.sp = nullptr; // on a thread now
    if (rootsNarrowed.load()) {
        widenRoot(self);
        if (from)
            widenRoot(*from);
    }
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(self.fakeStack, &bottom, &size);
    if (from && !from->mapping) {
        from->bottom = bottom;
        from->size = size;
    }
#else
    (void)self;
    (void)from;
#endif
}

#if !defined(__x86_64__)
struct Start {
    void (*entry)(void*);
    void* arg;
};
void startTrampoline(unsigned hi, unsigned lo)
{
    auto* s = reinterpret_cast<Start*>((std::uintptr_t(hi) << 32) | lo);
    s->entry(s->arg);
}
#endif

} // namespace

bool make(Context& c, std::size_t stackSize, void (*entry)(void*), void* arg)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = (stackSize + page - 1) / page * page;
    std::size_t total = size + page; // and a guard page below it
    void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (m == MAP_FAILED)
        return false;
    ::mprotect(m, page, PROT_NONE);
    c.mapping = m;
    c.mapped = total;
    c.bottom = static_cast<char*>(m) + page;
    c.size = size;
#if defined(VZT_FIBER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(c.bottom, c.size);
    // The collector of lost memory looks for pointers on this stack too.
    {
        Roots& r = roots();
        std::lock_guard<std::mutex> lk(r.lock);
        // Registered after the collector's own check at exit (the
        // run-time's, made before main), so it runs first.
        static bool atExit = false;
        if (!atExit)
            atExit = std::atexit(narrowRoots) == 0;
        r.starts[&c] = static_cast<const char*>(c.bottom);
        registerRoot(c, static_cast<const char*>(c.bottom));
    }
#endif
    auto* top = static_cast<unsigned char*>(m) + total;
#if defined(__x86_64__)
    auto* sp = top - 88;
    std::memset(sp, 0, 88);
    std::uint16_t fpuControl = 0x037F;
    std::uint32_t mxcsr = 0x1F80;
    std::memcpy(sp, &fpuControl, sizeof fpuControl);
    std::memcpy(sp + 8, &mxcsr, sizeof mxcsr);
    // The saved r12 and rbx carry the argument and the entry to the start
    // routine, which the switch's return goes to.
    void (*start)() = &vzt_fiber_start;
    std::memcpy(sp + 40, &arg, sizeof arg);
    std::memcpy(sp + 48, &entry, sizeof entry);
    std::memcpy(sp + 64, &start, sizeof start);
    c.sp = sp;
#else
    // The ucontext and its start record live at the top of the stack.
    // Both are made in the mapping's bytes, which hold no object yet.
    auto ucAt = (reinterpret_cast<std::uintptr_t>(top) - sizeof(ucontext_t) - 64) & ~std::uintptr_t(63);
    auto* uc = new (reinterpret_cast<void*>(ucAt)) ucontext_t{};
    auto* s = new (reinterpret_cast<void*>(ucAt - 64)) Start{entry, arg};
    ::getcontext(uc);
    uc->uc_stack.ss_sp = static_cast<char*>(m) + page;
    uc->uc_stack.ss_size = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(s) -
                                                    static_cast<const unsigned char*>(c.bottom));
    uc->uc_link = nullptr;
    auto p = reinterpret_cast<std::uintptr_t>(s);
    ::makecontext(uc, reinterpret_cast<void (*)()>(&startTrampoline), 2, unsigned(p >> 32), unsigned(p));
    c.sp = uc;
#endif
    return true;
}

void release(Context& c)
{
    if (!c.mapping)
        return;
#if defined(VZT_FIBER_ASAN)
    {
        Roots& r = roots();
        std::lock_guard<std::mutex> lk(r.lock);
        auto it = r.starts.find(&c);
        if (it != r.starts.end()) {
            unregisterRoot(c, it->second);
            r.starts.erase(it);
        }
    }
#endif
    ::munmap(c.mapping, c.mapped);
    c.mapping = nullptr;
    c.mapped = 0;
}

__attribute__((noinline)) void switchTo(Context& from, Context& to)
{
    carry(from, to);
#if defined(VZT_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&from.fakeStack, to.bottom, to.size);
#endif
#if defined(__x86_64__)
    vzt_fiber_jump(&from.sp, to.sp);
#else
    ucontext_t here;
    from.sp = &here;
    ::swapcontext(&here, static_cast<ucontext_t*>(to.sp));
#endif
    arrived(from);
}

void exitTo(Context& from, Context& to)
{
    carry(from, to);
#if defined(VZT_FIBER_ASAN)
    __sanitizer_start_switch_fiber(nullptr, to.bottom, to.size);
#endif
#if defined(__x86_64__)
    void* unused = nullptr;
    vzt_fiber_jump(&unused, to.sp);
#else
    ::setcontext(static_cast<ucontext_t*>(to.sp));
#endif
    __builtin_unreachable();
}

void started(Context& self) { arrived(self); }

} // namespace fiber
