// Many jobs on one LPD connection: the client's bytes come from memory, so
// that what is timed is the server's receiving (the files written, the
// marks that keep the jobs over a crash).  Prints the jobs received a
// second over the first and the last tenth of the connection, their ratio
// and the whole time: a job must cost the same however many jobs came
// before it on the connection.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ios.h"
#include "platform/kernel.h"
#include "server/lpd.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A receive sub-command with its file: 2 a control file, 3 a data file.
std::string subFile(int command, const std::string& name, const std::string& content)
{
    return std::string(1, char(command)) + std::to_string(content.size()) + " " + name + "\n" + content +
           std::string(1, '\0');
}

// The client: the connection's bytes, and when the server had read each
// job's.
class MemoryLink : public LpdLink {
public:
    MemoryLink(std::string bytes, std::vector<std::size_t> jobEnds)
        : bytes_(std::move(bytes)), ends_(std::move(jobEnds)), times_(ends_.size())
    {
    }
    int read(void* buffer, int length) override
    {
        std::size_t n = std::min(std::size_t(length), bytes_.size() - pos_);
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        while (next_ < ends_.size() && pos_ >= ends_[next_])
            times_[next_++] = Clock::now();
        return int(n);
    }
    int write(const void*, int length) override { return length; }
    bool local() const override { return true; }
    const std::vector<Clock::time_point>& times() const { return times_; }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::vector<Clock::time_point> times_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const int jobs = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;
    fs::path disk = fs::temp_directory_path() / ("vzt-lpdconn-" + std::to_string(::getpid()));
    fs::remove_all(disk);
    fs::create_directories(disk / "tmp");
    fs::create_directories(disk / "spool");
    std::ofstream(disk / "spool" / "psheader.ps") << "%!PS header\n";
    kernelInit(ClockMode::Host, "bench", 100);
    ios::iosInit();
    if (ios::dosFsDevCreate("/scsi0", disk.string(), 4ull << 30) != OK || lpdAddSlot("direct", 0) != 0 ||
        lpdAddSlot("hold", 2) != 1) {
        std::fprintf(stderr, "the disk in %s cannot be used\n", disk.c_str());
        return 1;
    }
    // One-page jobs as lpr sends them: the control file, then the data.
    const std::string page = "%!PS\n" + std::string(2000, '%') + "\nshowpage\n";
    std::string bytes = "\002hold\n";
    std::vector<std::size_t> ends;
    for (int i = 0; i < jobs; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i % 1000);
        const std::string df = "dfA" + std::string(number) + "host" + std::to_string(i / 1000);
        const std::string cf = "cfA" + std::string(number) + "host" + std::to_string(i / 1000);
        bytes += subFile(2, cf, "Hhost\nPann\nJjob" + std::to_string(i) + "\nl" + df + "\nU" + df + "\n");
        bytes += subFile(3, df, page);
        ends.push_back(bytes.size());
    }
    MemoryLink link(bytes, ends);
    const Clock::time_point start = Clock::now();
    LpdConnectionResult r = lpdServeConnection(link);
    const Clock::time_point end = Clock::now();
    const int received = int(r.jobs.size());
    for (LpdJobNode* node : r.jobs) {
        TcpJobRecord rec;
        rec.node = node;
        TCPClose(rec, false);
        delete node;
    }
    kernelLeave();
    fs::remove_all(disk);
    if (received != jobs) {
        std::fprintf(stderr, "%d of %d jobs received\n", received, jobs);
        return 1;
    }
    const std::vector<Clock::time_point>& t = link.times();
    const int tenth = jobs / 10;
    auto rate = [&](Clock::time_point from, Clock::time_point to) {
        return tenth / std::chrono::duration<double>(to - from).count();
    };
    const double first = rate(start, t[std::size_t(tenth - 1)]);
    const double last = rate(t[std::size_t(jobs - tenth - 1)], t[std::size_t(jobs - 1)]);
    std::printf("jobs on one connection: %d\n", jobs);
    std::printf("first tenth:   %10.0f jobs received a second\n", first);
    std::printf("last tenth:    %10.0f jobs received a second\n", last);
    std::printf("first / last:  %10.2f\n", first / last);
    std::printf("whole:         %10.2f s\n", std::chrono::duration<double>(end - start).count());
    return 0;
}
