#include "output/q415.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "output/vidBoard.h"
#include "platform/copier.h"
#include "platform/textField.h"

// ---- The engine interface ----------------------------------------------------------

namespace {

void (*VD_pageDoneProc)(int) = nullptr;
int VD_compressed = 0;
std::atomic<PrintEngine*> installed{nullptr};
std::atomic<int> refusedJob{-1}; // the last job whose page found no engine
// The last job whose end the interpreter told the engine: its pages have
// all come.
std::atomic<int> endedJob{-1};

// A page while the engine's tasks are not running: nothing would print it,
// so its job fails with an error rather than end as printed.  Said once
// for each job.
int refuseWithoutEngine(const PageRecord* page)
{
    int job = page ? page->jobId : -1;
    if (refusedJob.exchange(job) != job) {
        std::printf("VD_PrintPageDict: the print engine is not running, job %d does not print\n", job);
        videoLogError(job, kEngineNotRunningError);
    }
    return -1;
}

bool inList(const NodeList& l, int job)
{
    for (PrintNode* n = l.head; n; n = n->next)
        if (n->jobId == job)
            return true;
    return false;
}

} // namespace

int lookupCode(float width, float height)
{
    int w = int(width), h = int(height);
    int s = std::min(w, h), l = std::max(w, h);
    int code = l <= 792 ? 4 : l <= 842 ? 1 : (l <= 1015 && s <= 612) ? 12 : 0;
    if (s == 516 && (l == 728 || l == 729))
        code = 9;
    return code;
}

int VD_Language(int)
{
    if (PrintEngine* other = installed.load())
        return other->language();
    char ppd[kDictValueSize] = {};
    if (dictRead(dictSystemName(), kSysKeyPpdFile, ppd) != 0)
        std::strcpy(ppd, kQ415DefaultPpd);
    const char* source = GetStringforIndex(kStatusPpdFile);
    if (source && *source)
        S_FileCopy(ppd, source);
    return 0;
}

int VD_PrintPageDict(int, const PageRecord* page, int wait)
{
    if (PrintEngine* other = installed.load())
        return other->printPageDict(page, wait);
    if (!page)
        return -1;
    if (!q415Started)
        return refuseWithoutEngine(page);
    const RODADeviceDescription& e = page->engine;
    int bits = VD_compressed ? 0 : e.bitsPerColor;
    // Pages the video task cannot send are refused here rather than
    // queued: other bits per colour, or planar pixels.
    if ((bits != 0 && bits != 8) || (e.packing != 0 && e.packing != 1)) {
        std::printf("VD_PrintPageDict: page of %d bits, layout %d refused\n", bits, e.packing);
        return -1;
    }
    auto* n = new (std::nothrow) PrintNode;
    if (!n)
        return -1;
    n->finish = q415State.finishSetting;
    n->media = q415State.mediaSetting;
    n->tray = q415State.traySetting;
    n->copiesPrinted = 0;
    n->waitFlag = wait;
    n->xOffset = e.marginLeft;
    n->yOffset = e.marginTop;
    n->bytesPerLine = e.byteWidth;
    n->lines = page->raster.lineCount;
    n->xRes = int(e.resolutionX);
    n->yRes = int(e.resolutionY);
    setTextField(n->user, page->user);
    setTextField(n->document, page->document);
    n->jobId = page->jobId;
    n->pageNumber = page->pageNumber;
    n->sheetsBefore = sim::copierSheetsOf(n->jobId, n->pageNumber).finished;
    n->copies = std::max(1, int(page->raster.pageCountIncrement));
    n->manualFeed = page->raster.manualFeed ? 1 : 0;
    n->monochrome = e.colorModel == 3 ? 0 : 1;
    n->blackOnly = page->reserved9;
    n->bitsPerColour = bits;
    n->chunky = 1;
    n->pageValue = page->pageCount;
    if (n->manualFeed)
        n->tray = 3;
    if (n->tray == 3)
        n->manualFeed = 1;
    n->sizeCode = lookupCode(e.mediaWidth, e.mediaHeight);
    if (n->sizeCode == 9)
        n->xOffset += 400;
    else if (n->sizeCode == 1)
        n->xOffset += 70;
    n->buffer1 = page->raster.buffer;
    n->length1 = std::uint32_t(page->raster.size);
    if (wait) {
        n->waitSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!n->waitSem) {
            delete n;
            return -1;
        }
    }
    n->timing[0] = page->jobStartTick;
    n->timing[1] = page->ripTicks;
    n->timing[2] = std::uint32_t(page->reserved15);
    n->queuedTick = tickGet();
    {
        NodeLock lock;
        if (q415Removed(n->jobId)) {
            // The job was removed while it still sent pages: this one goes
            // too (its buffer stays the caller's).
            std::printf("VD_PrintPageDict: page %d of removed job %d dropped\n", n->pageNumber, n->jobId);
            if (n->waitSem)
                semDelete(n->waitSem);
            delete n;
            return -1;
        }
        q415State.print.append(n);
    }
    q415SerNudge();
    return 0;
}

int VD_PrinterSetExternalVar(int, const char* name, const char* value)
{
    if (PrintEngine* other = installed.load())
        return other->setExternalVar(name, value);
    if (!name || !value)
        return 0;
    std::string k = name, v = value;
    if (k == "trayselect")
        q415State.traySetting = v == "MAIN_CASS" ? 1 : v == "OPTIONAL_CASS" ? 2 : v == "MANUAL_FEED" ? 3 : 0;
    else if (k == "setglossylevel")
        q415State.finishSetting = v == "MATTE" ? 1 : v == "GLOSSY" ? 2 : 0;
    else if (k == "mediatype")
        q415State.mediaSetting = v == "TRANSPARENCY" ? 2 : 1;
    else if (k == "setimchar")
        gl_imcharOff = v == "off" ? 1 : 0;
    else if (k == "setslowprint")
        gl_slowPrint = v == "on" ? 1 : 0;
    return 0;
}

int VD_EndOfJob(int, int* job)
{
    if (PrintEngine* other = installed.load())
        return other->endOfJob(job);
    if (!job)
        return 0;
    int refused = *job;
    refusedJob.compare_exchange_strong(refused, -1); // a later job of that number is told again
    endedJob.store(*job);
    bool found, removed = false;
    {
        NodeLock lock;
        found = inList(q415State.print, *job) || inList(q415State.cleanup, *job);
        if (found) {
            q415State.eoj[q415State.eojWrite] = *job;
            q415State.eojWrite = (q415State.eojWrite + 1) % kEojRing;
        } else {
            removed = q415TakeRemoved(*job);
        }
    }
    if (found)
        q415SerNudge(); // the job's last pages may be waiting for its end
    if (!found) {
        if (removed)
            videoLogAborted(*job);
        else
            videoLogFinished(*job);
        videoJobPrinting(*job, 1);
    }
    return 0;
}

int VD_RemoveJob(int engine, int job)
{
    if (PrintEngine* other = installed.load())
        return other->removeJob(job);
    if (job < 0)
        return -1;
    bool found = false, begun = false;
    // The job's sheets that still come out: each sheet of a page the engine
    // has begun (the one it prints, one it goes on to, one printed and not
    // yet retired) that the copier has not finished, and each sheet it
    // finished whose page file is not out yet.  What the copier has is read
    // while the lists cannot change, and each page's finished and out
    // sheets at one moment (the writer names the file as it counts it).
    int sheets = 0;
    {
        NodeLock lock;
        std::set<int> pages; // the pages with sheets printed or at the engine
        for (PrintNode* n = q415State.print.head; n;) {
            PrintNode* next = n->next;
            if (n->jobId == job) {
                found = true;
                if (q415NodeBegun(n)) {
                    begun = true;
                    pages.insert(n->pageNumber);
                    const std::uint64_t finished =
                        sim::copierSheetsOf(job, n->pageNumber).finished - n->sheetsBefore;
                    if (std::uint64_t(n->copiesPrinted) + 1 > finished)
                        sheets += int(std::uint64_t(n->copiesPrinted) + 1 - finished);
                } else {
                    q415State.print.unlink(n);
                    q415RetireNode(engine, n, 2);
                }
            }
            n = next;
        }
        for (PrintNode* n = q415State.cleanup.head; n; n = n->next) {
            if (n->jobId != job || n->outcome != 1)
                continue;
            found = true;
            pages.insert(n->pageNumber);
        }
        for (int page : pages) {
            const sim::CopierSheets c = sim::copierSheetsOf(job, page);
            sheets += int(c.finished - std::min(c.out, c.finished));
        }
        // No page of it here yet: one the interpreter has not ended may
        // still send one (its page being compressed after its showpage,
        // say), and that one is refused as it comes; nothing of it prints.
        if (!found && (job != rodaGetJobId() || job == endedJob.load()))
            return -1;
        q415MarkRemoved(job);
        // The run stops after the sheet the engine has begun; its end
        // retires what is left of the job.
        if (begun && !q415State.cancelPending) {
            q415State.cancelledJob = job;
            q415State.cancelPending = 1;
        }
    }
    std::printf("VD_RemoveJob: job %d removed, %d sheet(s) of it still come out\n", job, sheets);
    return sheets;
}

int VD_Cancel(int engine, int* job)
{
    if (PrintEngine* other = installed.load())
        return other->cancel(job);
    if (!job)
        return 0;
    if (q415State.cancelPending) {
        std::printf("Print already Canceled\n");
        *job = q415State.cancelledJob;
        return 0;
    }
    if (!q415State.print.head)
        return 0;
    if (q415State.printing) {
        std::printf("Q415 Cancelling print jobs, busy\n");
        int current = -1;
        {
            NodeLock lock;
            if (PrintNode* n = q415VidCurPrintNode())
                current = n->jobId;
            else if (q415State.print.head)
                current = q415State.print.head->jobId;
        }
        if (*job == -1 && current != -1)
            *job = current;
        if (*job == current && current != -1) {
            q415State.cancelledJob = current;
            q415State.cancelPending = 1;
        }
    } else {
        std::printf("Q415 Cancelling print jobs, not busy\n");
        int head = -1;
        {
            NodeLock lock;
            if (q415State.print.head)
                head = q415State.print.head->jobId;
        }
        if (*job == -1)
            *job = head;
        if (head != -1 && head == *job)
            q415VidCleanupPrint(engine, &q415State.print, 0, 1, head);
        q415State.cancelPending = 0;
    }
    std::printf("VD_Cancel: JOBNUM = %d\n", *job);
    return 0;
}

int VD_GetCurrentJobId(int)
{
    if (PrintEngine* other = installed.load())
        return other->currentJobId();
    if (q415State.printing)
        if (PrintNode* n = q415VidCurPrintNode())
            return n->jobId;
    NodeLock lock;
    return q415State.print.head ? q415State.print.head->jobId : -1;
}

int VD_HasPagesToPrint(int)
{
    if (PrintEngine* other = installed.load())
        return other->hasPagesToPrint();
    NodeLock lock;
    return q415State.print.head ? 1 : 0;
}

int VD_GetWarnings(int, int* list)
{
    if (PrintEngine* other = installed.load())
        return other->warnings(list);
    if (!list)
        return 0;
    semTake(q415State.warningsLock, WAIT_FOREVER);
    int n = q415State.warningCount;
    for (int i = 0; i < n && i < kEngineWarningsMax; ++i)
        list[i] = q415State.warnings[i];
    semGive(q415State.warningsLock);
    return n;
}

int VD_GetPageCount(int)
{
    if (PrintEngine* other = installed.load())
        return other->pageCount();
    return q415State.pageCount;
}

int VD_SetSleepTimer(int, int minutes)
{
    if (PrintEngine* other = installed.load())
        return other->setSleepTimer(minutes);
    gl_sleepTimer = minutes * 6000;
    gl_sleep_timer_changed = 1;
    return 0;
}

// The error log is the disk's: read whether or not the engine's tasks run.
int VD_GetNumberErrors(int)
{
    return q415NumErrorRecords();
}

int VD_GetErrorLog(int, int n, char* text, std::int32_t* time, std::int32_t* pageCount)
{
    return q415GetErrorRecord(n, text, time, pageCount);
}

void VD_RegisterPageDone(void (*procedure)(int))
{
    VD_pageDoneProc = procedure;
    VD_compressed = procedure ? 1 : 0;
}

int VD_Disconnect(int, int reconnect)
{
    if (reconnect) {
        q415State.disconnected = 0;
        return 0;
    }
    if (!q415State.disconnected) {
        if (q415State.printing) {
            q415State.cancelledJob = -1;
            q415State.cancelPending = 1;
        }
        q415State.disconnected = 1;
    }
    return 0;
}

void engineInstall(PrintEngine* engine) { installed = engine; }

void q415InterfaceReset()
{
    refusedJob = -1;
    endedJob = -1;
}
