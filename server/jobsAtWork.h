// The jobs the controller is working on, as a queue listing or a status
// shows them: being printed, interpreted and waiting for the engine (for
// paper, say), being interpreted.
#pragma once

#include <string>
#include <vector>

struct JobAtWork {
    // Where it is: its sheets at the engine (printing or waiting for
    // paper), its last sheets at the engine while the next job prints,
    // interpreted and waiting for the engine, being interpreted, taken out
    // of its queue for the interpreter.
    enum Stage { Printing, Finishing, Waiting, Ripping, Taken };
    Stage stage = Taken;
    int job = -1;    // the interpreter's id; -1 before the interpreter has it
    int queue = 0;   // a despooled job's queue; 0 for one that came straight to the interpreter
    long number = 0; // its number in the queue's listing
    std::string user;
    std::string name;
    long bytes = 0;
};

// The job being printed first, then the jobs printed whose end is still to
// come (their last pages being finished), then the jobs waiting for the
// engine in the order they were interpreted, then the job being
// interpreted, then the job the despooler took out of its queue for the
// interpreter, not yet begun (its id -1); each once.  A despooled job whose
// record is gone is left out.
std::vector<JobAtWork> jobsAtWork();
