#include "platform/copier.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/wholeFile.h"

namespace sim {
namespace {

constexpr std::uint32_t kDmaSource = kVidDmaSource;
constexpr std::uint32_t kDmaCount = kVidDmaCount;
constexpr std::uint32_t kDmaStatus = kVidDmaStatus;
constexpr std::uint32_t kDmaControl = kVidDmaControl;
constexpr std::uint32_t kDmaEnable = kVidDmaEnable;
constexpr std::uint32_t kDma8Bit = kVidDma8Bit;
constexpr std::uint32_t kBusBase = 0x10000000u;
constexpr std::uint32_t kBusWindow = 0x04000000u;
constexpr int kBusWindows = 8;
constexpr int kHeaderBytes = 16;

// ---- The copier's reader of the compressed page stream ----------------------

struct NibbleReader {
    const std::uint8_t* p;
    std::size_t n;       // bytes
    std::size_t pos = 0; // nibbles
    bool ok = true;

    unsigned get()
    {
        if (pos / 2 >= n) {
            ok = false;
            return 0;
        }
        std::uint8_t b = p[pos / 2];
        unsigned v = (pos & 1) ? (b & 0xF) : (b >> 4);
        ++pos;
        return v;
    }
    std::uint32_t get(int nibbles)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < nibbles; ++i)
            v = (v << 4) | get();
        return v;
    }
};

// Expands one separation: width x height pixels of `bytesPerPixel` bytes
// (4 or 1), keeping byte `index` of each pixel.  True when the page's end
// was reached; the plane holds the lines read so far.
bool expandSeparation(const std::uint8_t* data, std::size_t n, int width, int height, int bytesPerPixel,
                      int index, std::vector<std::uint8_t>& plane)
{
    plane.assign(std::size_t(width) * std::size_t(height), 0);
    std::vector<std::uint32_t> line(std::size_t(width), 0); // the line above, overwritten in place
    NibbleReader r{data, n};
    const int colourNibbles = bytesPerPixel == 4 ? 8 : 2;
    auto byteOf = [&](std::uint32_t px) -> std::uint8_t {
        return bytesPerPixel == 4 ? std::uint8_t(px >> (8 * (3 - index))) : std::uint8_t(px);
    };
    for (int y = 0;; ++y) {
        if (r.pos & 1)
            r.get(); // lines begin on a byte
        int x = 0;
        std::uint32_t colour = 0;
        bool copy = false;
        auto put = [&](int count) {
            for (int i = 0; i < count; ++i, ++x) {
                if (x < 0 || x >= width)
                    continue;
                if (!copy)
                    line[std::size_t(x)] = colour;
            }
        };
        auto above = [&](int at) { return at >= 0 && at < width ? line[std::size_t(at)] : 0u; };
        bool endOfPage = false, endOfLine = false;
        while (!endOfLine && !endOfPage) {
            unsigned c = r.get();
            if (!r.ok)
                return false;
            if (c <= 7) {
                put(int(c) + 1);
            } else if (c == 0x8) {
                x += int(r.get(2));
            } else if (c == 0x9) {
            } else if (c == 0xA) {
                put(int(r.get()) + 9);
            } else if (c == 0xB) {
                copy = true;
                ++x;
            } else if (c == 0xC || c == 0xD) {
                int k = int(r.get()) + 2;
                colour = above(c == 0xC ? x : x + k - 1);
                copy = false;
                put(k);
            } else if (c == 0xE) {
                colour = r.get(colourNibbles);
                copy = false;
                put(1);
            } else {
                unsigned d = r.get();
                if (d <= 7) {
                    x = int(((d & 7) << 12) | r.get(3)) & 0x7FFF;
                } else if (d == 0x8) {
                    endOfLine = true;
                } else if (d == 0x9) {
                    endOfPage = true;
                } else if (d == 0xA) {
                    put(int(r.get(2)) + 9);
                } else if (d == 0xB) {
                    put(int(r.get(4)) + 9);
                } else if (d == 0xF) {
                } else {
                    endOfLine = true; // reserved: the line ends here
                }
            }
            if (!r.ok)
                return false;
        }
        if (endOfPage)
            return true;
        for (int i = x; i < width; ++i)
            if (i >= 0)
                line[std::size_t(i)] = 0;
        if (y < height)
            for (int i = 0; i < width; ++i)
                plane[std::size_t(y) * std::size_t(width) + std::size_t(i)] = byteOf(line[std::size_t(i)]);
    }
}

// ---- The state of the board and the copier ----------------------------------

struct Sheet {
    int width = 0, height = 0;
    std::vector<std::uint8_t> cmyk; // width x height x 4
    int separations = 0;
};

struct CopierState {
    bool installed = false;

    // bus windows over host memory
    const std::uint8_t* busHost[kBusWindows] = {};
    std::uint32_t busLength[kBusWindows] = {};

    // board: mailbox
    int toggles = 0;       // the controller's two toggles as set
    int seenWrite = 0;     // the controller's write toggle as last taken
    int takeBit = 0;       // state bit 2
    int writeBit = 0;      // state bit 3
    std::uint8_t dataIn = 0, dataOut = 0;
    bool presenting = false;
    bool mcInReset = false;
    // board: video command registers and status
    int cmdSelect = 0;
    std::uint8_t vregs[16] = {};
    std::uint8_t status = 0; // register 0: 0x80 separation done, 0x40 mailbox, 0x3F as written
    // board: FPGA
    std::string fpgaBits;
    int takeLimit = -1;
    bool fpgaConfiguring = false;
    bool decompEnabled = false, decompReset = false;
    // board: DMA
    std::uint32_t dmaSource = 0, dmaCountReg = 0, dmaStatus = 0, dmaControl = 0;
    bool lineRaised = false;
    // the separation being received
    bool sepActive = false;
    std::uint64_t sepGen = 0; // moves on when a separation ends, stops or begins
    std::vector<std::uint8_t> sepData;
    std::vector<std::vector<std::uint8_t>> sepLines; // an uncompressed separation, line by line
    bool expandAsked = false; // the electronics have the stream to try
    int imaging = 0;          // pieces of the electronics' work not yet done
    int sheetParts = 0;       // separations of the sheet being imaged

    // machine controller
    std::deque<std::uint8_t> replies;
    std::vector<std::uint8_t> received;
    std::deque<std::uint8_t> injected;
    std::vector<std::uint8_t> msg; // bytes of the message being parsed
    int pendingPage = 0;           // 0xF1 / 0xF4 selected for the next command
    int pendingArg = 0;            // command waiting for its argument byte
    std::uint8_t f1[256] = {}, f4[256] = {};
    std::uint8_t mem[256] = {};
    bool loaded[4] = {false, true, true, true};
    int sizeCode[4] = {0, 4, 4, 4};
    bool cassette2 = true;
    int jam = 0, toner = 0, call = 0;
    bool warming = false, silent = false, asleep = false, sleepWanted = false, slow = false;
    bool holdReplies = false; // takes bytes, answers once released
    std::uint8_t powerReply = 0x00;
    int colourMode = 0;
    std::uint32_t counter = 0;
    bool runActive = false;
    int stops = 0;
    long separations = 0;
    std::vector<int> path; // sheets after imaging: 0 pre-register, 1 delivery
    int unwatchedPolls = 0; // status polls since the paper path was last read

    // output
    std::string outDir = "build/out";
    // The names of this run's pages begin with runTag, chosen at the first.
    bool runTagChosen = false;
    std::string runTag;
    int job = 0, page = 0;
    std::map<std::pair<int, int>, int> copies;
};

struct Copier : CopierState {
    std::recursive_mutex m;
    std::uint64_t resets = 0; // work asked for before a reset comes to nothing
};

Copier& C()
{
    static auto* c = new Copier;
    return *c;
}

int ones(unsigned v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

// A reply byte: the data bits (6..1) with the odd-parity bit 0.
std::uint8_t reply(std::uint8_t dataBits)
{
    dataBits &= 0x7E;
    return std::uint8_t(dataBits | ((ones(dataBits) & 1) ? 0 : 1));
}

void updateRegisters(Copier& c)
{
    c.f4[0x1C] = std::uint8_t((c.counter & 0x3F) << 1);
    c.f4[0x1A] = std::uint8_t(((c.counter >> 6) & 0x3F) << 1);
    c.f4[0x19] = std::uint8_t(((c.counter >> 12) & 0x3F) << 1);
    c.f4[0x16] = std::uint8_t(((c.counter >> 18) & 0x3F) << 1);
    c.f1[0x07] = std::uint8_t(c.jam);
    c.f1[0x10] = std::uint8_t(c.toner);
    c.f1[0x15] = std::uint8_t(c.call);
    c.f4[0x01] = c.warming ? 0x08 : 0;
}

std::uint8_t basicStatus(Copier& c)
{
    std::uint8_t s = 0;
    if (c.asleep)
        return 0x04;
    if (c.jam || c.call)
        s |= 0x02;
    if (c.warming)
        s |= 0x08;
    if (c.runActive || !c.path.empty() || c.sheetParts || c.imaging)
        s |= 0x20;
    if (!(s & 0x0A))
        s |= 0x40;
    return s;
}

std::uint8_t plainReply(Copier& c, int code)
{
    switch (code) {
    case 0x01: return basicStatus(c);
    case 0x02: return std::uint8_t((c.call ? 0x40 : 0) | (c.jam ? 0x08 : 0));
    case 0x1F: return std::uint8_t((c.toner ? 0x08 : 0) | (c.slow ? 0x40 : 0));
    case 0x25: return c.cassette2 ? 0x20 : 0;
    case 0x2A:
        return std::uint8_t((c.loaded[1] ? 0x40 : 0) | (c.loaded[2] && c.cassette2 ? 0x20 : 0) |
                            (c.loaded[3] ? 0x04 : 0));
    case 0x0B: return std::uint8_t(c.sizeCode[1] << 1);
    case 0x0D: return std::uint8_t(c.sizeCode[2] << 1);
    case 0x13: return std::uint8_t(c.sizeCode[3] << 1);
    case 0x3E: return 0x7E; // identity 0x3F
    case 0xF4: return c.warming ? 0x08 : 0;
    default: return 0;
    }
}

// The sheets in the paper path move on one place: from the pre-register
// position into the delivery, and from the delivery out of the machine.
void sheetsMoveOn(Copier& c)
{
    std::vector<int> next;
    for (int s : c.path)
        if (s == 0)
            next.push_back(1);
    c.path = next;
}

// Reads register `reg` of page F4 with its side effects (the sheet flags
// move on at each read of 0x0D).
std::uint8_t readF4(Copier& c, int reg)
{
    if (reg != 0x0D)
        return c.f4[reg];
    std::uint8_t v = c.sheetParts ? 0x20 : 0;
    for (int s : c.path)
        v |= s == 0 ? 0x20 : 0x02;
    sheetsMoveOn(c);
    c.unwatchedPolls = 0;
    return v;
}

// The paper path goes on without the board watching it: a run that ended
// while its last sheet was still on its way (the board stops watching at
// the first delivery once its video is done) leaves the machine printing
// until that sheet is out.  The machine's time is counted here in the
// board's status polls: past a few of them with no look at the paper path,
// its sheets move on as they would had it been read.
constexpr int kPollsASheetMovesUnwatched = 3;

void statusPolled(Copier& c)
{
    if (++c.unwatchedPolls < kPollsASheetMovesUnwatched)
        return;
    c.unwatchedPolls = 0;
    sheetsMoveOn(c);
}

void send(Copier& c, std::uint8_t byte)
{
    if (!c.injected.empty()) {
        byte = c.injected.front();
        c.injected.pop_front();
    }
    c.replies.push_back(byte);
}

// One command byte after 0xF3.
void command(Copier& c, std::uint8_t byte)
{
    if (!(ones(byte) & 1)) {
        send(c, 0xC1); // parity error: rejected, send again
        return;
    }
    if (c.pendingPage) {
        int page = c.pendingPage;
        c.pendingPage = 0;
        send(c, reply(page == 0xF1 ? c.f1[byte] : readF4(c, byte)));
        return;
    }
    if (c.pendingArg) {
        int cmd = c.pendingArg;
        c.pendingArg = 0;
        switch (cmd) {
        case 0x80: c.sleepWanted = byte == 0x02; break;
        case 0x8A: c.colourMode = byte == 0x1F ? 0x1E : 0x02; break;
        case 0xAD: c.slow = byte == 0x02; break;
        case 0x4F: if (byte == 0x9D) c.pendingArg = 0x9D; break;
        default: break;
        }
        send(c, reply(0));
        return;
    }
    switch (byte) {
    case 0xF1:
    case 0xF4:
        c.pendingPage = byte;
        send(c, reply(plainReply(c, byte)));
        return;
    case 0x80: case 0x8A: case 0xAD: case 0x4F: case 0x8F:
        c.pendingArg = byte;
        send(c, reply(0));
        return;
    case 0x46: c.asleep = false; break;
    case 0x45: c.asleep = c.sleepWanted; break;
    case 0x01: statusPolled(c); break;
    default: break;
    }
    send(c, reply(plainReply(c, byte)));
}

// A byte taken from the mailbox: messages are 0xF3 code, 0xFA, 0xF5,
// 0xF4 0x00, 0x00 addr value, 0x01 addr.
void mcByte(Copier& c, std::uint8_t byte)
{
    c.received.push_back(byte);
    c.msg.push_back(byte);
    std::uint8_t first = c.msg[0];
    std::size_t n = c.msg.size();
    switch (first) {
    case 0xF3:
        if (n < 2)
            return;
        command(c, c.msg[1]);
        break;
    case 0xFA: send(c, c.powerReply); break;
    case 0xF5:
        ++c.stops;
        c.runActive = false;
        break;
    case 0xF4:
        if (n < 2)
            return;
        if (c.msg[1] == 0x00 && !(basicStatus(c) & 0x0E))
            c.runActive = true;
        break;
    case 0x00:
        if (n < 3)
            return;
        c.mem[c.msg[1]] = c.msg[2];
        send(c, reply(0));
        break;
    case 0x01:
        if (n < 2)
            return;
        send(c, c.mem[c.msg[1]]);
        break;
    default: break; // not a message: dropped
    }
    c.msg.clear();
}

// Presents the next reply byte when the controller has taken the last one.
void present(Copier& c)
{
    if (c.presenting || c.replies.empty() || c.mcInReset || c.silent || c.holdReplies)
        return;
    c.dataOut = c.replies.front();
    c.replies.pop_front();
    c.writeBit ^= 1;
    c.presenting = true;
    c.status |= 0x40;
}

bool lineWanted(Copier& c) { return (c.status & 0xC0) || (c.dmaStatus & 1); }

// ---- Sheets ----------------------------------------------------------------

void writePng(const std::string& path, const Sheet& s)
{
    WholeFile out(path);
    std::FILE* f = out.file();
    if (!f)
        return;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(s.width), png_uint_32(s.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Lines unfiltered: trying every filter on each line costs a preview
    // twice the time, for a file that stays a small part of the page's PAM.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    std::vector<png_byte> row(std::size_t(s.width) * 3);
    const std::uint8_t* p = s.cmyk.data();
    for (int y = 0; y < s.height; ++y) {
        png_byte* q = row.data();
        for (int x = 0; x < s.width; ++x, p += 4, q += 3)
            for (int k = 0; k < 3; ++k) {
                int ink = p[k] + p[3];
                q[k] = png_byte(ink >= 255 ? 0 : 255 - ink);
            }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    out.commit();
}

// ---- The page writer ----------------------------------------------------------
//
// The copier prints a sheet while the board goes on with the next: the
// files of a finished sheet are written by a host thread of their own, not
// by the task whose transfer finished it, which would hold the simulated
// processor for as long as the files take (seconds for a large page).  At
// most one sheet waits behind the one being written; a third waits for it.

struct PageWriter {
    std::mutex m;
    std::condition_variable changed;
    struct Pending {
        std::string dir, base;
        int job = 0, page = 0;
        Sheet sheet;
    };
    std::deque<Pending> queue;
    bool writing = false;
    bool held = false; // tests: finished sheets wait
    std::vector<std::string> written; // .pam paths, in order
    // The memory of the last sheet written, which the next sheet takes:
    // a sheet's worth of memory fresh from the system, faulted in page by
    // page, costs more than imaging the sheet.
    std::vector<std::uint8_t> spare;
    // Sheets finished (counted before the board hears of it) and sheets
    // whose files are written or lost, since the program started.
    std::uint64_t sheetsFinished = 0, sheetsWritten = 0;
    // Each page's sheets finished, and those whose page file (.pam) is out,
    // counted as its file gets its name: the two move under the lock.
    std::map<std::pair<int, int>, CopierSheets> sheetsOf;
};

// A record of the copier's own with a host thread serving it, started at
// the first use.  Never destroyed: its thread may still wait on it while
// the program ends.
template <typename T, void (*Main)(T&)>
T& served()
{
    static auto* r = [] {
        auto* made = new T;
        std::thread(Main, std::ref(*made)).detach();
        return made;
    }();
    return *r;
}

void writerMain(PageWriter& w);
PageWriter& W() { return served<PageWriter, writerMain>(); }

// A sheet's PAM goes to the host in pieces: one write of a whole sheet
// (125 MB for Letter) takes the host several times as long.
constexpr std::size_t kPamPiece = 1 << 20;

// Writes a sheet's files; true when its PAM stands whole under its name.
// A page that cannot be written (a full disk, a folder that cannot be made)
// is said on the console: it is lost, and whoever waits for it must know.
bool writeSheet(PageWriter& w, const PageWriter::Pending& p)
{
    std::error_code ec;
    std::filesystem::create_directories(p.dir, ec);
    // Each file appears under its name only once it is whole.
    bool ok = false;
    int error = 0;
    {
        WholeFile pam(p.base + ".pam");
        if (pam.file()) {
            writeCmykPamHeader(pam.file(), p.sheet.width, p.sheet.height);
            for (std::size_t at = 0, n = p.sheet.cmyk.size(); at < n; at += kPamPiece)
                std::fwrite(p.sheet.cmyk.data() + at, 1, std::min(kPamPiece, n - at), pam.file());
            errno = 0;
            ok = pam.finish();
        }
        if (!ok)
            error = errno;
        // The page is out as its file gets its name (or lost): whoever
        // counts the sheets still to come sees the one with the other.
        std::lock_guard<std::mutex> lk(w.m);
        if (ok) {
            errno = 0;
            ok = pam.publish();
            if (!ok)
                error = errno;
        }
        ++w.sheetsOf[{p.job, p.page}].out;
    }
    if (!ok)
        std::fprintf(stderr, "copier: cannot write the page %s.pam: %s\n", p.base.c_str(),
                     error ? std::strerror(error) : "write failed");
    writePng(p.base + ".png", p.sheet);
    return ok;
}

void writerMain(PageWriter& w)
{
    std::unique_lock<std::mutex> lk(w.m);
    for (;;) {
        w.changed.wait(lk, [&] { return !w.queue.empty() && !w.held; });
        PageWriter::Pending p = std::move(w.queue.front());
        w.queue.pop_front();
        w.writing = true;
        lk.unlock();
        bool ok = writeSheet(w, p);
        std::vector<std::uint8_t> memory = std::move(p.sheet.cmyk);
        p.sheet = Sheet{};
        lk.lock();
        if (w.spare.capacity() == 0)
            w.spare.swap(memory);
        if (ok)
            w.written.push_back(p.base + ".pam");
        ++w.sheetsWritten;
        w.writing = false;
        w.changed.notify_all();
        if (memory.capacity() != 0) {
            // Not kept: it goes without the lock held.
            lk.unlock();
            memory = std::vector<std::uint8_t>{};
            lk.lock();
        }
    }
}

// The memory the next sheet is imaged into: a written sheet's when there
// is one.
std::vector<std::uint8_t> writerSpare()
{
    PageWriter& w = W();
    std::vector<std::uint8_t> memory;
    std::lock_guard<std::mutex> lk(w.m);
    memory.swap(w.spare);
    return memory;
}

void writerTake(const std::string& dir, const std::string& base, int job, int page, Sheet&& sheet)
{
    PageWriter& w = W();
    std::unique_lock<std::mutex> lk(w.m);
    w.changed.wait(lk, [&] { return w.queue.empty(); });
    w.queue.push_back({dir, base, job, page, std::move(sheet)});
    w.changed.notify_all();
}

// Waits until every finished sheet is on disk.
void writerDrain(std::unique_lock<std::mutex>& lk)
{
    W().changed.wait(lk, [] { return W().queue.empty() && !W().writing; });
}

// Job numbers start again at 1 when the controller starts, so the pages of
// a run go into a folder that may hold an earlier run's: a run that finds
// pages there names its own "run<N>-job<J>-page<P>", N one above the
// highest run there (the first run, untagged, counting as 1).
std::string runTagFor(const std::string& dir)
{
    std::error_code ec;
    bool earlier = false;
    long highest = 1;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("job", 0) == 0) {
            earlier = true;
        } else if (name.rfind("run", 0) == 0) {
            char* end = nullptr;
            long n = std::strtol(name.c_str() + 3, &end, 10);
            if (end && *end == '-' && n > 0) {
                earlier = true;
                highest = std::max(highest, n);
            }
        }
    }
    return earlier ? "run" + std::to_string(highest + 1) + "-" : "";
}

// A page file the copier began and never finished (a run ended mid-write)
// keeps its hidden temporary name, ".<page name>.pam.part" or ".png.part";
// a folder given to the copier is rid of them before its pages go there.
// Nothing else of the folder is touched.
bool isUnfinishedPage(const std::string& name)
{
    std::size_t at = 0;
    // A word followed by a number of at least one digit.
    auto numbered = [&](const char* word) {
        std::size_t n = std::strlen(word);
        if (name.compare(at, n, word) != 0)
            return false;
        std::size_t digits = at + n;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
            ++digits;
        if (digits == at + n)
            return false;
        at = digits;
        return true;
    };
    auto literal = [&](const char* text) {
        std::size_t n = std::strlen(text);
        if (name.compare(at, n, text) != 0)
            return false;
        at += n;
        return true;
    };
    if (!literal("."))
        return false;
    std::size_t start = at;
    if (!(numbered("run") && literal("-")))
        at = start;
    if (!(numbered("job") && literal("-") && numbered("page")))
        return false;
    start = at;
    if (!(literal("-") && numbered("copy")))
        at = start;
    return (literal(".pam") || literal(".png")) && literal(".part") && at == name.size();
}

void removeUnfinishedPages(const std::string& dir)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code kindError;
        if (entry.symlink_status(kindError).type() != std::filesystem::file_type::regular)
            continue;
        if (isUnfinishedPage(entry.path().filename().string())) {
            std::error_code removeError;
            std::filesystem::remove(entry.path(), removeError);
        }
    }
}

void afterAccess(Copier& c, std::unique_lock<std::recursive_mutex>& lk);

// A sheet is whole: the counter moves, the sheet enters the paper path and
// the name of its files is chosen.  Answers the files' path without their
// extension.
std::string sheetDone(Copier& c, int job, int page)
{
    c.counter = (c.counter + 1) & 0xFFFFFF;
    updateRegisters(c);
    c.path.push_back(0);
    int k = ++c.copies[{job, page}];
    {
        // An earlier run's last pages are in the folder before it is read.
        std::unique_lock<std::mutex> wl(W().m);
        ++W().sheetsFinished; // its files go to the writer (writerTake) in any case
        ++W().sheetsOf[{job, page}].finished;
        if (!c.runTagChosen) {
            writerDrain(wl);
            wl.unlock();
            c.runTag = runTagFor(c.outDir);
            c.runTagChosen = true;
        }
    }
    return c.outDir + "/" + c.runTag + "job" + std::to_string(job) + "-page" + std::to_string(page) +
           (k > 1 ? "-copy" + std::to_string(k) : "");
}

// ---- The copier's electronics ----------------------------------------------
//
// What the copier's own hardware does with a separation it receives:
// expanding its stream, putting its plane into the sheet, reporting the
// separation's end on the board's interrupt line and handing a whole sheet
// to the page writer.  On the board that is the copier's work while the
// processor goes on; here it is a host thread's, in the order asked for,
// never the register access that delivered the data (the video task, the
// most urgent of all, would hold the processor for as long as a page takes
// to expand, and every task with it).  Each piece of work is device work
// to the kernel (kernel.h): on the virtual clock it takes no time.

struct Electronics {
    std::mutex m;
    std::condition_variable changed;
    struct Work {
        std::function<void()> fn;
        DeviceWork held;
    };
    std::deque<Work> queue;
    bool busy = false;
    // The sheet being imaged, touched by the electronics' thread only, and
    // the copier's reset count it was begun under.
    Sheet sheet;
    std::uint64_t sheetResets = 0;
    // What a compressed separation is expanded into, kept from one try to
    // the next (each needs a plane's worth).  The electronics' thread's.
    std::vector<std::uint8_t> planeMemory;
};

void electronicsMain(Electronics& e);
Electronics& E() { return served<Electronics, electronicsMain>(); }

void electronicsMain(Electronics& e)
{
    std::unique_lock<std::mutex> lk(e.m);
    for (;;) {
        e.changed.wait(lk, [&] { return !e.queue.empty(); });
        Electronics::Work w = std::move(e.queue.front());
        e.queue.pop_front();
        e.busy = true;
        lk.unlock();
        w.fn();
        w.held.done();
        lk.lock();
        e.busy = false;
        e.changed.notify_all();
    }
}

// Asks for a piece of work; called in the register access that asks, so
// the work counts from that moment.  Under the copier's lock, which the
// work takes itself: the copier's lock comes before the electronics'.
void electronicsTake(Copier& c, std::function<void()> fn)
{
    ++c.imaging;
    Electronics& e = E();
    DeviceWork held;
    std::lock_guard<std::mutex> lk(e.m);
    e.queue.push_back({std::move(fn), std::move(held)});
    e.changed.notify_all();
}

// Waits until the electronics have done all they were asked; never under
// the copier's lock.
void electronicsDrain()
{
    Electronics& e = E();
    std::unique_lock<std::mutex> lk(e.m);
    e.changed.wait(lk, [&] { return e.queue.empty() && !e.busy; });
}

// A plane of a separation, as the electronics image it.
struct Plane {
    int width = 0, height = 0;
    int byte = 0;                // of the 32-bit pixel
    std::uint64_t resets = 0;    // the copier's reset count when asked for
    int job = 0, page = 0;       // the page named when asked for
    int colourMode = 0;
    bool endsSeparation = false; // the copier reports the separation's end
    std::vector<std::uint8_t> bytes;
};

// Ends a piece of work that comes to nothing: the imaging count falls,
// unless a reset has already cleared it.  Under the copier's lock.
void imagingDone(Copier& c, std::uint64_t resets)
{
    if (c.resets == resets)
        --c.imaging;
}

// Puts a plane into the sheet; a whole sheet goes to the page writer.  On
// the electronics' thread.
void imagePlane(Plane& p)
{
    Electronics& e = E();
    Sheet& s = e.sheet;
    if (e.sheetResets != p.resets) {
        s = Sheet{};
        e.sheetResets = p.resets;
    }
    if (s.separations == 0 || s.width != p.width || s.height != p.height) {
        s = Sheet{};
        s.width = p.width;
        s.height = p.height;
        s.cmyk = writerSpare();
        s.cmyk.assign(std::size_t(p.width) * std::size_t(p.height) * 4, 0);
    }
    std::uint8_t* to = s.cmyk.data() + p.byte;
    const std::uint8_t* from = p.bytes.data();
    for (std::size_t i = 0, n = std::min(p.bytes.size(), s.cmyk.size() / 4); i < n; ++i)
        to[i * 4] = from[i];
    ++s.separations;
    bool whole = s.separations >= (p.colourMode == 0x1E ? 4 : 1);
    std::string dir, base;
    Copier& c = C();
    {
        std::unique_lock<std::recursive_mutex> lk(c.m);
        if (c.resets != p.resets) {
            s = Sheet{};
            return;
        }
        --c.imaging;
        ++c.separations;
        if (p.endsSeparation)
            c.status |= 0x80;
        if (whole) {
            base = sheetDone(c, p.job, p.page);
            dir = c.outDir;
        }
        c.sheetParts = whole ? 0 : s.separations;
        afterAccess(c, lk);
    }
    if (whole) {
        writerTake(dir, base, p.job, p.page, std::move(s));
        s = Sheet{};
    }
}

// The FPGA has the whole separation when its stream reaches the page end:
// the electronics try the stream as it stands once a transfer has brought
// more of it.
void expandWork(std::uint64_t resets)
{
    Copier& c = C();
    Plane p;
    p.bytes.swap(E().planeMemory);
    struct GiveBack {
        std::vector<std::uint8_t>& bytes;
        ~GiveBack() { bytes.swap(E().planeMemory); }
    } giveBack{p.bytes};
    std::vector<std::uint8_t> data;
    std::uint64_t sepGen = 0;
    int code = 0;
    bool eight = false;
    {
        std::lock_guard<std::recursive_mutex> lk(c.m);
        if (c.resets != resets)
            return;
        c.expandAsked = false;
        p.width = (c.vregs[3] | c.vregs[4] << 8) - (c.vregs[1] | c.vregs[9] << 8);
        p.height = (c.vregs[5] | c.vregs[6] << 8) - (c.vregs[2] | c.vregs[10] << 8);
        code = c.sepData.size() >= kHeaderBytes ? c.sepData[1] : 0;
        if (!c.sepActive || c.sepData.size() < kHeaderBytes || c.sepData[0] != 0xFC || p.width <= 0 ||
            p.height <= 0 || code > 4) {
            imagingDone(c, resets);
            return;
        }
        // Colour code 4 is an 8-bit page; an uncompressed 8-bit transfer says
        // so in the DMA control word.
        eight = code == 4 || (c.dmaControl & kDma8Bit);
        data = c.sepData;
        sepGen = c.sepGen;
        p.resets = resets;
        p.job = c.job;
        p.page = c.page;
        p.colourMode = c.colourMode;
    }
    bool whole = expandSeparation(data.data() + kHeaderBytes, data.size() - kHeaderBytes, p.width, p.height,
                                  eight ? 1 : 4, code > 3 ? 0 : code, p.bytes);
    {
        std::lock_guard<std::recursive_mutex> lk(c.m);
        if (!whole || c.sepGen != sepGen || !c.sepActive) {
            // Not all there yet; or stopped, or a new separation begun.
            imagingDone(c, resets);
            return;
        }
        c.sepActive = false;
        c.sepData.clear();
        ++c.sepGen;
    }
    p.byte = code > 3 ? 3 : code;
    p.endsSeparation = true;
    imagePlane(p);
}

// An uncompressed separation ends with the board's reset: its image lines
// follow the y offset's blank lines; the DMA control word names the byte
// of a 32-bit pixel (3 - the byte's index); lines shorter than 4 bytes a
// pixel are of 8-bit pixels, which are black.  Under the copier's lock.
void endUncompressed(Copier& c)
{
    int width = (c.vregs[3] | c.vregs[4] << 8) - (c.vregs[1] | c.vregs[9] << 8);
    int yStart = c.vregs[2] | c.vregs[10] << 8;
    int height = (c.vregs[5] | c.vregs[6] << 8) - yStart;
    auto lines = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    lines->swap(c.sepLines);
    c.sepActive = false;
    if (width <= 0 || height <= 0)
        return;
    bool eight = (c.dmaControl & kDma8Bit) || (!lines->empty() && (*lines)[0].size() < std::size_t(width) * 4);
    auto p = std::make_shared<Plane>();
    p->width = width;
    p->height = height;
    p->byte = eight ? 3 : 3 - int((c.dmaControl >> 18) & 3);
    p->resets = c.resets;
    p->job = c.job;
    p->page = c.page;
    p->colourMode = c.colourMode;
    electronicsTake(c, [lines, p, eight, yStart] {
        const int bpp = eight ? 1 : 4;
        p->bytes.assign(std::size_t(p->width) * std::size_t(p->height), 0);
        for (int y = 0; y < p->height && std::size_t(yStart + y) < lines->size(); ++y) {
            const std::vector<std::uint8_t>& l = (*lines)[std::size_t(yStart + y)];
            for (int x = 0; x < p->width && std::size_t(x * bpp + bpp) <= l.size(); ++x)
                p->bytes[std::size_t(y) * std::size_t(p->width) + std::size_t(x)] =
                    l[std::size_t(x * bpp + (eight ? 0 : p->byte))];
        }
        lines->clear();
        imagePlane(*p);
    });
}

// Host bytes of a bus address: at most `length`, fewer at a window's end.
const std::uint8_t* busHost(Copier& c, std::uint32_t bus, std::uint32_t& length)
{
    if (bus >= kBusBase && bus < kBusBase + kBusWindow * kBusWindows) {
        int i = int((bus - kBusBase) / kBusWindow);
        std::uint32_t off = (bus - kBusBase) % kBusWindow;
        if (!c.busHost[i] || off >= c.busLength[i])
            return nullptr;
        length = std::min(length, c.busLength[i] - off);
        return c.busHost[i] + off;
    }
    return memPhys(bus, length);
}

void dmaStart(Copier& c)
{
    std::uint32_t bytes = c.dmaCountReg * 16;
    if (const std::uint8_t* p = busHost(c, c.dmaSource + 16, bytes); p && c.sepActive) {
        if (c.decompEnabled)
            c.sepData.insert(c.sepData.end(), p, p + bytes);
        else
            c.sepLines.emplace_back(p, p + bytes);
    }
    c.dmaStatus |= 1;
    if (c.sepActive && c.decompEnabled && !c.expandAsked) {
        c.expandAsked = true;
        std::uint64_t resets = c.resets;
        electronicsTake(c, [resets] { expandWork(resets); });
    }
}

// ---- Register access ---------------------------------------------------------

std::uint32_t boardRead(Copier& c, std::uint32_t off)
{
    switch (off) {
    case 0x004: return c.dataOut;
    case 0x00C: return std::uint32_t(c.takeBit << 2 | c.writeBit << 3);
    case 0x014: return std::uint32_t(c.cmdSelect);
    case 0x094: return c.cmdSelect == 0 ? c.status : c.vregs[c.cmdSelect & 15];
    case 0x01C: return c.fpgaConfiguring ? 1 : 0;
    default: return 0;
    }
}

void statusWrite(Copier& c, std::uint8_t v)
{
    if (v & 0x80)
        c.status &= std::uint8_t(~0x80);
    if (v & 0x40)
        c.status &= std::uint8_t(~0x40);
    bool wasReset = c.status & 0x20;
    c.status = std::uint8_t((c.status & 0xC0) | (v & 0x3F));
    if ((v & 0x3F) == 0x1C) { // stop: the separation under way is dropped
        c.sepActive = false;
        c.sepData.clear();
        ++c.sepGen;
    } else if (wasReset && !(v & 0x20) && (v & 0x1F) == 0) {
        if (c.sepActive && !c.sepLines.empty())
            endUncompressed(c);
        c.sepActive = true; // reset released in mode 0: a new separation
        c.sepData.clear();
        c.sepLines.clear();
        ++c.sepGen;
    }
}

void boardWrite(Copier& c, std::uint32_t off, std::uint32_t v)
{
    std::uint8_t byte = std::uint8_t(v);
    switch (off) {
    case 0x004: c.dataIn = byte; return;
    case 0x014: c.cmdSelect = byte & 15; return;
    case 0x094:
        if (c.cmdSelect == 0)
            statusWrite(c, byte);
        else
            c.vregs[c.cmdSelect] = byte;
        return;
    case 0x01C:
        c.fpgaConfiguring = true;
        c.fpgaBits.clear();
        return;
    case 0x024: c.fpgaBits.push_back(byte ? '1' : '0'); return;
    case 0x02C:
        c.mcInReset = true;
        c.replies.clear();
        c.msg.clear();
        c.presenting = false;
        c.takeBit = c.writeBit = 0;
        c.status &= std::uint8_t(~0x40);
        return;
    case 0x034:
        c.mcInReset = false;
        c.seenWrite = (c.toggles >> 1) & 1;
        return;
    case 0x164: c.decompEnabled = false; return;
    case 0x16C: c.decompEnabled = true; return;
    case 0x1D4: c.decompReset = true; return;
    case 0x1DC: c.decompReset = false; return;
    case 0x044: case 0x04C: case 0x054: case 0x05C: {
        int t = int((off - 0x044) / 8);
        int changed = t ^ c.toggles;
        c.toggles = t;
        if (c.mcInReset)
            return;
        if (!c.silent && c.takeLimit != 0 && ((t >> 1) & 1) != c.seenWrite) { // a byte for the machine controller
            if (c.takeLimit > 0)
                --c.takeLimit;
            c.seenWrite ^= 1;
            c.takeBit ^= 1;
            mcByte(c, c.dataIn);
        }
        if (changed & 1) // our reply byte was read
            c.presenting = false;
        present(c);
        return;
    }
    default: return;
    }
}

void afterAccess(Copier& c, std::unique_lock<std::recursive_mutex>& lk)
{
    // The line moves under the copier's lock, in the order its causes
    // change: the electronics' thread and a task reaching the registers
    // both change them, and a raise and a lower done after the lock was let
    // go could reach the board the other way round, leaving the line down
    // while the copier counts it as up, and its interrupts lost for good.
    bool want = lineWanted(c);
    if (want != c.lineRaised) {
        c.lineRaised = want;
        if (want)
            cpuRaise(kVideoIntLine);
        else
            cpuLower(kVideoIntLine);
    }
    lk.unlock();
    if (want)
        cpuPoll();
}

void resetLocked(Copier& c)
{
    std::string out = c.outDir;
    bool installed = c.installed;
    const std::uint8_t* host[kBusWindows];
    std::uint32_t len[kBusWindows];
    std::memcpy(host, c.busHost, sizeof host);
    std::memcpy(len, c.busLength, sizeof len);
    static_cast<CopierState&>(c) = CopierState{};
    ++c.resets;
    c.outDir = out;
    c.installed = installed;
    std::memcpy(c.busHost, host, sizeof host);
    std::memcpy(c.busLength, len, sizeof len);
    updateRegisters(c);
}

} // namespace

void copierReset()
{
    Copier& c = C();
    std::lock_guard<std::recursive_mutex> lk(c.m);
    if (c.lineRaised)
        cpuLower(kVideoIntLine); // under the lock, as afterAccess moves it
    resetLocked(c);
    copierHoldWriting(false);
    std::unique_lock<std::mutex> wl(W().m);
    writerDrain(wl);
    W().written.clear();
}

void copierInstall()
{
    Copier& c = C();
    {
        std::lock_guard<std::recursive_mutex> lk(c.m);
        if (c.installed)
            return;
        c.installed = true;
        updateRegisters(c);
    }
    RegWindow board;
    board.read = [](std::uint32_t a) {
        Copier& c = C();
        std::unique_lock<std::recursive_mutex> lk(c.m);
        std::uint32_t v = boardRead(c, a - kVideoBoard0);
        afterAccess(c, lk);
        return v;
    };
    board.write = [](std::uint32_t a, std::uint32_t v) {
        Copier& c = C();
        std::unique_lock<std::recursive_mutex> lk(c.m);
        boardWrite(c, a - kVideoBoard0, v);
        afterAccess(c, lk);
    };
    board.reset = [] { copierReset(); };
    regMapWindow(kVideoBoard0, 0x400, board);
    auto dmaReg = [](std::uint32_t address) {
        RegWindow w;
        w.read = [address](std::uint32_t) {
            Copier& c = C();
            std::lock_guard<std::recursive_mutex> lk(c.m);
            switch (address) {
            case kDmaSource: return c.dmaSource;
            case kDmaCount: return c.dmaCountReg;
            case kDmaStatus: return c.dmaStatus;
            default: return c.dmaControl;
            }
        };
        w.write = [address](std::uint32_t, std::uint32_t v) {
            Copier& c = C();
            std::unique_lock<std::recursive_mutex> lk(c.m);
            switch (address) {
            case kDmaSource: c.dmaSource = v; break;
            case kDmaCount: c.dmaCountReg = v; break;
            case kDmaStatus: c.dmaStatus = v; break;
            default: {
                bool start = (v & kDmaEnable) && !(c.dmaControl & kDmaEnable);
                c.dmaControl = v & ~0x1000000u; // the FIFO reset is a pulse
                if (start)
                    dmaStart(c);
                break;
            }
            }
            afterAccess(c, lk);
        };
        return w;
    };
    for (std::uint32_t a : {kDmaSource, kDmaCount, kDmaStatus, kDmaControl})
        regMapWindow(a, 4, dmaReg(a));
}

std::uint32_t copierBusMap(const void* buffer, std::uint32_t length)
{
    Copier& c = C();
    std::lock_guard<std::recursive_mutex> lk(c.m);
    if (length > kBusWindow)
        return 0;
    for (int i = 0; i < kBusWindows; ++i) {
        if (!c.busHost[i]) {
            c.busHost[i] = static_cast<const std::uint8_t*>(buffer);
            c.busLength[i] = length;
            return kBusBase + kBusWindow * std::uint32_t(i);
        }
    }
    return 0;
}

void copierBusUnmap(std::uint32_t bus)
{
    Copier& c = C();
    std::lock_guard<std::recursive_mutex> lk(c.m);
    if (bus < kBusBase)
        return;
    std::uint32_t i = (bus - kBusBase) / kBusWindow;
    if (i < kBusWindows) {
        c.busHost[i] = nullptr;
        c.busLength[i] = 0;
    }
}

#define COPIER_LOCKED(body)                               \
    Copier& c = C();                                      \
    std::lock_guard<std::recursive_mutex> lk(c.m);        \
    body;

void copierSetOutDir(const std::string& dir)
{
    COPIER_LOCKED(c.outDir = dir.empty() ? "build/out" : dir; c.runTagChosen = false; c.copies.clear())
    // Not the files of a sheet of this run still being written.
    std::unique_lock<std::mutex> wl(W().m);
    writerDrain(wl);
    removeUnfinishedPages(c.outDir);
}
const std::string& copierOutDir() { return C().outDir; }
void copierSetPage(int job, int page) { COPIER_LOCKED(c.job = job; c.page = page) }
std::vector<std::string> copierPagesWritten()
{
    electronicsDrain();
    std::unique_lock<std::mutex> lk(W().m);
    writerDrain(lk);
    return W().written;
}
void copierFlush()
{
    electronicsDrain();
    std::unique_lock<std::mutex> lk(W().m);
    writerDrain(lk);
}
void copierHoldWriting(bool on)
{
    std::lock_guard<std::mutex> lk(W().m);
    W().held = on;
    W().changed.notify_all();
}
std::uint64_t copierSheetsFinished()
{
    std::lock_guard<std::mutex> lk(W().m);
    return W().sheetsFinished;
}
CopierSheets copierSheetsOf(int job, int page)
{
    std::lock_guard<std::mutex> lk(W().m);
    auto it = W().sheetsOf.find({job, page});
    return it == W().sheetsOf.end() ? CopierSheets{} : it->second;
}
std::uint64_t copierSheetsWritten()
{
    std::lock_guard<std::mutex> lk(W().m);
    return W().sheetsWritten;
}
void copierAwaitSheetsWritten(std::uint64_t sheets)
{
    PageWriter& w = W();
    {
        std::lock_guard<std::mutex> lk(w.m);
        if (w.sheetsWritten >= sheets)
            return;
    }
    HostWait away; // the processor goes to the other tasks
    std::unique_lock<std::mutex> lk(w.m);
    // The writing a task waits for is the copier's work: the virtual clock
    // stands still for it, but not for a writer a test holds.
    std::optional<DeviceWork> writing;
    w.changed.wait(lk, [&] {
        if (w.held)
            writing.reset();
        else if (!writing)
            writing.emplace();
        return w.sheetsWritten >= sheets;
    });
}

bool copierAwaitFinishedSheetsWritten(std::chrono::milliseconds guard)
{
    PageWriter& w = W();
    std::unique_lock<std::mutex> lk(w.m);
    return w.changed.wait_for(lk, guard, [&] { return w.sheetsWritten >= w.sheetsFinished; });
}

void copierSetPaperLoaded(int tray, bool loaded)
{
    COPIER_LOCKED(if (tray >= 1 && tray <= 3) c.loaded[tray] = loaded)
}
void copierSetPaperSize(int tray, int code)
{
    COPIER_LOCKED(if (tray >= 1 && tray <= 3) c.sizeCode[tray] = code & 0x3F)
}
void copierSetCassette2Installed(bool on) { COPIER_LOCKED(c.cassette2 = on) }
void copierSetJam(int flag) { COPIER_LOCKED(c.jam = flag & 0x7E; updateRegisters(c)) }
void copierSetTonerLow(int flag) { COPIER_LOCKED(c.toner = flag & 0x7E; updateRegisters(c)) }
void copierSetCall(int flag) { COPIER_LOCKED(c.call = flag & 0x7E; updateRegisters(c)) }
void copierSetWarmingUp(bool on) { COPIER_LOCKED(c.warming = on; updateRegisters(c)) }
void copierSetPowerReply(std::uint8_t r) { COPIER_LOCKED(c.powerReply = r) }
void copierInjectReplies(const std::vector<std::uint8_t>& r) { COPIER_LOCKED(c.injected.assign(r.begin(), r.end())) }
void copierSetCounter(std::uint32_t v) { COPIER_LOCKED(c.counter = v & 0xFFFFFF; updateRegisters(c)) }
void copierPutSheetInPath() { COPIER_LOCKED(c.path.push_back(0)) }
std::uint32_t copierCounter() { COPIER_LOCKED(return c.counter) }
void copierSetRegister(int page, int reg, std::uint8_t bits)
{
    COPIER_LOCKED((page == 0xF1 ? c.f1 : c.f4)[reg & 0xFF] = bits & 0x7E)
}
std::vector<std::uint8_t> copierReceived() { COPIER_LOCKED(return c.received) }
void copierClearReceived() { COPIER_LOCKED(c.received.clear()) }
bool copierAsleep() { COPIER_LOCKED(return c.asleep) }
bool copierSlowMode() { COPIER_LOCKED(return c.slow) }
int copierColourMode() { COPIER_LOCKED(return c.colourMode) }
bool copierPrinting() { COPIER_LOCKED(return (basicStatus(c) & 0x20) != 0) }
int copierStops() { COPIER_LOCKED(return c.stops) }
long copierSeparations() { COPIER_LOCKED(return c.separations) }
std::uint8_t copierMemory(int addr) { COPIER_LOCKED(return c.mem[addr & 0xFF]) }

void copierSetTakeLimit(int bytes) { COPIER_LOCKED(c.takeLimit = bytes) }
std::string copierFpgaBits() { COPIER_LOCKED(return c.fpgaBits) }

void copierSetSilent(bool on)
{
    Copier& c = C();
    std::unique_lock<std::recursive_mutex> lk(c.m);
    c.silent = on;
    if (!on) {
        // Back from an outage the controller restarts its parser: a byte
        // left from before is taken and dropped.
        c.msg.clear();
        if (((c.toggles >> 1) & 1) != c.seenWrite) {
            c.seenWrite ^= 1;
            c.takeBit ^= 1;
        }
        present(c);
    }
    afterAccess(c, lk);
}

void copierHoldReplies(bool on)
{
    Copier& c = C();
    std::unique_lock<std::recursive_mutex> lk(c.m);
    c.holdReplies = on;
    if (!on)
        present(c);
    afterAccess(c, lk);
}

// ---- Service port -----------------------------------------------------------

namespace {

struct ServicePort {
    std::mutex m;
    std::uint8_t memory[4096] = {};
    bool changing = true;
    bool silent = false;
    std::uint8_t token = 0;     // bits 6-7 of the last answer
    int expect = 0;             // 0 a command; else the continuation awaited
    int address = 0;
    int low = 0;                // a written value's low nibble
    std::vector<std::uint8_t> received;
};

ServicePort& service()
{
    static ServicePort p;
    return p;
}

enum : int { kNone, kAddressMiddle, kAddressHigh, kReadHigh, kWriteHigh };

} // namespace

void copierServiceReset()
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    std::memset(p.memory, 0, sizeof p.memory);
    p.changing = true;
    p.silent = false;
    p.token = 0;
    p.expect = kNone;
    p.address = p.low = 0;
    p.received.clear();
}

void copierServiceSetMemory(int address, std::uint8_t value)
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    p.memory[address & 0xFFF] = value;
}

std::uint8_t copierServiceMemory(int address)
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    return p.memory[address & 0xFFF];
}

void copierServiceSetChangingTokens(bool on)
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    p.changing = on;
    p.token = 0;
}

void copierServiceSetSilent(bool on)
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    p.silent = on;
}

std::vector<std::uint8_t> copierServiceReceived()
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    return p.received;
}

int copierServiceByte(std::uint8_t byte)
{
    ServicePort& p = service();
    std::lock_guard<std::mutex> lk(p.m);
    p.received.push_back(byte);
    if (p.silent)
        return -1;
    if (byte == 0x00 || byte == 0xFF) {
        p.expect = kNone;
        return byte;
    }
    int nibble = byte & 0x0F;
    int awaited = p.expect;
    p.expect = kNone;
    if ((byte & 0xC0) == 0x80) {
        // A continuation: only the one awaited, with the last token echoed.
        bool echoed = ((byte >> 4) & 3) == (p.token >> 6);
        if (!echoed || awaited == kNone) {
            awaited = kNone;
        } else if (awaited == kAddressMiddle) {
            p.address = (p.address & 0xF0F) | nibble << 4;
        } else if (awaited == kWriteHigh) {
            p.memory[p.address] = static_cast<std::uint8_t>(nibble << 4 | p.low);
        }
    } else {
        switch (byte & 0xF0) {
        case 0x10: p.address = (p.address & 0xFF0) | nibble; p.expect = kAddressMiddle; break;
        case 0x20: p.address = (p.address & 0x0FF) | nibble << 8; p.expect = kAddressHigh; break;
        case 0x30: p.expect = kReadHigh; break;
        case 0x40: p.low = nibble; p.expect = kWriteHigh; break;
        default: break;
        }
    }
    std::uint8_t value = p.memory[p.address];
    int low = 0;
    if ((byte & 0xF0) == 0x30)
        low = value & 0x0F;
    else if ((byte & 0xC0) == 0x80 && awaited == kReadHigh)
        low = value >> 4;
    if (p.changing)
        p.token = static_cast<std::uint8_t>((p.token + 0x40) & 0xC0);
    return p.token | low;
}

} // namespace sim
