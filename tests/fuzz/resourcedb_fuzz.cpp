// Resource database files: the bytes are the main database file of a
// resource directory (and, when the first byte is odd, a second database
// file of the same directory as well), looked up for each standard category
// in full, by a template and by one name, and enumerated with a name prefix
// and with a stop, under the load policy the first byte's next bits choose;
// its categories are listed.  A malformed file may only end a lookup with
// ioerror.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzzInterpreter.h"
#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/error/error.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/resourceDb.h"
#include "platform/ios.h"

namespace {

fuzz::BootedInterpreter interpreter(100000);
std::string disk;
ResourceRoot root{"res/", nullptr};

struct Walk {
    std::vector<std::string> names;
    std::size_t stopAfter;
};

int seen(const char* name, void* data)
{
    auto* w = static_cast<Walk*>(data);
    fuzz::check(name != nullptr, "an enumeration gave no name");
    w->names.emplace_back(name);
    return w->stopAfter && w->names.size() >= w->stopAfter ? 3 : 0;
}

// Runs the body; a raised error must be ioerror.
template <typename Body>
void expectIoErrorAtMost(Body&& body)
{
    ErrorFrame frame;
    if (frame.protect(body))
        fuzz::check(frame.code() == kErrCodeIoError, "a database error other than ioerror: " + std::to_string(frame.code()));
}

void exercise(const char* category, const std::string& key)
{
    std::vector<ResourceDbResult> all;
    expectIoErrorAtMost([&] { all = resourceDbLookup(&root, ".", category, nullptr); });
    for (const ResourceDbResult& r : all)
        fuzz::check(!r.name.empty(), "an entry without a name");
    expectIoErrorAtMost([&] {
        for (const ResourceDbResult& r : resourceDbLookup(&root, ".", category, key.c_str()))
            fuzz::check(wildcardMatch(r.name.c_str(), key.c_str()), "a lookup by name gave a name it does not match");
    });
    expectIoErrorAtMost([&] { resourceDbLookup(&root, ".", category, "*a*"); });
    Walk w{{}, 0};
    int stop = -1;
    expectIoErrorAtMost([&] { stop = resourceDbForAll(&root, ".", category, "*", "%x%C/", seen, &w); });
    for (const std::string& n : w.names)
        fuzz::check(n.compare(0, 5, "%x%C/") == 0, "an enumerated name without its prefix");
    Walk stopped{{}, 1};
    expectIoErrorAtMost([&] { stop = resourceDbForAll(&root, ".", category, nullptr, nullptr, seen, &stopped); });
    fuzz::check(stopped.names.size() <= 1, "an enumeration went on after a stop");
    fuzz::check(stop == -1 || stop == 0 || stop == 3, "an enumeration's answer is not the stop value");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("resourcedb");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    set_resource_path("");
    S_ForceBrainAvailUpdate();
    std::filesystem::create_directories(disk + "/res");
    interpreter.boot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 20000)
        return 0;
    fuzz::writeFile(disk + "/res/PSres.dir", data, size);
    std::error_code ec;
    std::filesystem::remove(disk + "/res/more.dir", ec);
    if (size > 0 && (data[0] & 1))
        fuzz::writeFile(disk + "/res/more.dir", data + size / 2, size - size / 2);
    // The first name of an entry line, if any, is the one looked up by name.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string key = "A";
    std::string::size_type eq = text.find('=');
    if (eq != std::string::npos) {
        std::string::size_type start = text.rfind('\n', eq);
        start = start == std::string::npos ? 0 : start + 1;
        if (eq > start)
            key = text.substr(start, eq - start);
    }
    interpreter.underSave([&] {
        resourceDbInit(nullptr);
        static const char* const alwaysLoad[] = {"ProcSet", nullptr};
        int policy = size > 0 ? (data[0] >> 1) % 3 : 1;
        resourceDbSetPolicy(policy, size > 0 && (data[0] & 8) ? alwaysLoad : nullptr);
        expectIoErrorAtMost([&] { resourceDbTypes(&root, "."); });
        for (const char* const* c = ResourceCategoryList; *c; ++c)
            exercise(*c, key);
        exercise("mkpsresPrivate", key);
        resourceDbFreeAll();
    });
    return 0;
}
