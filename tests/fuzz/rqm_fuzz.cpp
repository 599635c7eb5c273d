// Query-server requests: the bytes are one request of a remote utility,
// run against a queue manager with a job in it.  Every reply leaves in
// pieces of at most 4096 bytes and ends with the empty piece; nothing is
// written outside the disk; a file is served only after a good login.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "host/service/messages.h"
#include "platform/ios.h"
#include "server/pqm.h"
#include "server/queryServer.h"
#include "platform/memPart.h"

namespace {

// Parent of the folder mounted as /scsi0. It holds just the disk folder and the file named
// outside, so a path that climbs out of the disk lands where the checks can see it.
std::string top;
std::string disk;
MsgQId back = 0;

const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nENABLEPRINTED=Yes\nMAXPRINTED=3\n"
    "QUEUETYPE=direct\n1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n"
    "2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\nJOBLOG=/scsi0/joblog.dat\nPPD_FILE=/scsi0/a.ppd\n";

// Text of the file beside the disk. No input writes it to the disk, so finding it in a reply means
// a path left /scsi0.
const char* const kSecret = "top secret file";

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    top = fuzz::scratchFolder("rqm");
    disk = top + "/disk";
    std::filesystem::create_directories(disk);
    fuzz::writeFile(top + "/outside", reinterpret_cast<const std::uint8_t*>(kSecret), std::strlen(kSecret));
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    fuzz::writeFile(disk + "/initdict", reinterpret_cast<const std::uint8_t*>(kDictionary), std::strlen(kDictionary));
    fuzz::check(dictInit() == 0, "no system dictionary");
    back = msgQCreate(4000, kTaskMsgLength, MSG_Q_FIFO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kRqmReplySize)
        return 0;
    PQMReset();
    // The dictionary is written once at start-up, so it has to survive the emptying; the password
    // file and folders are made afresh for each input.
    fuzz::emptyFolder(disk, [](const std::string& n) { return n == "initdict" || n == "DA_Zuraru"; });
    std::filesystem::create_directories(disk + "/spool/jobconf");
    std::filesystem::create_directories(disk + "/tmp");
    const char user[] = "ann: pw: 5 : 1 :\n";
    // The size leaves out the terminating zero, so the file ends with its line end.
    fuzz::writeFile(disk + "/spool/passwd", reinterpret_cast<const std::uint8_t*>(user), sizeof user - 1);
    fuzz::check(PQMInitialize() == 0, "no queue manager");
    PQMAppendJob(PQMCreateJob(1, 2), 1, 1);

    std::string request(reinterpret_cast<const char*>(data), size);
    // Cuts the request at its first zero byte: the five bytes Q, M, 0, A, B become QM.
    request = request.c_str(); // as the task terminates it
    RqmJob job;
    job.backChannel = back;
    job.unknown = "Unknown";
    dealWithQuery(&job, request.c_str(), kRqmConfigFormat);
    // Checked one way only: a QMLogin request may also fail and leave the flag clear.
    fuzz::check(!job.loggedIn || request.rfind("QMLogin", 0) == 0, "logged in without a login");
    // The bytes as a name to serve, after a login.
    job.loggedIn = true;
    // The same bytes now serve as a file name, so an input of ../outside asks for the secret file.
    std::string fileRequest = "QMGetThisFile " + request;
    dealWithQuery(&job, fileRequest.c_str(), kRqmConfigFormat);
    // Both requests answer on the one queue, which is read only now, so two ends are due. Draining
    // it also keeps these replies from being counted with the next input's.
    int ends = 0;
    std::string reply;
    TaskMsg m;
    while (msgQReceive(back, &m, sizeof m, NO_WAIT) != ERROR) {
        fuzz::check(m.type == WriteData, "a reply that is no WriteData");
        fuzz::check(ends < 2, "a reply after its end");
        if (!m.b) {
            ++ends;
            continue;
        }
        fuzz::check(m.c >= 0 && m.c <= kRqmReplySize, "a reply piece of " + std::to_string(m.c) + " bytes");
        reply.append(reinterpret_cast<char*>(m.b), std::size_t(m.c));
        // The receiver owns each piece's block and frees it once its bytes are copied.
        sysFree(reinterpret_cast<char*>(m.b));
    }
    fuzz::check(ends == 2, "a reply without exactly one end");
    // Searching the joined pieces also finds the secret when it is split between two of them.
    fuzz::check(reply.find(kSecret) == std::string::npos, "a file outside the disk was served");
    for (const auto& e : std::filesystem::directory_iterator(top)) {
        std::string n = e.path().filename().string();
        fuzz::check(n == "disk" || n == "outside", "a request wrote outside the disk: " + n);
    }
    return 0;
}
