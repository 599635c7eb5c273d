// The despooler's bookkeeping of the jobs the interpreter starts.
//
// For now a stand-in that records the calls.
#pragma once

#include <utility>
#include <vector>

void destroy_RememberJob(int jobId, int queueJob);

// The recorded calls, oldest first: {job id, queue-manager job number}.
std::vector<std::pair<int, int>> destroyRememberedJobs();
void destroyRememberedJobsClear();
