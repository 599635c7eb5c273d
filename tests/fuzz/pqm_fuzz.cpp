// The print queue manager's files as found on the disk at a start: the
// bytes are the record file, the statistics file and the user and group
// file (two 16-bit big-endian lengths give the first two).  The manager
// must start or refuse with a note, deliver every job's information with
// its texts ended, walk every queue list to an end, and go on working:
// spool a job, duplicate, move and destroy it, check a password.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "platform/ios.h"
#include "server/pqm.h"

namespace {

std::string disk;

const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nENABLEPRINTED=Yes\nMAXPRINTED=3\n"
    "QUEUETYPE=direct\n1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n"
    "2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n3PSQUEUEDIR=/scsi0/spool/lpq3\n3QUEUETYPE=printed\n"
    "4PSQUEUEDIR=/scsi0/spool/lpq4\n4QUEUETYPE=invisible\n";

template <std::size_t N>
void ended(const char (&field)[N], const char* what)
{
    fuzz::check(std::memchr(field, '\0', N) != nullptr, std::string("a text without its end: ") + what);
}

int checkInfo(PQMJobInfo* info, void*, int count)
{
    ended(info->user, "user");
    ended(info->job, "job");
    ended(info->custom1, "custom 1");
    ended(info->custom2, "custom 2");
    ended(info->errorText, "error");
    ended(info->atalkQueueName, "AppleTalk queue");
    ended(info->lpdQueueName, "LPD queue");
    ended(info->lpdMachine, "LPD machine");
    ended(info->reserved, "reserved");
    ended(info->device, "device");
    ended(info->queueDir, "directory");
    fuzz::check(count <= kPQMMaxJobs, "more jobs than numbers");
    return 0;
}

void walkQueues()
{
    for (int q = 0; q < kPQMQueues; ++q) {
        // A corrupt file may link a list in a circle: the caller's walk is
        // cut here; the manager's own walks stop by themselves.
        int steps = 0;
        for (int job = PQMGetHead(q); job >= 0 && steps < 300; job = PQMGetNextJob(job))
            ++steps;
        PQMForJobsInQueue(q, 2, checkInfo, nullptr);
        QueueStats s;
        PQMGetQueueStats(q, 0, &s);
    }
}

void work()
{
    int job = PQMCreateJob(1, 2);
    if (job < 0)
        return;
    if (FileStream* f = PQMOpenSubFile(job, 0)) {
        f->write("%!PS-Adobe-3.0\n%%Title: (t)\n", 1, 28);
        FileStream::close(f);
    }
    char path[kPQMPathSize];
    PQMGetTempPath(job, 0, path);
    PQMSubmitSubFile(path, job, 0);
    PQMAppendJob(job, 1, 1);
    if (FileStream* f = PQMOpenSubFile(job, 0)) {
        PQMParsePSFile(f, job);
        FileStream::close(f);
    }
    int dup = -1;
    PQMDupInsertJob(job, 2, 1, &dup);
    PQMInsertJob(job, 2, 0);
    PQMDestroyJob(job);
    if (dup >= 0)
        PQMDestroyJob(dup);
    PQMAuthCleartxt("ann", "secret");
    walkQueues();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("pqm");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    fuzz::writeFile(disk + "/initdict", reinterpret_cast<const std::uint8_t*>(kDictionary), std::strlen(kDictionary));
    fuzz::check(dictInit() == 0, "no system dictionary");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || size > (1u << 16))
        return 0;
    std::size_t records = std::size_t(data[0]) << 8 | data[1];
    std::size_t stats = std::size_t(data[2]) << 8 | data[3];
    const std::uint8_t* p = data + 4;
    std::size_t left = size - 4;
    records = records < left ? records : left;
    left -= records;
    stats = stats < left ? stats : left;
    left -= stats;

    PQMReset();
    fuzz::emptyFolder(disk, [](const std::string& name) { return name == "initdict" || name == "DA_Zuraru"; });
    std::filesystem::create_directories(disk + "/spool");
    fuzz::writeFile(disk + "/spool/jobinfo.dat", p, records);
    fuzz::writeFile(disk + "/spool/qstat.dat", p + records, stats);
    fuzz::writeFile(disk + "/spool/passwd", p + records + stats, left);

    int r = PQMInitialize();
    if (r != 0) {
        fuzz::check(std::filesystem::exists(disk + "/pqmfailed"), "a refused start without its note");
        return 0;
    }
    PQMForAllJobs(checkInfo, nullptr);
    walkQueues();
    work();
    Local_PQMShutdown();
    // A second start reads back what the first left.
    PQMReset();
    fuzz::check(PQMInitialize() == 0, "the manager does not start again from its own files");
    PQMForAllJobs(checkInfo, nullptr);
    PQMReset();
    return 0;
}
