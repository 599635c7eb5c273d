// The AppleTalk listeners and their job tasks.  A listener opens a PAP
// server for its print queue under the names of the system dictionary,
// waits until the controller is online, accepts a connection (one at a
// time for the direct queue, as many as the queued jobs' slots for a
// spooled one) and runs the job pump on a job task of its own ("heara%d")
// with a back channel ("speaka%d") that carries the interpreter's messages
// back.  The job task takes its queue's turn among the jobs of every
// protocol once its data show a job that needs one.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

extern std::intptr_t hearAtalkDMsg; // the job task's own queue (a task variable)

// The listener of queue number queue: names from "%dSERVERNAME",
// "%dORVSRVRNAME" and, for queue 1, "ORVAPPQUEUE".  Runs for ever once its
// server is open.
void hear_atalk_main(int queue);

// The job task's body: its turn of the queue, when it took one, is given
// back at its end.
void hearHandleJob(int reference, int job, int queue);

// The PAP server references by queue number (-1: none); an index of 3 or
// more is ignored.
void orvSetAtalkRefNum(int index, int reference);
int orvAtalkRefNum(int index);
// Every server stops listening and shows offline; and back online.
void orvAtalkOffline();
void orvAtalkOnline();

// For a controller that stops: the servers stop listening, and each
// connection that has sent no data is closed (it holds no job), as is one
// accepted from now on.  A connection that has sent data goes on, its job
// taken.  Returns at once; a task of its own sees to each close.
void hearAtalkEndSilentConnections();

// The network status task's publisher: the text becomes the server's status.
void hearAtalkPublish(int reference, const char* text);

// Forgets the references and counters (tests).
void hearAtalkReset();
