#include "server/queryJob.h"

#include "server/spooler.h"

int queryStartFile(SpoolJob* job, QueryJobState* state)
{
    state->queue = job->queue;
    state->jobNumber = job->jobNumber;
    state->backChannel = job->backChannel;
    state->resources = &job->resources;
    return 0;
}

void queryProcessData(QueryJobState*) {}
