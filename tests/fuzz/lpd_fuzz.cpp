// The LPD server's command reader and the framed connection's first line,
// fed as one client's bytes; whatever the server answers is dropped.  Each
// job it accepts is read through as a job task would and closed; a framed
// connection's segments are the rest of the input, read from a socket.  Nothing
// may appear or change outside the temporary directory, and after the
// jobs are closed the temporary directory is empty again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "interp/os/diskBudget.h"
#include "platform/ios.h"
#include "server/lpd.h"
#include "server/pqm.h"

namespace {

std::string disk;

const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nQUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n";

// The client: the input in pieces of at most 7 bytes, then its end.
class MemoryLink : public LpdLink {
public:
    MemoryLink(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int read(void* buffer, int length) override
    {
        std::size_t n = std::min<std::size_t>({std::size_t(length), size_ - pos_, 7});
        std::memcpy(buffer, data_ + pos_, n);
        pos_ += n;
        return int(n);
    }
    int write(const void*, int length) override { return length; }
    bool local() const override { return size_ % 2 == 0; }
    std::size_t position() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Every file outside "tmp" with its size.
std::string listing()
{
    std::string out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(disk, ec); it != decltype(it)(); it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), disk).string();
        if (rel.rfind("tmp", 0) == 0 || !it->is_regular_file())
            continue;
        out += rel + ":" + std::to_string(it->file_size()) + "\n";
    }
    return out;
}

// The segments that follow a framed connection's first header, as the job
// task reads them: counts within the buffer and the remaining bytes, no
// more data than was sent, and the end of the job at the client's close.
void readSegments(const LpdConnectionResult& r, const std::uint8_t* rest, std::size_t size)
{
    int sv[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "no socket pair");
    size = std::min<std::size_t>(size, 32768);
    fuzz::check(::write(sv[1], rest, size) == ssize_t(size), "socket pair write");
    ::close(sv[1]);
    TcpJobRecord rec;
    rec.socket = sv[0];
    rec.remaining = r.firstLength;
    rec.lastFlag = r.lastFlag;
    char buf[512];
    std::size_t total = 0;
    bool ended = false;
    for (int i = 0; i < 100000 && !ended; ++i) {
        int eod = 0;
        int n = TCPRead(rec, buf, sizeof buf, &eod, true);
        fuzz::check(n <= int(sizeof buf), "a segment read longer than its buffer");
        fuzz::check(rec.remaining >= 0, "a segment's remaining count below zero");
        if (n > 0)
            total += std::size_t(n);
        fuzz::check(total <= size, "more data read than was sent");
        ended = n < 0;
    }
    fuzz::check(ended, "a closed connection never ended its job");
    TCPClose(rec, true);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("lpd");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    fuzz::writeFile(disk + "/initdict", reinterpret_cast<const std::uint8_t*>(kDictionary), std::strlen(kDictionary));
    std::filesystem::create_directories(disk + "/spool");
    std::filesystem::create_directories(disk + "/tmp");
    fuzz::writeFile(disk + "/spool/psheader.ps", reinterpret_cast<const std::uint8_t*>("%!\n"), 3);
    fuzz::writeFile(disk + "/spool/passwd", nullptr, 0);
    fuzz::check(dictInit() == 0, "no system dictionary");
    fuzz::check(PQMInitialize() == 0, "no queue manager");
    lpdReset();
    fuzz::check(lpdAddSlot("direct", 0) == 0 && lpdAddSlot("print", 1) == 1, "no slots");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    std::string before = listing();
    MemoryLink link(data, size);
    LpdConnectionResult r = lpdServeConnection(link);
    fuzz::check(r.framed == r.keepOpen, "a connection kept open that is not framed");
    for (LpdJobNode* node : r.jobs) {
        fuzz::check(node != nullptr, "a null job");
        if (!r.framed) {
            TcpJobRecord rec;
            rec.node = node;
            char buf[4096];
            for (int i = 0; i < 64; ++i) {
                int eod = 0;
                int n = TCPRead(rec, buf, sizeof buf, &eod, false);
                fuzz::check(n <= int(sizeof buf), "a read longer than its buffer");
                if (n < 0)
                    break;
            }
            TCPClose(rec, false);
        } else {
            readSegments(r, data + link.position(), size - link.position());
        }
        delete node;
    }
    fuzz::check(listing() == before, "a file outside tmp/ changed");
    fuzz::check(S_DiskPromisedBytes() == 0, "room promised for jobs that are gone");
    std::error_code ec;
    fuzz::check(std::filesystem::is_empty(disk + "/tmp", ec), "files left in tmp/ after the jobs closed");
    return 0;
}
