// The VM image loader, internal arrays and the system name table.
#include "interp/memory/vmImage.h"

#include <cstdio>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"

const char* const SystemNameTexts[47] = {
    // Entries the interpreter's modules look up by number; the free ones
    // (1, 5, 9) hold names nothing reads.
    "Category", "@sysname1", "@ioerrorquiet", "<<", "@callbackdict",              // 0-4
    "@sysname5", ">>", "ResourceFileName", "UserObjects", "@sysname9",           // 5-9
    "byteorder", "@defineresource", "$error", "errorinfo", "@findresource",      // 10-14
    "@resourcecategory", "interrupt", "realformat", "@resourceforall",           // 15-18
    "@resourcestatus", "@wherelimited", "timeout", "@undefineresource",          // 19-22
    "@buildtime",                                                                // 23
    // 24 + full type
    "nulltype", "integertype", "realtype", "nametype", "booleantype",             // 0-4
    "stringtype", "filetype", "operatortype", "dicttype", "arraytype",            // 5-9
    "fonttype", "@type11", "@type12", "packedarraytype", "@type14",               // 10-14
    "@type15", "marktype", "savetype", "gstatetype", "conditiontype",             // 15-19
    "locktype", "@namearraytype", "@computedtype",                                // 20-22
};

namespace {

void defaultSink(const char* text) { std::fputs(text, stderr); }

void (*messageSink)(const char* text) = defaultSink;

std::uint32_t be32(const std::uint8_t* b)
{
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

struct SegmentSpan {
    ArenaOffset begin;
    ArenaOffset end;
};

// The relocation table while a load holds it.
std::uint8_t* heldTable = nullptr;

bool readExact(const VMImageSource* s, std::uint8_t* buffer, std::uint32_t n)
{
    return s->read(s->data, buffer, n) == n;
}

// The address of an image pointer with `room` bytes from there inside its
// segment; false for a pointer into no segment (a damaged image).
bool addressOf(std::uint32_t pointer, std::uint32_t room, const SegmentSpan* spans, std::uint32_t count,
               ArenaOffset* address)
{
    std::uint32_t index = pointer >> 24;
    std::uint32_t offset = pointer & 0xffffffu;
    if (index >= count || offset > spans[index].end - spans[index].begin ||
        room > spans[index].end - spans[index].begin - offset)
        return false;
    *address = spans[index].begin + offset;
    return true;
}

// The load proper; false after a message on a failure.
bool loadImage(const VMImageSource* source)
{
    std::uint8_t header[kVMImageHeaderBytes];
    if (!readExact(source, header, kVMImageHeaderBytes)) {
        messageSink("Failed to read shared VM header\n");
        return false;
    }
    if (be32(header) != kVMMagic) {
        messageSink("Invalid password in VM file.\n");
        return false;
    }
    if (vm.globalSpace) {
        vmSpaceDestroy(vm.globalSpace);
        vm.globalSpace = nullptr;
    }
    vm.sharedRoot = nullptr;
    VMSpace* space = vmSpaceCreate(true, false);
    vm.globalSpace = space;
    space->flags = (space->flags & ~kSpaceColour) | (be32(header + 4) & kSpaceColour);
    std::uint32_t allocPointer = be32(header + 8);

    // Segments, each a new segment of the space filled with its contents.
    std::uint32_t segmentCount = 0;
    // Each segment's size as the image gives it: its pointers must stay
    // inside that, whatever room the new segment has beyond it.
    std::uint32_t imageSizes[256];
    for (;;) {
        std::uint8_t sh[kVMImageSegmentHeaderBytes];
        if (!readExact(source, sh, kVMImageSegmentHeaderBytes))
            return false;
        std::uint32_t next = be32(sh), begin = be32(sh + 8), end = be32(sh + 12), top = be32(sh + 16);
        std::uint8_t level = sh[36];
        if (end < begin || top < begin || top > end || segmentCount >= 256)
            return false;
        std::uint32_t usable = end - begin;
        // Fill the current segment so that the allocation opens a new one.
        if (VMSegment* cur = vmSegmentAt(space->currentSegment))
            space->allocPtr = cur->end;
        ArenaOffset p = vmAllocIn(space, usable ? usable : 1, 1);
        VMSegment* seg = vmSegmentAt(space->currentSegment);
        if (p != seg->begin)
            return false;
        std::uint32_t used = top - begin;
        if (used && !readExact(source, arenaAt<std::uint8_t>(seg->begin), used))
            return false;
        seg->top = seg->begin + used;
        space->allocPtr = seg->top;
        seg->saveLevel = level;
        vmSegmentWalksForget(space);
        imageSizes[segmentCount] = usable;
        ++segmentCount;
        if (next == 0)
            break;
    }

    // Relocation table and configuration.
    std::uint8_t word[4];
    if (!readExact(source, word, 4))
        return false;
    std::uint32_t relocations = be32(word);
    if (heldTable)
        CantHappenForExport(kFatalVMImageTableHeld);
    if (relocations > 0x10000000u)
        return false;
    heldTable = static_cast<std::uint8_t*>(memAlloc(relocations ? relocations * 8 : 8));
    if (!heldTable)
        raisePSError(kErrCodeLimitCheck);
    struct TableRelease {
        ~TableRelease()
        {
            memFree(heldTable);
            heldTable = nullptr;
        }
    } release;
    if (relocations && !readExact(source, heldTable, relocations * 8))
        return false;
    std::uint8_t config[kVMImageConfigBytes];
    if (!readExact(source, config, kVMImageConfigBytes))
        return false;
    if (config[4] != vmImageHostOrder()) {
        messageSink("The VM was written in another byte order.\n");
        return false;
    }

    // The segment table, in list order.
    SegmentSpan spans[256];
    std::uint32_t n = 0;
    for (ArenaOffset o = space->firstSegment; o && n < 256; o = vmSegmentAt(o)->next) {
        spans[n].begin = vmSegmentAt(o)->begin;
        spans[n].end = n < segmentCount ? vmSegmentAt(o)->begin + imageSizes[n] : vmSegmentAt(o)->begin;
        ++n;
    }
    // A damaged image (a pointer into no segment, a first segment too
    // short for the shared root) is refused, not followed.
    if (n == 0 || vmSegmentAt(space->firstSegment)->top - spans[0].begin < sizeof(VMSharedRoot))
        return false;
    for (std::uint32_t i = 0; i < relocations; ++i) {
        ArenaOffset at = 0, value = 0;
        if (!addressOf(be32(heldTable + 8 * i), 4, spans, n, &at) ||
            !addressOf(be32(heldTable + 8 * i + 4), 0, spans, n, &value))
            return false;
        std::memcpy(arenaAt<std::uint8_t>(at), &value, 4);
    }
    ArenaOffset alloc = 0;
    if (!addressOf(allocPointer, 0, spans, n, &alloc))
        return false;
    VMSegment* holding = vmSegmentFind(space, alloc);
    if (!holding)
        return false;

    vm.sharedRoot = arenaAt<VMSharedRoot>(spans[0].begin);
    vm.languageLevel = config[3];
    if (config[5])
        vm.alignment = config[5];
    vmSegmentMakeCurrent(space, alloc, holding->saveLevel);
    vmSpaceAccountInit(space, 0);
    return true;
}

struct FileSource {
    std::FILE* file;
};

std::uint32_t fileRead(void* data, std::uint8_t* buffer, std::uint32_t count)
{
    return std::uint32_t(std::fread(buffer, 1, count, static_cast<FileSource*>(data)->file));
}

} // namespace

std::uint8_t vmImageHostOrder()
{
    const std::uint16_t probe = 1;
    std::uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first ? kVMImageLittleEndian : kVMImageBigEndian;
}

void vmImageMessageSinkSet(void (*sink)(const char* text)) { messageSink = sink ? sink : defaultSink; }

void vmImageMessage(const char* text) { messageSink(text); }

int VMImageLoad(const VMImageSource* source, VMHostMemoryProcs* host)
{
    vm.host = host;
    if (!source)
        return 0;
    bool ok = false;
    ErrorFrame frame;
    bool raised = frame.protect([&] { ok = loadImage(source); });
    if (!ok) {
        // The refused image's words were never relocated: the space's first
        // record (read as the shared root, or as a VM context when the space
        // is destroyed) must not lead anywhere.
        if (vm.globalSpace && vm.globalSpace->firstSegment) {
            const VMSegment* first = vmSegmentAt(vm.globalSpace->firstSegment);
            std::uint32_t n = first->end - first->begin;
            std::memset(arenaAt<std::uint8_t>(first->begin), 0, n < sizeof(VMSharedRoot) ? n : sizeof(VMSharedRoot));
        }
        if (raised)
            frame.reraise();
        messageSink("File error while attempting to read VM!");
        return 0;
    }
    vmSelectSpace(true);
    return 1;
}

int VMImageLoadFile(const char* path)
{
    FileSource f{std::fopen(path, "rb")};
    if (!f.file) {
        messageSink("File error while attempting to read VM!");
        return 0;
    }
    VMImageSource source{&f, fileRead};
    int result = 0;
    ErrorFrame frame;
    bool raised = frame.protect([&] { result = VMImageLoad(&source, nullptr); });
    std::fclose(f.file);
    if (raised)
        frame.reraise();
    return result;
}

std::uint32_t vmImagePointerOf(ArenaOffset address)
{
    std::uint32_t index = 0;
    for (ArenaOffset o = vm.globalSpace ? vm.globalSpace->firstSegment : 0; o; o = vmSegmentAt(o)->next, ++index) {
        VMSegment* s = vmSegmentAt(o);
        if (address >= s->begin && address < s->end)
            return (index << 24) | (address - s->begin);
    }
    CantHappenForExport(kFatalVMImageRelocation);
}

const PSObject* internalArrayGet(int n, std::uint32_t length)
{
    if (!vm.sharedRoot)
        CantHappenForExport(kFatalInternalArray);
    const PSObject& all = vm.sharedRoot->internalArrays;
    if (objectType(all) != kTypeArray || std::uint32_t(n) >= objectLength(all))
        CantHappenForExport(kFatalInternalArray);
    const PSObject& a = arenaAt<PSObject>(all.value)[n];
    if (objectType(a) != kTypeArray || objectLength(a) != length)
        CantHappenForExport(kFatalInternalArray);
    return arenaAt<PSObject>(a.value);
}
