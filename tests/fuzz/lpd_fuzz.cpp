// The LPD server's command reader and the framed connection's first line,
// fed as one client's bytes; whatever the server answers is dropped.  Each
// job it accepts is read through as a job task would and closed.  Nothing
// may appear or change outside the temporary directory, and after the
// jobs are closed the temporary directory is empty again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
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
        }
        delete node;
    }
    fuzz::check(listing() == before, "a file outside tmp/ changed");
    std::error_code ec;
    fuzz::check(std::filesystem::is_empty(disk + "/tmp", ec), "files left in tmp/ after the jobs closed");
    return 0;
}
