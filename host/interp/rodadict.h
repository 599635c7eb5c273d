// The host's record of the job the interpreter is running.
//
// For now only its job id: -1 until the job loop writes one.
#pragma once

int rodaGetJobId();              // -1 when none
void BaseDictWriteJobId(int job);
