// The descriptors the interpreter holds in the board's table of open files,
// by whose they are: its own working files (spills, screens, parameters),
// or a job's (every other file or folder it opens: the job's files and the
// fonts, resources and folders it reads for the job).  A job's stop at its
// share (kOsJobFileShare, osLayer.h); the interpreter's own are counted
// apart and never refused for a job's.  Used by the OS layer's file and
// folder calls only.
#pragma once

// Takes a place for a descriptor about to be opened: always for the
// interpreter's own files, for a job's only while its share has room (else
// false, with errno 24, too many open files).
bool heldFileReserve(bool own);
// The open that reserved a place failed: the place goes back.
void heldFileUnreserve(bool own);
// The reserved open gave the descriptor.
void heldFileNote(int fd, bool own);
// The descriptor is closed: its place goes back.
void heldFileRelease(int fd);
// Whether the descriptor is one of the interpreter's own working files.
bool heldFileOwn(int fd);
