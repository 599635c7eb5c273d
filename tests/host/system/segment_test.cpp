// Both controller programs on one simulated Ethernet segment, each under its
// own address and with its own capture: a peer's broadcast reaches both,
// its frame to one of them only that one; tshark reads the captures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/system/boot.h"
#include "support/folderWatcher.h"
#include "support/hostTools.h"
#include "support/station.h"

extern char** environ;

namespace segmentTest {
namespace {

namespace fs = std::filesystem;

// A bound for a broken run only, on the whole test: the controllers start
// under the sanitizers, minutes on a loaded machine.  It lies below the
// test's CTest limit, so a hang still reports what the controllers logged.
constexpr auto kGuard = std::chrono::minutes(9);

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One controller program on a copy of the default disk.
class Controller {
public:
    // keysOff: dictionary switches turned from "Yes" to "No".
    // keysOff: dictionary switches turned from "Yes" to "No"; extra: further
    // options (with "--listen", the TCP listeners stay on).
    Controller(const std::string& program, const std::string& work, const std::string& segment,
               const std::string& mac, std::vector<std::string> keysOff = {}, std::vector<std::string> extra = {})
        : work_(work), log_(work + "/log"), pcap_(work + "/frames.pcap"), out_(work + "/out")
    {
        fs::create_directories(work);
        fs::copy(VZT_DISK_LAYOUT, work + "/disk", fs::copy_options::recursive);
        // No TCP listeners unless the test gives the controller an address
        // of its own to listen on: the test binds no port.
        // The dictionary source and the dictionaries laid out from it, each
        // record keeping its length.
        if (std::find(extra.begin(), extra.end(), "--listen") == extra.end())
            keysOff.push_back("ENABLE_TCPIP");
        for (const char* name : {"initdict", "DA_Zuraru", "sysdict"}) {
            std::string dict = readFile(work + "/disk/" + name);
            for (const std::string& key : keysOff) {
                auto at = dict.find(key + "=Yes");
                if (at != std::string::npos)
                    dict.replace(at, key.size() + 4, key + "=No ");
            }
            std::ofstream(work + "/disk/" + name, std::ios::binary) << dict;
        }

        // The console stays open (and silent) while the program runs.
        if (::pipe(console_) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, console_[0], 0);
        posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addclose(&fa, console_[1]);
        std::vector<std::string> args = {program,      "--disk",    work + "/disk", "--out", work + "/out",
                                         "--segment", segment,     "--pcap",       pcap_,   "--mac",
                                         mac};
        args.insert(args.end(), extra.begin(), extra.end());
        // Under the kernel's seeded schedule when the test runs under one.
        if (const char* seed = std::getenv("VZT_SCHEDULE_SEED"); seed && *seed)
            args.insert(args.end(), {"--schedule-seed", seed});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(console_[0]);
    }
    ~Controller() { stop(); }

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (console_[1] >= 0)
            ::close(console_[1]);
        console_[1] = -1;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const { return readFile(log_); }
    const std::string& pcap() const { return pcap_; }
    const std::string& work() const { return work_; }
    const std::string& out() const { return out_; }
    // A line on the console.
    bool type(const std::string& line)
    {
        std::string l = line + "\n";
        return console_[1] >= 0 && ::write(console_[1], l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

private:
    std::string work_, log_, pcap_, out_;
    int console_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The frames of a pcap file written by the controller (fields high byte first).
std::vector<std::string> captured(const std::string& path)
{
    std::string f = readFile(path);
    std::vector<std::string> frames;
    auto get32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(f[at])) << 24) | (std::uint32_t(std::uint8_t(f[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(f[at + 2])) << 8) | std::uint8_t(f[at + 3]);
    };
    for (std::size_t at = 24; at + 16 <= f.size();) {
        std::uint32_t n = get32(at + 8);
        if (at + 16 + n > f.size())
            break;
        frames.push_back(f.substr(at + 16, n));
        at += 16 + n;
    }
    return frames;
}

bool holds(const std::vector<std::string>& frames, const std::vector<unsigned char>& frame)
{
    for (const std::string& f : frames)
        if (f == std::string(frame.begin(), frame.end()))
            return true;
    return false;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The peer's frames in the capture as tshark decodes them: "destination
// length" lines.
std::string tsharkLines(const std::string& pcap, const std::string& peer)
{
    return tsharkFields(pcap, "-e eth.dst -e frame.len", "eth.src == " + peer);
}

TEST(Segment, BroadcastReachesBothControllersAndAFrameToOneOnlyThatOne)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    const std::string segment = work.path() + "/segment";
    fs::create_directories(segment);
    Controller first(VZT5_PROGRAM, work.path() + "/vzt5", segment, "0040bc000a01");
    Controller second(VZT5E_PROGRAM, work.path() + "/vzt5e", segment, "0040bc000a02");

    const auto guard = std::chrono::steady_clock::now() + kGuard;
    // Each joins the segment once its driver has set up the address.
    ASSERT_TRUE(awaitFolderChange(
        {segment}, [&] { return fs::exists(segment + "/0040bc000a01") && fs::exists(segment + "/0040bc000a02"); },
        guard))
        << first.log() << second.log();

    TestStation peer(segment, "0040bc0000ff");
    ASSERT_TRUE(peer.ok()) << peer.error();
    std::vector<unsigned char> payload(46, 0);
    payload[0] = 0x45;
    payload[10] = 1; // tells the two frames apart
    const auto unicast = etherFrame(macOf("0040bc000a01"), peer.address(), 0x0800, payload);
    payload[10] = 2;
    const auto broadcast = etherFrame(kBroadcast, peer.address(), 0x0800, payload);
    ASSERT_EQ(peer.send(unicast), 1);
    ASSERT_EQ(peer.send(broadcast), 2);

    // The broadcast comes after the unicast on every socket: once both
    // captures hold it, each holds all it will of the two.
    ASSERT_TRUE(awaitFolderChange(
        {work.path() + "/vzt5", work.path() + "/vzt5e"},
        [&] { return holds(captured(first.pcap()), broadcast) && holds(captured(second.pcap()), broadcast); }, guard))
        << first.log() << second.log();
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
    first.stop();
    second.stop();
    // Each stopped by a signal takes its socket out of the segment's folder.
    EXPECT_FALSE(fs::exists(segment + "/0040bc000a01"));
    EXPECT_FALSE(fs::exists(segment + "/0040bc000a02"));
    EXPECT_TRUE(fs::exists(segment + "/0040bc0000ff")) << "the peer's is left";

    EXPECT_EQ(tsharkLines(first.pcap(), "00:40:bc:00:00:ff"), "00:40:bc:00:0a:01\t60\nff:ff:ff:ff:ff:ff\t60\n");
    EXPECT_EQ(tsharkLines(second.pcap(), "00:40:bc:00:00:ff"), "ff:ff:ff:ff:ff:ff\t60\n");
    EXPECT_NE(first.log().find("start_net: <---"), std::string::npos) << first.log();
}

// The AppleTalk node addresses a station probed for, as tshark decodes the
// capture: one "network.node" line per probe (the protocol address's last
// three bytes).
std::vector<std::string> probesFrom(const std::string& pcap, const std::string& station)
{
    return linesOf(
        tsharkFields(pcap, "-e aarp.dst.proto -e aarp.dst.proto_id", "aarp.opcode == 3 && eth.src == " + station));
}

// Waits until the capture holds ten probes of the station, decoding it again
// each time the folders watched change and the capture has grown; the probes
// found, as probesFrom gives them.
std::vector<std::string> awaitTenProbes(const std::vector<std::string>& folders, const std::string& pcap,
                                        const std::string& station)
{
    std::vector<std::string> probes;
    std::error_code ec;
    std::uintmax_t size = 0;
    awaitFolderChange(
        folders,
        [&] {
            std::uintmax_t now = fs::file_size(pcap, ec);
            if (now == size)
                return false;
            size = now;
            probes = probesFrom(pcap, station);
            return probes.size() >= 10;
        },
        std::chrono::steady_clock::now() + kGuard);
    return probes;
}

TEST(Segment, BothControllersTakeAppleTalkAddressesOfTheirOwn)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    const std::string segment = work.path() + "/segment";
    fs::create_directories(segment);
    const std::string firstMac = "00:40:bc:00:0b:01", secondMac = "00:40:bc:00:0b:02";

    // A controller hears another's probes only once its own receiver is up,
    // and two programs started together on a busy machine come up far apart.
    // So each probes while the other is on the segment: the first alone
    // (its ten probes in its own capture), then the second, which the first
    // hears, then the first once more, afresh, which the second hears.
    auto first = std::make_unique<Controller>(VZT5_PROGRAM, work.path() + "/vzt5", segment, "0040bc000b01");
    std::vector<std::string> firstAlone = awaitTenProbes({work.path() + "/vzt5"}, first->pcap(), firstMac);
    ASSERT_GE(firstAlone.size(), 10u) << first->log();

    Controller second(VZT5E_PROGRAM, work.path() + "/vzt5e", segment, "0040bc000b02");
    std::vector<std::string> ofSecond =
        awaitTenProbes({work.path() + "/vzt5", work.path() + "/vzt5e"}, first->pcap(), secondMac);
    ASSERT_GE(ofSecond.size(), 10u) << second.log();
    EXPECT_TRUE(first->running());
    first->stop();

    Controller again(VZT5_PROGRAM, work.path() + "/vzt5again", segment, "0040bc000b01");
    std::vector<std::string> ofFirst =
        awaitTenProbes({work.path() + "/vzt5again", work.path() + "/vzt5e"}, second.pcap(), firstMac);
    ASSERT_GE(ofFirst.size(), 10u) << again.log();
    EXPECT_TRUE(again.running());
    EXPECT_TRUE(second.running());
    again.stop();
    second.stop();
    // The address each took is the last it probed for: the second's is not
    // the one the first held, nor the first's, afresh, the second's.
    EXPECT_NE(ofSecond.back(), "\t");
    EXPECT_NE(ofSecond.back(), firstAlone.back());
    EXPECT_NE(ofFirst.back(), ofSecond.back());
    EXPECT_NE(again.log().find("Default Port: EtherTalk Phase 2 v1.0"), std::string::npos) << again.log();
}

TEST(BootCommandLine, TheScheduleSeedIsANumberAndNoneByDefault)
{
    const char* none[] = {"vzt5"};
    EXPECT_EQ(bootParseArgs(1, const_cast<char**>(none)).scheduleSeed, 0u);
    const char* seeded[] = {"vzt5", "--schedule-seed", "18446744073709551615"};
    BootOptions o = bootParseArgs(3, const_cast<char**>(seeded));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.scheduleSeed, 18446744073709551615ull);
    for (const char* bad : {"", "-1", "12x", "18446744073709551616"}) {
        const char* args[] = {"vzt5", "--schedule-seed", bad};
        EXPECT_NE(bootParseArgs(3, const_cast<char**>(args)).error, "") << bad;
    }
}

TEST(SegmentCommandLine, CableCaptureAndAddressAreRead)
{
    const char* argv[] = {"vzt5", "--segment", "/tmp/seg", "--pcap", "/tmp/a.pcap", "--mac", "0040BC0a0B0c"};
    BootOptions o = bootParseArgs(7, const_cast<char**>(argv));
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.segment, "/tmp/seg");
    EXPECT_EQ(o.pcap, "/tmp/a.pcap");
    EXPECT_EQ(o.mac, "0040BC0a0B0c");
    // Only a station address of 12 hex digits names a controller.
    for (const char* bad : {"0140bc000001", "ffffffffffff", "0040bc00000", "0040bc0000001", "0040bc00000g", ""}) {
        const char* args[] = {"vzt5", "--mac", bad};
        EXPECT_NE(bootParseArgs(3, const_cast<char**>(args)).error, "") << bad;
    }
}

// A printer on the segment (its dictionary switches keysOff turned off) and
// a controller without AppleTalk listeners of its own that sends to it
// from its console, each in a folder of its own under root.
struct PapPair {
    PapPair(const std::string& root, const std::string& printerMac, const std::string& senderMac,
            std::vector<std::string> keysOff, std::vector<std::string> printerOptions = {})
        : segment(madeSegment(root)),
          printer(VZT5_PROGRAM, root + "/printer", segment, printerMac, std::move(keysOff), std::move(printerOptions)),
          sender(VZT5_PROGRAM, root + "/sender", segment, senderMac, {"ENABLE_ATALK"})
    {
    }
    static std::string madeSegment(const std::string& root)
    {
        fs::create_directories(root + "/segment");
        return root + "/segment";
    }
    std::vector<std::string> folders() const { return {printer.work(), sender.work()}; }
    // Types a command on the sender's console: what the console printed
    // for it, up to its "value = " (what it printed so far when the guard
    // passed first).
    std::string run(const std::string& command)
    {
        std::size_t from = sender.log().size();
        EXPECT_TRUE(sender.type(command));
        std::string answer;
        awaitFolderChange(
            folders(),
            [&] {
                std::string log = sender.log();
                std::size_t end = log.find("value = ", from);
                answer = log.substr(std::min(from, log.size()), end == std::string::npos ? end : end - from);
                return end != std::string::npos;
            },
            guard);
        return answer;
    }
    // Both are online (false when the guard passed first).
    bool online()
    {
        const auto isOnline = [](const Controller& c) {
            return c.log().find("the controller is online") != std::string::npos;
        };
        return awaitFolderChange(folders(), [&] { return isOnline(printer) && isOnline(sender); }, guard);
    }

    std::string segment;
    Controller printer;
    Controller sender;
    std::chrono::steady_clock::time_point guard = std::chrono::steady_clock::now() + kGuard;
};

} // namespace

// One controller prints a page on the other over AppleTalk, from its console:
// the printer found by name, its status, the file sent and the answers read
// back.
TEST(Segment, AControllerPrintsOnAnotherOverPap)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    // The direct queue only: its names are probed for before the printer
    // goes online.
    PapPair pair(work.path(), "0040bc000b01", "0040bc000b02", {"ENABLEQUEUES", "ENABLEHOLD"});
    Controller& printer = pair.printer;
    Controller& sender = pair.sender;
    const auto guard = pair.guard;
    const std::vector<std::string> folders = pair.folders();
    ASSERT_TRUE(pair.online()) << printer.log() << sender.log();

    // Each command answers on the console ("value = ..."): 0 for the
    // status, then for the print once the printer's answers have ended.
    const auto count = [&](const std::string& log, const std::string& text) {
        int n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    const auto answered = [&](int n) {
        return awaitFolderChange(folders, [&] { return count(sender.log(), "value = ") >= n; }, guard);
    };
    const auto zeros = [&] { return count(sender.log(), "value = 0 = 0x0"); };
    ASSERT_TRUE(sender.type("papStatus \"ZTE_Direct\""));
    ASSERT_TRUE(answered(1)) << sender.log() << printer.log();
    ASSERT_EQ(zeros(), 1) << sender.log() << printer.log();
    EXPECT_NE(sender.log().find("status: idle"), std::string::npos) << sender.log();

    ASSERT_TRUE(sender.type("papPrint \"ZTE_Direct:=@*\" \"/scsi0/pspages/testpage.ps\""));
    ASSERT_TRUE(answered(2)) << sender.log() << printer.log();
    ASSERT_EQ(zeros(), 2) << sender.log() << printer.log();
    fs::create_directories(printer.out());
    const auto pages = [&] {
        std::error_code ec;
        return !fs::is_empty(printer.out(), ec);
    };
    EXPECT_TRUE(awaitFolderChange({printer.out()}, pages, guard)) << printer.log();
    // The printer has finished the first job before the status is asked
    // for as a second one.
    ASSERT_TRUE(awaitFolderChange(
        folders, [&] { return count(printer.log(), "JOBIS: Job number 1 is done printing") == 1; }, guard))
        << printer.log();

    // A status request as a job: the status text comes back, then the end
    // of file.
    std::ofstream(sender.work() + "/disk/status.ps") << "%!ORV-PAPSTATUS\n";
    const auto statusLines = [&] {
        std::string log = sender.log();
        int n = 0;
        for (auto at = log.find("status: "); at != std::string::npos; at = log.find("status: ", at + 1))
            ++n;
        return n;
    };
    int before = statusLines();
    ASSERT_TRUE(sender.type("papPrint \"ZTE_Direct\" \"/scsi0/status.ps\""));
    ASSERT_TRUE(answered(3)) << sender.log() << printer.log();
    EXPECT_EQ(zeros(), 3) << sender.log() << printer.log();
    EXPECT_GT(statusLines(), before) << sender.log();

    // The workstation's capture as tshark decodes it: the status asked,
    // then each print's open, its data both ways and its close, all PAP
    // under the connection's id (an id of 1 to 8 would read as a session
    // protocol's).
    EXPECT_EQ(tsharkFields(sender.pcap(), "-e frame.number", "asp || afp"), "");
    std::map<std::string, std::set<std::string>> functions; // by connection id
    for (const std::string& line : linesOf(tsharkFields(sender.pcap(), "-e prap.connid -e prap.function", "prap"))) {
        auto tab = line.find('\t');
        if (tab != std::string::npos)
            functions[line.substr(0, tab)].insert(line.substr(tab + 1));
    }
    EXPECT_EQ(functions["0"], (std::set<std::string>{"8", "9"})) << "SendStatus, Status";
    for (const char* id : {"9", "10"})
        for (const char* f : {"1", "2", "3", "4", "6", "7"})
            EXPECT_TRUE(functions[id].count(f)) << "connection " << id << " function " << f;
    EXPECT_TRUE(printer.running());
    EXPECT_TRUE(sender.running());
}

} // namespace segmentTest

namespace segmentTest {
namespace {

// A query job of 20 sections whose keywords nobody knows, about 6.6 KB, as a
// driver sends it: each section is answered with its default, ANS0 to ANS19.
std::string twentySectionQuery()
{
    std::string job = "%!PS-Adobe-3.0 Query\n";
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        job += "%%?BeginQuery: UnknownKeyword" + n + "\n" + std::string(250, '%') + "\n%%?EndQuery: ANS" + n + "\n";
    }
    return job + "%%EOF\n";
}

} // namespace

// A workstation sends query jobs and requests to the query server over PAP
// in blocks of its own cutting: every section of a query job is answered
// whatever the size of its first block, and a request too long for the
// query server is refused as on the framed connection.
TEST(Segment, QueriesOverPapAreAnsweredHoweverTheirBlocksAreCut)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    PapPair pair(work.path(), "0040bc000c01", "0040bc000c02", {"ENABLEHOLD"});
    Controller& printer = pair.printer;
    Controller& sender = pair.sender;
    ASSERT_TRUE(pair.online()) << printer.log() << sender.log();

    const std::string header = "%!ORV-SERVICES" + std::string(4, ' ') + "RQMM" + std::string(28, ' ');
    std::ofstream(sender.work() + "/disk/query.ps", std::ios::binary) << twentySectionQuery();
    std::ofstream(sender.work() + "/disk/long.rqm", std::ios::binary)
        << header << "QMGetNumFromName " << std::string(5000, 'x');
    std::ofstream(sender.work() + "/disk/two.rqm", std::ios::binary) << header << "QMMaxJobNumQMGetQueueList";

    for (int first : {100, 500, 4096, 5}) {
        SCOPED_TRACE("first block " + std::to_string(first));
        std::string answer = pair.run("papPrint \"ZTE_Print\" \"/scsi0/query.ps\" " + std::to_string(first));
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(answer.find("ANS" + std::to_string(i) + "\r"), std::string::npos) << i << answer;
    }
    // A request is a block as the workstation wrote it: a longer one is
    // two requests, each answered, and the answers end.
    std::string answer = pair.run("papPrint \"ZTE_Direct\" \"/scsi0/long.rqm\"");
    EXPECT_EQ(answer, "-1\n-1\n") << "an answer for each block";
    std::string served = printer.log();
    EXPECT_EQ(served.find("MORVOQUERY: a request longer than 4096 bytes is refused"), std::string::npos) << served;
    EXPECT_NE(served.find("MORVOQUERY: Query QMGetNumFromName"), std::string::npos) << served;
    EXPECT_NE(served.find("MORVOQUERY: Unknown query given"), std::string::npos) << served;
    // Two requests in two blocks: two answers.
    answer = pair.run("papPrint \"ZTE_Direct\" \"/scsi0/two.rqm\" 61");
    EXPECT_NE(answer.find("9999"), std::string::npos) << answer;
    EXPECT_NE(answer.find("ZTE_Print"), std::string::npos) << answer;
    EXPECT_TRUE(printer.running());
    EXPECT_TRUE(sender.running());
}

} // namespace segmentTest

namespace segmentTest {
namespace {

// Writes to path the job the library scripts' shell commands print (the
// resource jobs, the page drawn with them): true when they ran.
bool writeLibraryJob(const std::string& commands, const std::string& path)
{
    int status = -1;
    const std::string script = VZT_SOURCE_DIR "/tests/host/system/libraryJobs.sh";
    std::string said =
        runCommand("{ bash -c '. \"$0\" && " + commands + "' " + script + " > '" + path + "'; }", &status);
    return status == 0 && said.empty();
}

// The page images in a controller's output folder.
std::set<std::string> pagesIn(const std::string& out)
{
    std::set<std::string> pages;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out, ec))
        if (entry.path().extension() == ".pam")
            pages.insert(entry.path().string());
    return pages;
}

// Some pixel of the page image carries ink.
bool hasInk(const std::string& page)
{
    std::string bytes = readFile(page);
    std::size_t end = bytes.find("ENDHDR\n");
    return end != std::string::npos && std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(end + 7), bytes.end(),
                                                   [](char c) { return c != 0; });
}

} // namespace

// A workstation stores a Type 3 font and a ProcSet in the printer's resource
// library with resource jobs over PAP to its print queue; a later job over
// PAP that only names them prints the page of the same drawing from a job
// carrying them itself.
TEST(Segment, ResourcesStoredOverPapReachALaterJobThatNamesThem)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    PapPair pair(work.path(), "0040bc000d01", "0040bc000d02", {"ENABLEHOLD"});
    Controller& printer = pair.printer;
    const std::string disk = pair.sender.work() + "/disk/";
    ASSERT_TRUE(writeLibraryJob("inlineJob", disk + "inline.ps"));
    ASSERT_TRUE(writeLibraryJob("fontJob PapT3F", disk + "font.ps"));
    ASSERT_TRUE(writeLibraryJob("procSetJob PapProcF", disk + "procset.ps"));
    ASSERT_TRUE(writeLibraryJob("namingJob PapT3F PapProcF", disk + "names.ps"));
    ASSERT_TRUE(pair.online()) << printer.log() << pair.sender.log();
    fs::create_directories(printer.out());
    std::vector<std::string> folders = pair.folders();
    folders.push_back(printer.out());

    // The page of the next job the printer prints, or "" when it ends in an
    // error or the guard passes first.
    std::set<std::string> printed;
    const auto nextPage = [&](const std::string& job) {
        std::string page;
        pair.run("papPrint \"ZTE_Print\" \"/scsi0/" + job + "\"");
        awaitFolderChange(
            folders,
            [&] {
                for (const std::string& p : pagesIn(printer.out()))
                    if (!printed.count(p))
                        page = p;
                return !page.empty() || printer.log().find("OffendingCommand") != std::string::npos;
            },
            pair.guard);
        printed = pagesIn(printer.out());
        return printer.log().find("OffendingCommand") == std::string::npos ? page : std::string();
    };

    const std::string reference = nextPage("inline.ps");
    ASSERT_NE(reference, "") << printer.log();
    EXPECT_TRUE(hasInk(reference));

    pair.run("papPrint \"ZTE_Print\" \"/scsi0/font.ps\"");
    pair.run("papPrint \"ZTE_Print\" \"/scsi0/procset.ps\"");
    // The library's index names both once they are stored.
    const std::string library = printer.work() + "/disk/spool/pslib";
    const auto indexed = [&] {
        std::string map = readFile(library + "/pslib.map");
        return map.find(" font PapT3F") != std::string::npos && map.find(" procset PapProcF 1 0") != std::string::npos;
    };
    ASSERT_TRUE(awaitFolderChange(folders, [&] { return fs::exists(library); }, pair.guard)) << printer.log();
    folders.push_back(library);
    ASSERT_TRUE(awaitFolderChange(folders, indexed, pair.guard)) << readFile(library + "/pslib.map") << printer.log();

    const std::string named = nextPage("names.ps");
    ASSERT_NE(named, "") << printer.log();
    EXPECT_TRUE(readFile(named) == readFile(reference))
        << "the job naming the stored resources printed another page than the job carrying them\n"
        << printer.log();
    EXPECT_EQ(printer.log().find("not found, using Courier"), std::string::npos) << printer.log();
    EXPECT_TRUE(printer.running());
    EXPECT_TRUE(pair.sender.running());
}

namespace {

// A framed connection to a queue of a controller listening at address and
// port: its socket (-1 when it could not be made), the queue named.
int framedOpen(const std::string& address, int port, const std::string& queue)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(std::uint16_t(port));
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::string line = "%" + queue + "\n";
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) ? fd : -1;
}

// One segment of a framed job (the last of the document when last).
bool framedSend(int fd, const std::string& data, bool last)
{
    std::string segment(8, '\0');
    for (int i = 0; i < 4; ++i) {
        segment[std::size_t(i)] = char(data.size() >> (24 - 8 * i));
        segment[std::size_t(4 + i)] = char(i == 3 && last ? 1 : 0);
    }
    segment += data;
    return ::send(fd, segment.data(), segment.size(), MSG_NOSIGNAL) == ssize_t(segment.size());
}

// What the controller sent on the connection until it ended it (or the
// guard passed): true when it ended it.
bool framedEnd(int fd, std::chrono::steady_clock::time_point guard, std::string* answers)
{
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::min<long long>(left.count(), 1000))) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return n == 0;
        answers->append(buffer, std::size_t(n));
    }
}

// A loopback address of the test's own, so that no other controller holds
// the port there.
std::string ownLoopbackAddress()
{
    std::random_device r;
    return "127." + std::to_string(r() % 200 + 20) + "." + std::to_string(r() % 250 + 1) + "." +
           std::to_string(r() % 250 + 2);
}

} // namespace

// A workstation's request to the query server over PAP is the block it
// writes: a request filling its block whole is answered at once, and the
// block after it (a service header, QMGetDiskSpace, the end of file) is
// another request, after which the end of file comes back.  A PAP
// conversation with the query server holds no direct job: a framed job to
// the direct queue sent meanwhile prints, and a query while a framed job
// holds the direct queue (its data still to come) is answered beside it.
TEST(Segment, AWholeBlockIsARequestOverPapAndTheQueryServerHoldsNoDirectJob)
{
    TempSegment work;
    ASSERT_FALSE(work.path().empty());
    const std::string address = ownLoopbackAddress();
    const int lpdPort = 515 + 20000;
    PapPair pair(work.path(), "0040bc000e01", "0040bc000e02", {"ENABLEHOLD"},
                 {"--listen", address, "--port-offset", "20000"});
    Controller& printer = pair.printer;
    ASSERT_TRUE(pair.online()) << printer.log() << pair.sender.log();
    fs::create_directories(printer.out());
    std::vector<std::string> folders = pair.folders();
    folders.push_back(printer.out());

    // A job that waits for its data waits an hour: a PAP connection or a
    // framed job left waiting would outlast the test's guard.
    int fd = framedOpen(address, lpdPort, "direct");
    ASSERT_GE(fd, 0) << printer.log();
    ASSERT_TRUE(framedSend(fd, "%!PS\n<< /WaitTimeout 3600 >> setsystemparams\n", true));
    std::string answers;
    ASSERT_TRUE(framedEnd(fd, pair.guard, &answers)) << printer.log();
    ::close(fd);

    const std::string header = "%!ORV-SERVICES" + std::string(4, ' ') + "RQMM" + std::string(28, ' ');
    std::string whole = header + "QMGetQueueList";
    whole.resize(4096, ' ');
    std::ofstream(pair.sender.work() + "/disk/whole.rqm", std::ios::binary) << whole << header << "QMGetDiskSpace";
    std::ofstream(pair.sender.work() + "/disk/space.rqm", std::ios::binary) << header << "QMGetDiskSpace";
    const std::string page = "%!PS\n0 0 0 1 setcmykcolor 72 72 moveto 100 0 rlineto 0 100 rlineto closepath fill\n";
    const auto pagesPrinted = [&](std::size_t n) {
        return awaitFolderChange(folders, [&] { return pagesIn(printer.out()).size() >= n; }, pair.guard);
    };

    // The whole block and the end of file, a framed page sent meanwhile.
    const std::size_t from = pair.sender.log().size();
    ASSERT_TRUE(pair.sender.type("papPrint \"ZTE_Direct\" \"/scsi0/whole.rqm\" 4096"));
    fd = framedOpen(address, lpdPort, "direct");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(framedSend(fd, page + "showpage\n", true));
    std::string answer;
    ASSERT_TRUE(awaitFolderChange(
        folders,
        [&] {
            std::string log = pair.sender.log();
            std::size_t end = log.find("value = ", from);
            answer = log.substr(std::min(from, log.size()), end == std::string::npos ? end : end + 12 - from);
            return end != std::string::npos;
        },
        pair.guard))
        << "no end of file came back\n"
        << answer << printer.log();
    EXPECT_NE(answer.find("0\n0\tZTE_Direct\tdirect\t"), std::string::npos) << "the queue list\n" << answer;
    EXPECT_NE(answer.find("*\n-1\n"), std::string::npos) << "the second request's answer\n" << answer;
    EXPECT_NE(answer.find("value = 0 "), std::string::npos) << answer;
    EXPECT_TRUE(pagesPrinted(1)) << "the framed job waited\n" << printer.log();
    ASSERT_TRUE(framedEnd(fd, pair.guard, &answers));
    ::close(fd);

    // A framed job takes the direct queue and goes on sending (comments,
    // at the pace of a client that is slow but keeps its connection); a
    // query over PAP is answered meanwhile.
    fd = framedOpen(address, lpdPort, "direct");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(framedSend(fd, page + "(the first part) print flush\n", false));
    ASSERT_TRUE(awaitFolderChange(
        folders, [&] { return printer.log().find("RODAOutput:the first part") != std::string::npos; }, pair.guard))
        << printer.log();
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
        const std::string comment = "%" + std::string(1998, '.') + "\n";
        // A comment every fifth of a second: far within the idle time on a
        // busy machine, so the connection stays a live one until the answer.
        while (!answered && std::chrono::steady_clock::now() < pair.guard && framedSend(fd, comment, false))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    const std::size_t before = pair.sender.log().size();
    answer = pair.run("papPrint \"ZTE_Direct\" \"/scsi0/space.rqm\"");
    answered = true;
    trickle.join();
    EXPECT_NE(pair.sender.log().find("value = 0 ", before), std::string::npos) << "the query waited for the framed job\n"
                                                                            << answer << printer.log();
    EXPECT_EQ(answer.rfind("0\n", 0), 0u) << "the disk space\n" << answer;
    ASSERT_TRUE(framedSend(fd, "showpage\n", true));
    EXPECT_TRUE(pagesPrinted(2)) << printer.log();
    EXPECT_TRUE(framedEnd(fd, pair.guard, &answers));
    ::close(fd);
    EXPECT_TRUE(printer.running());
    EXPECT_TRUE(pair.sender.running());
}

} // namespace segmentTest
