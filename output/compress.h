// The compression task's entry points: a job's start, its pages (bands),
// its end and its cancel.
//
// For now a stand-in that answers at once: pages are recorded, and the
// replies go to the queue given without waiting for anything.
#pragma once

#include <vector>

#include "platform/kernel.h"

struct PageRecord;

void compressNewJob(MsgQId queue);             // a queue gets NotifyNewJob
void compressEndOfJob(MsgQId queue);           // NotifyEndOfJob
void compressCancel(int jobId, MsgQId queue);  // NotifyCancel
void compressRender(const PageRecord* page);

struct CompressStandIn {
    std::vector<const PageRecord*> pages;
    std::vector<int> cancels; // job ids, each compressCancel
};
void compressStandInReset();
CompressStandIn compressStandIn();
