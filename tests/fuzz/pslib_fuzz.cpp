// The resource library's index and a document's names: the first two bytes
// give the length of an index (what a crash or an older release left); the
// rest is a print document.  The tidy of a start makes the index whole
// (every line a key line or its file line, each ended) and names every
// library file, or the file goes; a second tidy changes nothing; a stored
// font is still looked up.  The document's names then give a job list of at
// most 16 distinct resources.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "platform/ios.h"
#include "server/resLib.h"

namespace {

std::string disk;
const std::string kLibrary = "/spool/pslib";

void put(const std::string& name, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(disk + "/" + name).parent_path());
    fuzz::writeFile(disk + "/" + name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string text(const std::string& name)
{
    std::string bytes;
    S_FileReadWhole(("/scsi0" + name).c_str(), &bytes);
    return bytes;
}

// Every line of the index a key line followed by its file line, each ended.
void checkWhole(const std::string& index)
{
    fuzz::check(index.empty() || index.back() == '\n', "an index that does not end with a line end");
    std::size_t at = 0;
    for (bool key = true; at < index.size(); key = !key) {
        std::size_t nl = index.find('\n', at);
        const std::string line = index.substr(at, nl - at);
        fuzz::check(line.size() < 255, "an index line longer than its reader takes");
        fuzz::check(line.rfind(key ? "%%BeginResource: " : "\t%%VAZResourceFile: ", 0) == 0,
                    "an index line out of its place: " + line);
        at = nl + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("pslib");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > (1u << 16))
        return 0;
    const std::size_t indexSize = std::min<std::size_t>(size - 2, std::size_t(data[0]) << 8 | data[1]);
    const std::string index(reinterpret_cast<const char*>(data + 2), indexSize);
    const std::string document(reinterpret_cast<const char*>(data + 2 + indexSize), size - 2 - indexSize);
    std::filesystem::remove_all(disk + kLibrary);
    put(kLibrary.substr(1) + "/pslib.map", index);
    put(kLibrary.substr(1) + "/lib00000.ps", "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font A\n%%EndResource\n");
    put(kLibrary.substr(1) + "/lib00001.ps",
        "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset P 1 0\n%%EndResource\n");
    put(kLibrary.substr(1) + "/lib00002.ps", "%!PS-Adobe-3.0 Resource-Font\n%%BeginFont: Nul" + std::string(1, '\0') +
                                                 "Name\n%%EndFont\n");
    put(kLibrary.substr(1) + "/lib00003.ps", "%!PS-Adobe-3.0\nshowpage\n");
    const std::string dir = "/scsi0" + kLibrary;
    RESTidyLibrary(dir.c_str());
    const std::string tidied = text(kLibrary + "/pslib.map");
    checkWhole(tidied);
    for (const auto& e : std::filesystem::directory_iterator(disk + kLibrary)) {
        const std::string name = e.path().filename().string();
        if (name != "pslib.map" && name != "fontlist.lib")
            fuzz::check(tidied.find(kLibrary + "/" + name + "\n") != std::string::npos,
                        "a library file its index does not name: " + name);
    }
    // Unless the index named them already.
    for (const char* gone : {"/lib00002.ps", "/lib00003.ps"})
        fuzz::check(tidied.find(kLibrary + gone + "\n") != std::string::npos ||
                        !std::filesystem::exists(disk + kLibrary + gone),
                    std::string("a file of no resource the index holds kept: ") + gone);
    fuzz::check(RESLookup((dir + "/pslib.map").c_str(), "font", "A", nullptr, nullptr).has_value(),
                "the stored font is not found");
    RESTidyLibrary(dir.c_str());
    fuzz::check(text(kLibrary + "/pslib.map") == tidied, "a second tidy changed the index");

    put("doc.ps", document);
    FileStream* f = FileStream::open("/scsi0/doc.ps", "r");
    fuzz::check(f != nullptr, "the document does not open");
    JobResourceList list;
    RESRememberNamedResources(f, &list, -1);
    FileStream::close(f);
    fuzz::check(list.count >= 0 && list.count <= kJobResources, "a job list out of its bound");
    for (int i = 0; i < list.count; ++i) {
        fuzz::check(list.numbers[i] >= 0, "a resource with no number");
        for (int j = 0; j < i; ++j)
            fuzz::check(list.numbers[i] != list.numbers[j], "a resource listed twice");
    }
    RESLibraryReset();
    return 0;
}
