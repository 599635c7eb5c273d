// The print queue manager on a disk folder: records, spool names, queue
// lists, duplicates, restarts, statistics and the user file.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "server/pqm.h"

namespace pqmTest {
namespace {

// Checks the queue manager both through its calls and through what it leaves on disk: job records,
// spooled files and saved statistics. The fixture resets the manager and prepares a dictionary and
// a user file; the tests call PQMInitialize themselves, so they can alter the disk first. spool()
// takes a job from creation into a queue, and queueList() walks that queue and verifies its links
// both ways. restart() drops the manager's memory but keeps the disk, so what is found afterwards
// was rebuilt from files. The dictionary sets up queue 0 as direct, 1 as print, 2 as hold, 3 as
// printed and 4 as invisible.
const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\n"
    "PQMQSTAT=/scsi0/spool/qstat.dat\n"
    "PQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nENABLEPRINTED=Yes\nMAXPRINTED=3\n"
    "QUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n"
    "2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n"
    "3PSQUEUEDIR=/scsi0/spool/lpq3\n3QUEUETYPE=printed\n"
    "4PSQUEUEDIR=/scsi0/spool/lpq4\n4QUEUETYPE=invisible\n"
    "DEFAULTDEVICE=q415\n";

class PQMTest : public SystemDictTest {
protected:
    void prepareDisk() override
    {
        put("initdict", dictionary());
        put("spool/passwd", "# users\nann: secret123: 5 : 1 :\n");
    }
    // Virtual so that a derived fixture can change the queue types and still use the rest of the
    // disk set-up.
    virtual std::string dictionary() { return kDictionary; }
    void SetUp() override
    {
        // The manager's state belongs to the process, not to the fixture, so it is reset at both
        // ends to keep one test's queues out of the next.
        PQMReset();
        SystemDictTest::SetUp();
    }
    void TearDown() override
    {
        PQMReset();
        SystemDictTest::TearDown();
    }

    void restart()
    {
        // There is no shutdown first, so statistics counted since the last start are lost here,
        // while job records come back from the disk. A test that wants its counts kept calls
        // Local_PQMShutdown before this.
        PQMReset();
        ASSERT_EQ(PQMInitialize(), 0);
    }

    // A job spooled with one sub-file and appended to the queue.
    int spool(int queue, const std::string& data = "%!PS-Adobe-3.0\nshowpage\n", int source = 2)
    {
        int job = PQMCreateJob(queue, source);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns int. The stream therefore needs its own null check before the
        // write.
        EXPECT_GE(job, 0);
        FileStream* f = PQMOpenSubFile(job, 0);
        EXPECT_NE(f, nullptr);
        if (f) {
            f->write(data.data(), 1, data.size());
            FileStream::close(f);
        }
        char tmp[kPQMPathSize];
        PQMGetTempPath(job, 0, tmp);
        // The data is written under the .TMP name, and submitting turns it into the .SPL file that
        // belongs to a finished job. This has to come before the append: a job that is still
        // spooling at a restart is deleted together with its .TMP file.
        EXPECT_EQ(PQMSubmitSubFile(tmp, job, 0), 0);
        EXPECT_EQ(PQMAppendJob(job, queue, 1), 0);
        return job;
    }

    std::vector<int> queueList(int queue)
    {
        std::vector<int> jobs;
        // The limit of 50 ends the walk if the links form a ring, so a broken list fails the
        // comparison instead of hanging the test.
        for (int j = PQMGetHead(queue); j >= 0 && jobs.size() < 50; j = PQMGetNextJob(j))
            jobs.push_back(j);
        // The previous links run the other way.
        std::vector<int> back;
        for (std::size_t i = jobs.size(); i-- > 0;) {
            JOBINFO r;
            EXPECT_EQ(PQMReadJobRecord(jobs[i], &r), 0);
            // For a queue holding jobs 3 and 5, job 3 must have -1 as its previous job and job 5
            // must have 3.
            EXPECT_EQ(r.previous, i ? jobs[i - 1] : -1) << "job " << jobs[i];
            EXPECT_EQ(r.queue, queue);
            EXPECT_EQ(r.state, kJobQueued);
        }
        return jobs;
    }

    int state(int job)
    {
        JOBINFO r;
        // A freed job still has a readable record: the read returns 0 and the state is kJobFree.
        // JobNotFound comes for numbers past the end of the record file.
        EXPECT_EQ(PQMReadJobRecord(job, &r), 0);
        return r.state;
    }

    // A record file written from the host: job n in the given state and queue.
    void writeRecords(int count, int stateOfAll, int queue)
    {
        // Replaces the whole record file, so call this before PQMInitialize, which reads it.
        // Records are written in number order without gaps because a record's place in the file is
        // its job number. No spooled files are made for these jobs.
        std::ofstream out(host("spool/jobinfo.dat"), std::ios::binary | std::ios::trunc);
        std::uint8_t bytes[kPQMRecordSize];
        for (int n = 0; n < count; ++n) {
            JOBINFO r;
            r.jobNumber = n;
            r.state = stateOfAll;
            r.queue = queue;
            r.refCount = 1;
            PQMRecordToBytes(r, bytes);
            out.write(reinterpret_cast<const char*>(bytes), kPQMRecordSize);
        }
    }
};

using Jobs = std::vector<int>;

TEST_F(PQMTest, RecordsSitAtTheirIndexBigEndian)
{
    ASSERT_EQ(PQMInitialize(), 0);
    // These twelve use up numbers 0 to 11, so the spooled job gets 12. A number other than zero
    // shows that the record's place, its byte order and the zero padding in the file name are
    // right.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(PQMCreateJob(2, 1), i);
    int job = spool(1);
    ASSERT_EQ(job, 12);
    std::string file = get("spool/jobinfo.dat");
    ASSERT_EQ(file.size(), 13u * kPQMRecordSize);
    // Picks out the four bytes one by one, so the check sees the order in the file whatever the
    // byte order of the host.
    auto word = [&](int n, int offset) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + n * kPQMRecordSize + offset;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(word(12, 0), (std::vector<int>{0, 0, 0, 12}));    // job number
    EXPECT_EQ(word(12, 392), (std::vector<int>{0, 0, 0, 1}));   // queue
    EXPECT_EQ(word(12, 396), (std::vector<int>{0, 0, 0, 2}));   // source: TCP
    EXPECT_EQ(word(12, 412), (std::vector<int>{0, 0, 0, 2}));   // queued
    EXPECT_EQ(word(12, 500), (std::vector<int>{255, 255, 255, 255})); // a real job
    // The length of 5 is given so that the comparison includes the terminating zero; built from
    // the literal alone, the string would end before it.
    EXPECT_EQ(file.substr(12 * kPQMRecordSize + 376, 5), std::string("q415\0", 5));
    // Sub-file 0 of job 12 from LPD in queue 1.
    EXPECT_TRUE(exists("spool/lpq1/1001200LQ.SPL"));
    char path[kPQMPathSize];
    EXPECT_STREQ(Local_PQMGetSubFilePath(12, 0, path), "/scsi0/spool/lpq1/1001200LQ.SPL");
    // Only the name is built here, with 03 for the sub-file and .TMP as the ending; job 12 has no
    // sub-file 3.
    EXPECT_STREQ(PQMGetTempPath(12, 3, path), "/scsi0/spool/lpq1/1001203LQ.TMP");

    JOBINFO r, untouched;
    // A known pattern fills the buffer so that the comparison below can show that none of the
    // failing reads wrote to it.
    std::memset(static_cast<void*>(&untouched), 0x5A, sizeof untouched);
    r = untouched;
    // Job numbers run from 0 to 9999, and anything outside gives ParamErr. Number 13 is in that
    // range but past the last of the 13 records, so it gives JobNotFound instead.
    EXPECT_EQ(PQMReadJobRecord(10000, &r), ParamErr);
    EXPECT_EQ(PQMReadJobRecord(-1, &r), ParamErr);
    EXPECT_EQ(PQMWriteJobRecord(10000, &r), ParamErr);
    EXPECT_EQ(PQMReadJobRecord(13, &r), JobNotFound);
    EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0) << "a failed read leaves the buffer alone";
    PQMJobInfo info;
    EXPECT_EQ(PQMGetJobInfo(13, &info), JobNotFound);
    // Without a callback the walk merely counts. The twelve jobs that were created but never
    // appended are included, hence 13.
    EXPECT_EQ(PQMForAllJobs(nullptr, nullptr), 13);
}

TEST_F(PQMTest, SpoolNamesAndPatterns)
{
    char b[32];
    // The value -2 puts question marks over the full width of a field: one for the queue, four for
    // the job, two for the sub-file and one for each letter. The last argument picks the ending:
    // -1 gives .*, -3 gives .SPL and -4 gives .TMP.
    EXPECT_STREQ(Local_PQMConstructFileName(b, -2, -2, 0, -2, -2, -3), "?????00??.SPL");
    EXPECT_STREQ(Local_PQMConstructFileName(b, 1, 12, -2, -2, 'Q', -1), "10012???Q.*");
    EXPECT_STREQ(Local_PQMConstructFileName(b, 7, 9999, 99, 'D', 'Q', -4), "7999999DQ.TMP");
    EXPECT_STREQ(Local_PQMConstructFileName(b, 1, 2, 100, 'A', 'Q', -3), "10002??AQ.SPL")
        << "a sub-file number the name cannot hold is no number";
    int q, j, n, s, o, e;
    Local_PQMDeconstructFileName("1001200LQ.SPL", &q, &j, &n, &s, &o, &e);
    EXPECT_EQ((std::vector<int>{q, j, n, s, o, e}), (std::vector<int>{1, 12, 0, 'L', 'Q', -3}));
    Local_PQMDeconstructFileName("?????00??.TMP", &q, &j, &n, &s, &o, &e);
    // Taking a name apart mirrors building it, so question marks come back as -2 and the ending as
    // its negative code. A name that does not have this form is reported by a job number of -1, as
    // the next case shows.
    EXPECT_EQ((std::vector<int>{q, j, n, s, o, e}), (std::vector<int>{-2, -2, 0, -2, -2, -4}));
    Local_PQMDeconstructFileName("short", &q, &j, &n, &s, &o, &e);
    EXPECT_EQ(j, -1);
    // Sources without a letter of their own, here 0 and 9, get U.
    for (auto [source, letter] : {std::pair{1, 'A'}, {2, 'L'}, {3, 'N'}, {4, 'C'}, {7, 'D'}, {0, 'U'}, {9, 'U'}})
        EXPECT_EQ(PQMSourceLetter(source), letter);

    ASSERT_EQ(PQMInitialize(), 0);
    int job = PQMCreateJob(1, 1);
    char path[kPQMPathSize];
    EXPECT_NE(Local_PQMGetTempPath(job, 99, path), nullptr);
    EXPECT_EQ(Local_PQMGetTempPath(job, 100, path), nullptr) << "the name holds two digits";
    EXPECT_EQ(Local_PQMGetTempPath(job, 256, path), nullptr);
    EXPECT_EQ(PQMOpenSubFile(job, 100), nullptr);
    EXPECT_EQ(PQMOpenSubFile(job + 1, 0), nullptr) << "a job beyond the file";
}

TEST_F(PQMTest, JobNumbersStartFromZeroAfterEachStartAndSkipThoseInUse)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int kept = spool(1);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(PQMCreateJob(1, 2), 1); // left spooling: a restart deletes it
    restart();
    EXPECT_EQ(state(1), kJobFree);
    // The search begins at 0 again after the start, passes over job 0, which is still queued, and
    // takes 1, which the restart has freed.
    EXPECT_EQ(PQMCreateJob(1, 2), 1);
    EXPECT_EQ(PQMCreateJob(1, 2), 2);
}

TEST_F(PQMTest, NumbersWrapAfter9999AndRunOut)
{
    writeRecords(kPQMMaxJobs - 1, kJobTaken, 2); // 0 to 9998 taken in the hold queue
    ASSERT_EQ(PQMInitialize(), 0);
    EXPECT_EQ(PQMCreateJob(2, 1), 9999);
    // All 10000 numbers are now in use. The search goes round once and gives up with an error
    // instead of reusing a job that exists.
    EXPECT_EQ(PQMCreateJob(2, 1), NoJobNums);
    ASSERT_EQ(PQMDestroyJob(5), 0);
    EXPECT_EQ(PQMCreateJob(2, 1), 5) << "the search wrapped to 0";
}

TEST_F(PQMTest, InsertAndDuplicatePositions)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int a = spool(1), b = spool(1), c = spool(1), d = spool(2);
    ASSERT_EQ(queueList(1), (Jobs{a, b, c}));
    // Inserting also moves a job between queues. The queue is the first digit of the file name, so
    // the file of job 3 goes from 2000300LQ.SPL in lpq2 to 1000300LQ.SPL in lpq1.
    EXPECT_EQ(PQMInsertJob(d, 1, 1), 0);
    EXPECT_EQ(queueList(1), (Jobs{a, d, b, c})) << "position 1 makes it second";
    EXPECT_TRUE(queueList(2).empty());
    EXPECT_TRUE(exists("spool/lpq1/1000300LQ.SPL")) << "its files moved with it";
    EXPECT_FALSE(exists("spool/lpq2/2000300LQ.SPL"));
    EXPECT_EQ(PQMInsertJob(d, 1, 9), 0);
    EXPECT_EQ(queueList(1), (Jobs{a, b, c, d})) << "past the end: last";
    EXPECT_EQ(PQMInsertJob(c, 1, 0), 0);
    EXPECT_EQ(queueList(1), (Jobs{c, a, b, d})) << "position 0: the head";
    // A position past the end of the list, such as 9, is accepted and means last, but 10000 is out
    // of range and is refused before anything moves.
    EXPECT_EQ(PQMInsertJob(c, 1, 10000), ParamErr);
    EXPECT_EQ(PQMInsertJob(c, 6, 1), BadQueueNum);

    int dup = -1;
    EXPECT_EQ(PQMDupInsertJob(a, 1, 0, &dup), 0);
    EXPECT_EQ(queueList(1), (Jobs{c, a, b, d, dup})) << "a copy at position 0 goes to the tail";
    int dup2 = -1;
    EXPECT_EQ(PQMDupInsertJob(dup, 1, 2, &dup2), 0);
    EXPECT_EQ(queueList(1), (Jobs{c, a, dup2, b, d, dup}));
    JOBINFO real, copy;
    ASSERT_EQ(PQMReadJobRecord(a, &real), 0);
    ASSERT_EQ(PQMReadJobRecord(dup2, &copy), 0);
    // The count is 1 for the job itself and 1 for each of its two copies. The copy made from dup
    // is counted here too, because it refers to the real job and not to dup.
    EXPECT_EQ(real.refCount, 3);
    EXPECT_EQ(copy.realJob, a) << "a duplicate of a duplicate uses the real job's files";
    EXPECT_EQ(copy.subFiles, real.subFiles);
    EXPECT_EQ(copy.totalBytes, real.totalBytes);
    char marker[kPQMPathSize];
    ASSERT_NE(Local_PQMGetSubFilePath(dup2, 0, marker), nullptr);
    // A copy has a file of its own, but it holds just a line naming the real job. Cutting 7
    // characters removes "/scsi0/", which leaves the path relative to the disk root that get()
    // expects.
    EXPECT_EQ(get(std::string(marker).substr(7)), "Job duplicated from job     0");
    // The duplicate's sub-file is the real job's.
    FileStream* f = PQMOpenSubFile(dup2, 0);
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    f->gets(line, sizeof line);
    FileStream::close(f);
    EXPECT_STREQ(line, "%!PS-Adobe-3.0\n");
}

TEST_F(PQMTest, DestroyingADuplicatedJobMovesItToTheInvisibleQueue)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int a = spool(1);
    int dup = -1;
    ASSERT_EQ(PQMDupInsertJob(a, 2, 0, &dup), 0);
    EXPECT_EQ(PQMDestroyJob(a), 0);
    EXPECT_EQ(queueList(1), Jobs{});
    // The job cannot be freed while the copy still reads its files, so it is parked in queue 4 and
    // its file is renamed to match. Destroying the copy then frees both.
    EXPECT_EQ(queueList(4), Jobs{a});
    EXPECT_TRUE(exists("spool/lpq4/4000000LQ.SPL"));
    FileStream* f = PQMOpenSubFile(dup, 0);
    ASSERT_NE(f, nullptr) << "the duplicate still reads the real job's files";
    FileStream::close(f);
    EXPECT_EQ(PQMDestroyJob(dup), 0);
    EXPECT_EQ(state(a), kJobFree) << "the last duplicate takes the real job with it";
    EXPECT_EQ(state(dup), kJobFree);
    EXPECT_EQ(queueList(4), Jobs{});
    EXPECT_FALSE(exists("spool/lpq4/4000000LQ.SPL"));
    EXPECT_FALSE(exists("spool/lpq2/2000100LQ.SPL"));
    EXPECT_EQ(PQMDestroyJob(a), JobNotFound);
}

// The same disk with no invisible queue: queue 4 gets another type, so a destroyed job that still
// has copies cannot be moved there and must be kept by its state alone.
class PQMNoInvisibleTest : public PQMTest {
    std::string dictionary() override
    {
        std::string d = kDictionary;
        // 20 is the length of "4QUEUETYPE=invisible"; the new text is padded with blanks to the
        // same length.
        d.replace(d.find("4QUEUETYPE=invisible"), 20, "4QUEUETYPE=error    ");
        return d;
    }
};

// Without an invisible queue to keep it, a job destroyed while copies of it
// remain leaves its queue all the same (its owner asked for it to go), and
// its files stay for the copies until the last of them goes.
TEST_F(PQMNoInvisibleTest, AJobWithCopiesLeavesItsQueueAndItsFilesGoWithTheLastCopy)
{
    ASSERT_EQ(PQMInitialize(), 0);
    // One copy goes to the print queue and one to the hold queue, so the real job has to outlive
    // copies in different queues, and also the first of them to be destroyed.
    int a = spool(1, "%!PS-Adobe-3.0\n(real) print\n"), dup = -1, held = -1;
    ASSERT_EQ(PQMDupInsertJob(a, 1, 0, &dup), 0);
    ASSERT_EQ(PQMDupInsertJob(a, 2, 0, &held), 0);
    EXPECT_EQ(PQMDestroyJob(a), 0);
    EXPECT_EQ(queueList(1), Jobs{dup});
    EXPECT_EQ(state(a), kJobKeptForCopies);
    EXPECT_TRUE(exists("spool/lpq1/1000000LQ.SPL")) << "the copies print from its files";
    // Gone for its owner: no second removal, no move, no copy of it.
    EXPECT_EQ(PQMDestroyJob(a), JobNotFound);
    EXPECT_EQ(PQMInsertJob(a, 1, 0), JobNotFound);
    int again = -1;
    EXPECT_EQ(PQMDupInsertJob(a, 1, 0, &again), JobNotFound);
    EXPECT_EQ(PQMAppendJob(a, 3, 0), JobNotFound);
    EXPECT_EQ(queueList(1), Jobs{dup});
    EXPECT_EQ(queueList(3), Jobs{});
    // A restart puts it back into no queue.
    restart();
    EXPECT_EQ(queueList(1), Jobs{dup});
    EXPECT_EQ(queueList(2), Jobs{held});
    EXPECT_EQ(state(a), kJobKeptForCopies);
    FileStream* f = PQMOpenSubFile(dup, 0);
    ASSERT_NE(f, nullptr);
    char line[64] = {};
    f->gets(line, sizeof line);
    // The second line is the one to compare: it occurs in the real job's data and not in the
    // one-line note that a copy keeps as its own file.
    f->gets(line, sizeof line);
    FileStream::close(f);
    EXPECT_STREQ(line, "(real) print\n") << "a copy still reads the real job's files";
    EXPECT_EQ(PQMDestroyJob(dup), 0);
    EXPECT_EQ(state(a), kJobKeptForCopies) << "one copy remains";
    EXPECT_TRUE(exists("spool/lpq1/1000000LQ.SPL"));
    EXPECT_EQ(PQMDestroyJob(held), 0);
    EXPECT_EQ(state(a), kJobFree) << "the last copy takes it along";
    EXPECT_FALSE(exists("spool/lpq1/1000000LQ.SPL"));
    EXPECT_TRUE(queueList(1).empty());
    EXPECT_TRUE(queueList(2).empty());
}

// The direct queue's jobs come straight from their connections and none is
// taken from it to print: a move or a copy into it is refused, and the job
// stays where it was.
TEST_F(PQMTest, NoJobIsMovedOrCopiedIntoTheDirectQueue)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int a = spool(2), b = spool(2);
    // The refusal must not depend on the position, so the head, a place inside the list and one
    // past its end are tried.
    for (int position : {0, 1, 5}) {
        EXPECT_EQ(PQMInsertJob(a, 0, position), BadQueueNum) << position;
        int dup = -1;
        EXPECT_EQ(PQMDupInsertJob(a, 0, position, &dup), BadQueueNum) << position;
        EXPECT_EQ(dup, -1);
    }
    EXPECT_EQ(queueList(2), (Jobs{a, b}));
    EXPECT_EQ(queueList(0), Jobs{});
    JOBINFO r;
    ASSERT_EQ(PQMReadJobRecord(a, &r), 0);
    EXPECT_EQ(r.refCount, 1) << "no copy counted";
    EXPECT_TRUE(exists("spool/lpq2/2000000LQ.SPL")) << "its files stay in its queue";
    // A copy takes a job number like any other job. A refused copy that had already claimed one
    // would push this number beyond b + 1.
    int made = PQMCreateJob(1, 2);
    EXPECT_EQ(made, b + 1) << "no job number was used up";
    // Moves between the other queues go on.
    EXPECT_EQ(PQMInsertJob(a, 1, 0), 0);
    EXPECT_EQ(queueList(1), Jobs{a});
}

// A global, because the hook takes no arguments and so has nowhere to receive a counter from the
// test.
int queuedCount = 0;
void countQueued() { ++queuedCount; }

TEST_F(PQMTest, ARestartRequeuesATakenJobAndDeletesASpoolingOne)
{
    ASSERT_EQ(PQMInitialize(), 0);
    // The jobs get the numbers 0, 1 and 2 here, then 3 for the spooling one and 4 for the lost
    // one; the file names below depend on this order.
    int a = spool(1), b = spool(1), held = spool(2);
    ASSERT_EQ(PQMRemoveJob(b), 0); // the despooler took it
    EXPECT_EQ(PQMJobIsTaken(b), 1);
    int spooling = PQMCreateJob(1, 2);
    FileStream* f = PQMOpenSubFile(spooling, 0);
    ASSERT_NE(f, nullptr);
    FileStream::close(f);
    ASSERT_TRUE(exists("spool/lpq1/1000300LQ.TMP"));
    // A queued job whose files are gone is dropped too.
    int lost = spool(1);
    std::filesystem::remove(host("spool/lpq1/1000400LQ.SPL"));

    queuedCount = 0;
    // Set before the restart because queued jobs are announced while the manager starts, and
    // cleared afterwards so that later tests do not call it.
    PQMSetJobQueuedHook(countQueued);
    restart();
    PQMSetJobQueuedHook(nullptr);
    EXPECT_EQ(queueList(1), (Jobs{b, a})) << "the taken job is back at the head";
    EXPECT_EQ(queueList(2), Jobs{held});
    EXPECT_EQ(state(spooling), kJobFree);
    EXPECT_EQ(state(lost), kJobFree);
    EXPECT_FALSE(exists("spool/lpq1/1000300LQ.TMP"));
    // Jobs a and b are in the print queue and count. The job in the hold queue is restored as
    // well, but that queue does not print, so it is not announced.
    EXPECT_EQ(queuedCount, 2) << "the despooler learns of each printable job";
}

// The printer works on one job while the interpreter takes the next: a
// restart puts every taken job back before the queued ones, in the order
// they were taken, which is the order they were made in whatever their
// numbers (numbers are handed out afresh at each start).
TEST_F(PQMTest, ARestartKeepsTheOrderOfSeveralTakenJobs)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int a = spool(1), b = spool(1), c = spool(1), d = spool(1), e = spool(1);
    // d and e were made before a, b and c (in an earlier run: higher
    // numbers, earlier times); b and c in the same second.
    auto made = [&](int job, std::int32_t when) {
        JOBINFO r;
        ASSERT_EQ(PQMReadJobRecord(job, &r), 0);
        r.created = when;
        ASSERT_EQ(PQMWriteJobRecord(job, &r), 0);
    };
    made(d, 1000);
    made(e, 1001);
    made(a, 2000);
    made(b, 2001);
    made(c, 2001);
    // Job c stays queued, so the restart has four taken jobs to sort and one to keep behind them.
    for (int job : {d, e, a, b})
        ASSERT_EQ(PQMRemoveJob(job), 0);

    queuedCount = 0;
    PQMSetJobQueuedHook(countQueued);
    restart();
    PQMSetJobQueuedHook(nullptr);
    // By creation time the taken jobs are d (1000), e (1001), a (2000) and b (2001); sorting by
    // number would give a, b, d, e. Job c has the same time as b but was still queued, so it
    // follows.
    EXPECT_EQ(queueList(1), (Jobs{d, e, a, b, c}));
    EXPECT_EQ(queuedCount, 5);
}

TEST_F(PQMTest, ThePrintedQueueKeepsItsNewestJobs)
{
    ASSERT_EQ(PQMInitialize(), 0);
    Jobs jobs;
    for (int i = 0; i < 4; ++i)
        jobs.push_back(spool(3));
    // MAXPRINTED is 3, so appending the fourth job drops the oldest one and frees its record.
    EXPECT_EQ(queueList(3), (Jobs{jobs[1], jobs[2], jobs[3]}));
    EXPECT_EQ(state(jobs[0]), kJobFree);
}

TEST_F(PQMTest, StatisticsCountAndSurviveARestart)
{
    ASSERT_EQ(PQMInitialize(), 0);
    std::string saved = get("spool/qstat.dat");
    EXPECT_EQ(saved.substr(0, 2), "5\n");
    // The file holds the number of queues as text and a newline, 2 bytes here, followed by two
    // sets of statistics for each of the five queues.
    EXPECT_EQ(saved.size(), 2u + 5 * 2 * kPQMStatsSize);
    spool(1);
    int held = spool(1);
    ASSERT_EQ(PQMSetJobAttribute(held, 1), 0);
    QueueStats s;
    ASSERT_NE(PQMGetQueueStats(1, 0, &s), nullptr);
    EXPECT_EQ(s.jobsCreated, 2);
    EXPECT_EQ(s.jobsWaiting, 1) << "a job with an attribute is not waiting";
    // The minimum starts at the largest 32-bit signed value, so the first finished job replaces it
    // whatever its size.
    EXPECT_EQ(s.MinJobSize, 0x7FFFFFFF);
    // There are two sets, 0 and 1, so set 2 gives a null pointer, as does a queue that is not
    // configured.
    EXPECT_EQ(PQMGetQueueStats(1, 2, &s), nullptr);
    EXPECT_EQ(PQMGetQueueStats(6, 0, &s), nullptr);
    QueueStats sys;
    PQMGetSystemStats(1, &sys);
    EXPECT_EQ(sys.jobsCreated, 2);
    EXPECT_EQ(sys.resetTime, 0);

    PQMReset(); // nothing saved since the start
    ASSERT_EQ(PQMInitialize(), 0);
    ASSERT_NE(PQMGetQueueStats(1, 0, &s), nullptr);
    EXPECT_EQ(s.jobsCreated, 0);
    spool(1);
    Local_PQMShutdown();
    restart();
    ASSERT_NE(PQMGetQueueStats(1, 1, &s), nullptr);
    EXPECT_EQ(s.jobsCreated, 1) << "saved at the shutdown, read back at the start";

    // A file for another number of queues is reset.
    put("spool/qstat.dat", "4\n" + std::string(4 * 2 * kPQMStatsSize, '\x01'));
    restart();
    ASSERT_NE(PQMGetQueueStats(1, 0, &s), nullptr);
    EXPECT_EQ(s.jobsCreated, 0);
    EXPECT_EQ(get("spool/qstat.dat").substr(0, 2), "5\n");
}

TEST_F(PQMTest, DescriptorsFromTheSpooledFile)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int job = spool(1, "%!PS-Adobe-3.0\r\n%%Title: (Report \\(draft\\)\tone) x\r\n%%For: Ann\r\n"
                       "%%ORVCustom1: c\\101one\r\n%%EndComments\r\n%%For: Bob\r\n");
    FileStream* f = PQMOpenSubFile(job, 0);
    ASSERT_NE(f, nullptr);
    PQMParsePSFile(f, job);
    FileStream::close(f);
    PQMJobInfo info;
    ASSERT_EQ(PQMGetJobInfo(job, &info), 0);
    // The title ends at the closing parenthesis that has no backslash, so " x" is dropped.
    // Backslashes before inner parentheses stay in the text, and the tab becomes a blank.
    EXPECT_STREQ(info.job, "Report \\(draft\\) one");
    // The second %%For line comes after %%EndComments, where the search for descriptors has ended,
    // so Bob does not replace Ann.
    EXPECT_STREQ(info.user, "Ann");
    // Here the escape is resolved: \101 is octal for the letter A.
    EXPECT_STREQ(info.custom1, "cAone");
    EXPECT_STREQ(info.lpdQueueName, "");
    EXPECT_STREQ(info.queueDir, "/scsi0/spool/lpq1");
    // Counted from 1 in this call, whereas the walk with PQMForJobsInQueue passes positions that
    // start at 0.
    EXPECT_EQ(info.position, 1);

    int font = spool(1, "%!PS-AdobeFont-1.0: Body\n");
    f = PQMOpenSubFile(font, 0);
    ASSERT_NE(f, nullptr);
    PQMParsePSFile(f, font);
    FileStream::close(f);
    ASSERT_EQ(PQMGetJobInfo(font, &info), 0);
    EXPECT_STREQ(info.job, "Type 1 Font");

    PQMSetJobDescriptor(job, std::string(300, 'j').c_str());
    PQMSetUserDescriptor(job, std::string(300, 'u').c_str());
    ASSERT_EQ(PQMGetJobInfo(job, &info), 0);
    // Longer names are cut to fit: 131 characters for the job and 31 for the user.
    EXPECT_EQ(std::strlen(info.job), 131u);
    EXPECT_EQ(std::strlen(info.user), 31u);
}

class PQMUsersTest : public PQMTest {
    void prepareDisk() override
    {
        put("initdict", kDictionary);
        // A user line holds the name, password, user number and primary group; a group line holds
        // the name, number and members. Bob's password and the name of 36 letters are too long for
        // their fields, and cat's password is empty on purpose.
        put("spool/passwd", "# users and groups\n"
                            "ann: secret123: 5 : 1 :\n"
                            "bob: 0123456789: 6 : 1 :\n"
                            "cat: : 7 : 2 :\n" +
                                std::string(36, 'n') + ": pw: 8 : 1 :\n"
                                "admins: 1 : cat, ann\n"
                                "guests: 9 :\n");
    }
};

TEST_F(PQMUsersTest, PasswordsAreComparedWhole)
{
    ASSERT_EQ(PQMInitialize(), 0);
    EXPECT_EQ(PQMAuthCleartxt("ann", "secret123"), 0);
    EXPECT_EQ(PQMAuthCleartxt("ANN", "secret123"), 0) << "names without regard to case";
    EXPECT_EQ(PQMAuthCleartxt("ann", "secret124"), UserNotAuth) << "differs only after the 8th character";
    EXPECT_EQ(PQMAuthCleartxt("ann", "secret12"), UserNotAuth);
    EXPECT_EQ(PQMAuthCleartxt("ann", "secret1234"), UserNotAuth);
    EXPECT_EQ(PQMAuthCleartxt("ann", ""), UserNotAuth);
    EXPECT_EQ(PQMAuthCleartxt("cat", ""), 0);
    EXPECT_EQ(PQMAuthCleartxt("cat", "x"), UserNotAuth);
    // ParamErr means that the name is unknown, while UserNotAuth means that the name was found and
    // the password differs. A skipped line leaves no user behind, so even the password written in
    // the file gives ParamErr.
    EXPECT_EQ(PQMAuthCleartxt("bob", "0123456789"), ParamErr) << "a password too long for its field skips the line";
    EXPECT_EQ(PQMAuthCleartxt(std::string(36, 'n').c_str(), "pw"), ParamErr);
    EXPECT_EQ(PQMAuthCleartxt("nobody", "x"), ParamErr);

    std::uint32_t id = 0;
    ASSERT_EQ(Local_PQMMapUserName("cat", &id), 0);
    const PQMUserEntry* cat = Local_PQMGetUserInfo(id);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(cat->flags, 3);
    EXPECT_EQ(cat->groups[0], 2);
    // The primary group comes first, then the groups whose member lists name the user: cat has 2
    // from its own line and 1 from admins. An entry of -1 marks an unused place.
    EXPECT_EQ(cat->groups[1], 1);
    const PQMUserEntry* ann = Local_PQMGetUserInfo(5);
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(ann->flags, 3);
    EXPECT_EQ(ann->groups[1], -1) << "its primary group already";
    ASSERT_EQ(Local_PQMMapGroupName("guests", &id), 0);
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(Local_PQMMapGroupName("none", &id), ObjectNotFound);
}

TEST_F(PQMTest, StartUpFailuresLeaveANoteAndCanBeTriedAgain)
{
    ASSERT_EQ(dictWrite(SYSDICT, "PQMREC", ""), 0);
    std::string all = get(SYSDICT);
    // Take the key out by renaming it.
    std::size_t at = all.find("PQMREC=");
    all.replace(at, 7, "XQMREC=");
    put(SYSDICT, all);
    EXPECT_EQ(PQMInitialize(), NoDatabase);
    EXPECT_EQ(get("pqmfailed"), "Failed to find PQMREC in system dictionary\n");
    // Puts the key back without calling PQMReset, which shows that a failed start leaves nothing
    // behind that would block the next attempt.
    ASSERT_EQ(dictWrite(SYSDICT, "PQMREC", "/scsi0/spool/jobinfo.dat"), 0);
    EXPECT_EQ(PQMInitialize(), 0) << "a second call tries again";

    PQMReset();
    std::filesystem::remove(host("spool/passwd"));
    EXPECT_EQ(PQMInitialize(), NoDatabase);
    EXPECT_EQ(get("pqmfailed"), "Failed to get password file from dictionary\n");
}

TEST_F(PQMTest, TheAuthoredUserFileLetsTheStartGoOn)
{
    std::filesystem::path repo = std::filesystem::path(VZT_SOURCE_DIR);
    // The fixture has already written a user file at this place, so the copy must be allowed to
    // overwrite it.
    std::filesystem::copy_file(repo / "disk/spool/passwd", host("spool/passwd"),
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(PQMInitialize(), 0);
    EXPECT_EQ(PQMAuthCleartxt("root", ""), ParamErr) << "no built-in user";
}

TEST_F(PQMTest, ListenersNameOnlyTheQueuesOfARunningManager)
{
    // Without the spool the manager never starts: naming a queue starts
    // nothing.
    EXPECT_EQ(PQMSetLPDQueueName(1, "print"), -1);
    EXPECT_EQ(PQMIsValidQueue(1), 0);
    ASSERT_EQ(PQMInitialize(), 0);
    EXPECT_EQ(PQMSetLPDQueueName(1, "print"), 0);
    EXPECT_EQ(PQMSetATALKQueueName(1, "ZTE_Print"), 0);
    // Queue 5 has no entry in the dictionary, so it cannot be named even while the manager is
    // running.
    EXPECT_EQ(PQMSetLPDQueueName(5, "nothing"), -1);
    char b[32];
    EXPECT_STREQ(PQMGetLPDQueueName(1, b), "print");
    EXPECT_STREQ(PQMGetATALKQueueName(1, b), "ZTE_Print");
    EXPECT_EQ(Local_PQMGetLPDQueueNumber("print"), 1);
    // The lookup ignores case, so the lower-case spelling finds the name stored with capitals.
    EXPECT_EQ(Local_PQMGetATALKQueueNumber("zte_print", 9), 1);
}

TEST_F(PQMTest, QueueTableAndWalks)
{
    ASSERT_EQ(PQMInitialize(), 0);
    EXPECT_EQ(PQMGetQueueType(0), kQueueDirect);
    EXPECT_EQ(PQMGetQueueType(4), kQueueInvisible);
    // Numbers 5 to 7 have a place in the table but no configuration, while 8 is outside it and
    // gives -1.
    EXPECT_EQ(PQMGetQueueType(5), kQueueNotConfigured);
    EXPECT_EQ(PQMGetQueueType(8), -1);
    EXPECT_EQ(PQMIsValidQueue(0), 1);
    EXPECT_EQ(PQMIsValidQueue(5), 0);
    EXPECT_EQ(PQMOkayToPrint(1), 1);
    EXPECT_EQ(PQMOkayToPrint(2), 0);
    EXPECT_EQ(PQMNumQueues(), 4);
    EXPECT_EQ(Local_PQMGetQueueCount(), 5);
    char b[300];
    EXPECT_STREQ(PQMGetServerName(b), "tarvik");
    EXPECT_STREQ(PQMGetQueueDir(2, b), "/scsi0/spool/lpq2");
    EXPECT_STREQ(PQMGetQueueDir(9, b), "");
    ASSERT_EQ(Local_PQMSetLPDQueueName(1, "lp"), 0);
    EXPECT_EQ(Local_PQMGetLPDQueueNumber("lp"), 1);
    EXPECT_EQ(Local_PQMSetQueueAttr(1, "Sideways"), BadQueueAttr);

    int a = spool(1), b1 = spool(1), h = spool(2);
    std::vector<std::pair<int, int>> seen;
    // A captureless lambda, so the vector reaches it through the void pointer. Returning 0 lets
    // the walk go on.
    auto record = [](PQMJobInfo* info, void* arg, int) {
        static_cast<std::vector<std::pair<int, int>>*>(arg)->push_back({info->jobNumber, info->position});
        return 0;
    };
    EXPECT_EQ(PQMForJobsInQueue(1, 2, record, &seen), 2);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{a, 0}, {b1, 1}}));
    seen.clear();
    ASSERT_EQ(PQMRemoveJob(h), 0);
    EXPECT_EQ(PQMForJobsInQueue(1, kJobTaken, record, &seen), 1) << "any other mode: by state, every queue";
    EXPECT_EQ(seen.back().first, h);
    ASSERT_EQ(PQMAppendJob(h, 2, 0), 0);
    EXPECT_EQ(PQMForJobsInQueue(6, 2, record, &seen), 0);
    // A result other than 0 stops the walk. The callback returns 1 at the second job, so 2 is
    // returned although three jobs exist.
    EXPECT_EQ(PQMForAllJobs([](PQMJobInfo*, void*, int count) { return count == 2 ? 1 : 0; }, nullptr), 2);

    EXPECT_EQ(PQMSetJobTaken(a, 1), 0);
    EXPECT_EQ(PQMJobIsTaken(a), 1);
    EXPECT_EQ(PQMSetJobTaken(a, 0), 0);
    EXPECT_EQ(state(a), kJobQueued);
    PQMSetJobError(a, std::string(100, 'e').c_str());
    EXPECT_EQ(std::strlen(PQMGetJobError(a, b)), 79u);
    EXPECT_EQ(PQMRemoveJob(a), 0);
    // The first removal took the job out of its queue, so a second one finds nothing to take and
    // fails, and the job cannot be handed out twice.
    EXPECT_EQ(PQMRemoveJob(a), MiscErr);
    EXPECT_EQ(queueList(1), Jobs{b1});
}

} // namespace

namespace {

TEST_F(PQMTest, FiguresOfFinishedJobsSumUp)
{
    ASSERT_EQ(PQMInitialize(), 0);
    int a = spool(1, "12345"), b = spool(2, "1234567890");
    // The values after the first are, in order, rip time, print time, copies and pages, as the
    // checks below show. The job sizes come from the spooled data, 5 and 10 bytes.
    PQMJobFigures fa{0, 30, 40, 2, 5}, fb{0, 10, 60, 1, 9};
    ASSERT_EQ(Local_PQMEnterJobStats(a, &fa), 0);
    ASSERT_EQ(Local_PQMEnterJobStats(b, &fb), 0);
    QueueStats s;
    ASSERT_NE(PQMGetQueueStats(1, 1, &s), nullptr);
    EXPECT_EQ(s.JobsPrinted, 1);
    EXPECT_EQ(s.TotalJobSize, 5);
    EXPECT_EQ(s.MaxRipTime, 30);
    EXPECT_EQ(s.MinRipTime, 30);
    QueueStats sys;
    // The system figures are formed over all queues: sizes and pages are added (5 + 10 = 15 and 5
    // + 9 = 14), while the longest and shortest times are picked from the jobs (60 and 40 for
    // printing).
    PQMGetSystemStats(0, &sys);
    EXPECT_EQ(sys.JobsPrinted, 2);
    EXPECT_EQ(sys.TotalJobSize, 15);
    EXPECT_EQ(sys.TotalPagesripped, 14);
    EXPECT_EQ(sys.MaxPrintTime, 60);
    EXPECT_EQ(sys.MinPrintTime, 40);
    EXPECT_EQ(sys.MinCopiesPrinted, 1);
    EXPECT_EQ(sys.MinJobSize, 5);
    // Clears set 0 for all queues at once, and the minimum returns to its large starting value.
    // Both sets count each finished job, so set 1 still reports two.
    ASSERT_EQ(PQMResetQueueStats(0), 0);
    PQMGetSystemStats(0, &sys);
    EXPECT_EQ(sys.JobsPrinted, 0);
    EXPECT_EQ(sys.MinJobSize, 0x7FFFFFFF);
    PQMGetSystemStats(1, &sys);
    EXPECT_EQ(sys.JobsPrinted, 2) << "the other set is kept";
    EXPECT_EQ(PQMResetQueueStats(2), -1);
}

} // namespace
} // namespace pqmTest
