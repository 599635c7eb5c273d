// A disk with the system dictionary, the queue manager and a disk budget,
// for the spooler, the despooler and the query services: queue 1 prints,
// queue 2 holds, queue 3 keeps printed jobs.
#pragma once

#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/jobis.h"
#include "host/service/misc.h"
#include "server/pqm.h"
#include "server/resLib.h"

inline const char* const kSpoolDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nENABLEPRINTED=Yes\nMAXPRINTED=20\nQUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n"
    "3PSQUEUEDIR=/scsi0/spool/lpq3\n3QUEUETYPE=printed\n"
    "PSLIBDIR=/scsi0/spool/pslib\nFONTDIR=/scsi0/fontdir\nPPD_FILE=/scsi0/q415/q415.ppd\n";

class SpoolDiskTest : public SystemDictTest {
protected:
    std::uint64_t capacity() const override { return 64ull << 20; }
    void prepareDisk() override
    {
        put("initdict", dictionary());
        put("spool/passwd", "ann: secret123: 5 : 1 :\n");
        put("tmp/.keep", "");
    }
    virtual std::string dictionary() { return kSpoolDictionary; }
    void SetUp() override
    {
        PQMReset();
        SystemDictTest::SetUp();
        ASSERT_EQ(PQMInitialize(), 0);
        // No job at work: its records would name jobs of the queues before.
        initJobIsList();
        ASSERT_EQ(S_ForceBrainAvailUpdate(), 0);
    }
    void TearDown() override
    {
        PQMReset();
        RESLibraryReset();
        SystemDictTest::TearDown();
    }

    std::vector<int> queueJobs(int queue)
    {
        std::vector<int> jobs;
        for (int j = PQMGetHead(queue); j >= 0 && jobs.size() < 50; j = PQMGetNextJob(j))
            jobs.push_back(j);
        return jobs;
    }
};
