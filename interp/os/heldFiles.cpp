#include "interp/os/heldFiles.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "interp/os/osLayer.h"
#include "platform/ios.h"

namespace {

enum class Holder : std::uint8_t { None, Job, Own };

// The interpreter's task and its rendering thread both open files; the
// lock is held over these few words only.
struct Held {
    std::mutex m;
    std::vector<Holder> by; // by descriptor
    int job = 0;            // the job's descriptors, those reserved included
};

Held& held()
{
    static Held* h = new Held;
    return *h;
}

Holder holderOf(const Held& h, int fd)
{
    return fd >= 0 && static_cast<std::size_t>(fd) < h.by.size() ? h.by[static_cast<std::size_t>(fd)]
                                                                  : Holder::None;
}

} // namespace

bool heldFileReserve(bool own)
{
    if (own)
        return true;
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    if (h.job >= kOsJobFileShare) {
        errnoSet(ios::kErrMFile);
        return false;
    }
    ++h.job;
    return true;
}

void heldFileUnreserve(bool own)
{
    if (own)
        return;
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    if (h.job > 0)
        --h.job;
}

void heldFileNote(int fd, bool own)
{
    if (fd < 0)
        return;
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    // A descriptor still counted as a job's was closed behind the layer's
    // back (the I/O system started afresh): it is counted once.
    if (holderOf(h, fd) == Holder::Job && h.job > 0)
        --h.job;
    if (static_cast<std::size_t>(fd) >= h.by.size())
        h.by.resize(static_cast<std::size_t>(fd) + 1, Holder::None);
    h.by[static_cast<std::size_t>(fd)] = own ? Holder::Own : Holder::Job;
}

void heldFileRelease(int fd)
{
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    if (holderOf(h, fd) == Holder::Job && h.job > 0)
        --h.job;
    if (holderOf(h, fd) != Holder::None)
        h.by[static_cast<std::size_t>(fd)] = Holder::None;
}

bool heldFileOwn(int fd)
{
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    return holderOf(h, fd) == Holder::Own;
}

int os_jobFilesHeld()
{
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    return h.job;
}

void os_filesForget()
{
    Held& h = held();
    std::lock_guard<std::mutex> lk(h.m);
    h.by.clear();
    h.job = 0;
}
