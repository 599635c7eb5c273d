// The VM image loader: the bytes are a VM image file.  A load either
// succeeds, with the shared root at the start of the first segment and the
// allocation pointer inside the space, or is refused with the loader's
// message.  An image that needs more memory than there is (a segment or a
// relocation table too large) raises VMerror or limitcheck, as the boot
// reports them.  The image's objects are not run: the loader's work
// is the file's structure.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/exec/execContext.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/objectStack.h"
#include "interp/top/package.h"
#include "tools/vmimage/vmWorld.h"

namespace {

constexpr std::int64_t kMemoryBytes = std::int64_t(16) << 20;
const char kRefusal[] = "File error while attempting to read VM!";

std::string messages;

void collect(const char* text) { messages += text; }

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

std::uint32_t readBytes(void* source, std::uint8_t* buffer, std::uint32_t count)
{
    auto* b = static_cast<Bytes*>(source);
    std::size_t n = std::min<std::size_t>(count, b->size - b->at);
    if (n)
        std::memcpy(buffer, b->data + b->at, n);
    b->at += n;
    return std::uint32_t(n);
}

bool inSpace(ArenaOffset address)
{
    for (ArenaOffset o = vm.globalSpace->firstSegment; o; o = vmSegmentAt(o)->next) {
        const VMSegment* s = vmSegmentAt(o);
        if (address >= s->begin && address <= s->end)
            return true;
    }
    return false;
}

// Before the image there are no names: the error-name table holds each
// error's index, so a raised error tells which it was.
void errorIndicesAsNames()
{
    PSObject names[kErrorNameCount];
    for (int i = 0; i < kErrorNameCount; ++i)
        names[i] = makeInteger(i);
    errorNameTableSet(names, kErrorNameCount);
}

// Loads the image and checks the outcome; whether it loaded.
bool loadOnce(const std::uint8_t* data, std::size_t size);

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    vmImageMessageSinkSet(collect);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    // A fresh core for every image, started as the boot starts it before
    // the load.
    vmCoreFresh(kMemoryBytes, 0);
    engineReset();
    operatorTableReset();
    objectStackPackageInit(0);
    contextsReset();
    packageStagesRun(0, PackageInitTable);
    errorIndicesAsNames();

    // A refused image is loaded again: the second load destroys what the
    // first left.
    if (!loadOnce(data, size))
        loadOnce(data, size);
    return 0;
}

namespace {

bool loadOnce(const std::uint8_t* data, std::size_t size)
{
    messages.clear();
    Bytes bytes{data, size, 0};
    VMImageSource source{&bytes, readBytes};
    int loaded = 0;
    ErrorFrame frame;
    if (frame.protect([&] { loaded = VMImageLoad(&source, nullptr); })) {
        int code = frame.code();
        PSObject name = code == kErrCodeRecorded ? recordedErrorName() : NullObject;
        bool memory = code == kErrCodeLimitCheck ||
                      (objectType(name) == kTypeInteger &&
                       (objectInt(name) == kErrNameVMError || objectInt(name) == kErrNameLimitCheck));
        fuzz::check(memory, "the load raised code " + std::to_string(code) + " error " +
                                std::to_string(objectType(name) == kTypeInteger ? objectInt(name) : -1) +
                                " (messages: " + messages + ")");
        return false;
    }
    if (!loaded) {
        fuzz::check(messages.find(kRefusal) != std::string::npos, "a refused image without the message: " + messages);
        return false;
    }
    fuzz::check(messages.empty(), "a loaded image with messages: " + messages);
    fuzz::check(vm.globalSpace && vm.globalSpace->firstSegment, "a loaded image without segments");
    fuzz::check(reinterpret_cast<std::uint8_t*>(vm.sharedRoot) ==
                    arenaAt<std::uint8_t>(vmSegmentAt(vm.globalSpace->firstSegment)->begin),
                "the shared root is not the first segment's start");
    fuzz::check(inSpace(vm.globalSpace->allocPtr), "the allocation pointer lies outside the space");
    return true;
}

} // namespace
