// The watch over a running job.  A job that computes without pause gives
// its host no chance to act between the buffers it feeds: while a job runs,
// a watchdog raises the word the interpreter watches a few times a second,
// so that the host's progress procedure runs and can end the job (a cancel
// that came meanwhile, a job past its own time limit).
#pragma once

#include <cstdint>

// Ticks between two raises of the watched word.
constexpr int kJobWatchPeriod = 10;

// A job begins: from now on `word` is raised every period until
// jobWatchStop, and the job's time limit counts from now.
void jobWatchStart(std::uint32_t* word);
void jobWatchStop();
bool jobWatchRunning();

// Lowers the watched word (the progress procedure has run).
void jobWatchLower(std::uint32_t* word);

// Called by the progress procedure: when the job has run longer than its
// JobTimeout (the user parameter: seconds, 0 for no limit), asks the
// interpreter once to end it with the timeout error.  Answers true when it
// asked.
bool jobWatchCheckTimeout();
