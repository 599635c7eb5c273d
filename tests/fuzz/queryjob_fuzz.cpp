// Query jobs: the bytes are one block of a query job (a line end is added,
// so no comment is carried into a next block), answered from a PPD, a font
// folder and the resource library.  Every answer leaves in pieces of at most
// 512 bytes, the end of the job gives exactly one end, and no font-list
// file is left behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "host/service/messages.h"
#include "platform/ios.h"
#include "server/queryJob.h"
#include "server/spooler.h"
#include "platform/memPart.h"

namespace {

std::string disk;
MsgQId back = 0;

const char* const kDictionary =
    "PSLIBDIR=/scsi0/pslib\nFONTDIR=/scsi0/fonts\nPPD_FILE=/scsi0/a.ppd\n";

void put(const std::string& name, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(disk + "/" + name).parent_path());
    fuzz::writeFile(disk + "/" + name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("queryjob");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    put("initdict", kDictionary);
    put("a.ppd", "*PPD-Adobe: \"4.3\"\n*Resolution: 600dpi\n*PSVersion: \"(2017.102) 3010\"\n*Product: \"(P)\"\n");
    put("fonts/fonts/Foo", "x");
    put("fonts/fontlist.mem", "Courier\n*\n");
    put("fonts/fontlist.lib", "Bar\n");
    put("pslib/pslib.map", "%%BeginResource: procset P 1 0\n\t%%VAZResourceFile: /scsi0/pslib/lib00000.ps\n");
    put("tmp/.keep", "");
    fuzz::check(dictInit() == 0, "no system dictionary");
    back = msgQCreate(4000, kTaskMsgLength, MSG_Q_FIFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4000)
        return 0;
    std::string block(reinterpret_cast<const char*>(data), size);
    block += '\n';
    SpoolJob job;
    job.backChannel = back;
    DSCCheckJob(block.data(), int(block.size()), &job.document);
    QueryJobState state;
    state.block = block.data();
    state.count = int(block.size());
    queryStartFile(&job, &state);
    queryProcessData(&state);
    state.block = nullptr;
    state.count = 0;
    queryProcessData(&state);
    int ends = 0;
    std::string answers;
    TaskMsg m;
    while (msgQReceive(back, &m, sizeof m, NO_WAIT) != ERROR) {
        fuzz::check(ends == 0, "an answer after the end");
        if (!m.b) {
            ++ends;
            continue;
        }
        fuzz::check(m.c >= 0 && m.c <= kQueryPieceSize, "an answer piece of " + std::to_string(m.c) + " bytes");
        answers.append(reinterpret_cast<char*>(m.b), std::size_t(m.c));
        sysFree(reinterpret_cast<char*>(m.b));
    }
    fuzz::check(ends == 1, "the job's answers without exactly one end");
    fuzz::check(state.replies.empty(), "a font-list file left unsent");
    return 0;
}
