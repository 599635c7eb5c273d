// A queued job's configuration (the printer options a remote utility set
// for it) turned into PostScript for the despooler: fixed snippets for
// scaling, copies and page ranges, the PPD's invocation code for the rest,
// all inside one override block.
#pragma once

#include <string>
#include <vector>

class FileStream;

// Page ranges never give more entries than this.
constexpr int kPageRangeMax = 65535;

// The pages of a range text ("1-3, 7"), counted from 0; ranges that are not
// above 0 are skipped, and the list stops at kPageRangeMax entries.
std::vector<int> pageRangeEntries(const char* text);

// The number of an option whose value is a number (the scale in percent,
// the copies), read as the conversion reads it: blanks, a sign, decimal
// digits, none at all giving 0.  False when the digits give a number beyond
// an int: that is no scale or count of copies, not what is left of it in
// 32 bits.
bool jobConfigNumber(const char* value, int* number);
// An entry the conversion takes as it is: false for a number option whose
// value is beyond an int (it would be left out).
bool jobConfigEntryFits(const char* key, const char* value);

// 1 when the job has a configuration, 0 when not, -1 when its record can't
// be read.
int morvo_config_exist(int job);
// Writes the job's configuration to output: 1 when written, 0 when not (no
// configuration, or its file missing), -1 when the record can't be read.
int send_morvo_config(int job, FileStream* output);
// The conversion: 0, or -1 when the configuration can't be loaded.  A PPD
// that can't be opened leaves out the options it would give, with a message.
int morvo_config_to_ps(int job, FileStream* output);
