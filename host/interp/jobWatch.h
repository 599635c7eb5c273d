// The watch over a running job.  A job that computes without pause gives
// its host no chance to act between the buffers it feeds: while a job runs,
// a watchdog raises the word the interpreter watches a few times a second,
// so that the host's progress procedure runs and can end the job (a cancel
// that came meanwhile, a job past its own time limit).  A job may catch the
// interrupt or timeout it is asked to end with; one that has not ended
// kJobEndGrace after it was first asked is ended whatever it catches.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

// Ticks between two raises of the watched word.
constexpr int kJobWatchPeriod = 10;
// Ticks a job asked to end has to end by itself.
constexpr int kJobEndGrace = 2 * kTicksPerSecond;

// A job begins: from now on `word` is raised every period until
// jobWatchStop, and the job's time limit counts from now.
void jobWatchStart(std::uint32_t* word);
void jobWatchStop();
bool jobWatchRunning();

// Lowers the watched word (the progress procedure has run).
void jobWatchLower(std::uint32_t* word);

// Called by the progress procedure: when the job has run longer than its
// JobTimeout (the user parameter: seconds, 0 for no limit), or its set-up
// file past its bound, asks the interpreter once to end it with the
// timeout error.  Answers true when it asked.
bool jobWatchCheckTimeout();

// A job's set-up file runs under a bound of its own (boundTicks from now):
// once past it, the progress procedure's jobWatchCheckTimeout asks the
// interpreter once to end it with the timeout error, which the set-up's
// own stopped context takes.  jobWatchSetupEnd answers whether it was
// asked; that ask is not the job's (its grace does not run on).
void jobWatchSetupStart(int boundTicks);
bool jobWatchSetupEnd();

// The job was asked to end (its cancel); the first ask, this or its
// timeout, starts the job's grace.
void jobWatchAsked();

// Called by the progress procedure: a job asked to end that still runs
// kJobEndGrace after the first ask is ended whatever it catches
// (RODAEndJob), at each call from then on until it has ended.  Answers true
// when it ended it.
bool jobWatchEnforce();
