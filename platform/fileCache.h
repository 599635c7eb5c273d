// A write-behind cache of one disk cluster per open file: whole clusters at
// cluster boundaries go straight to the file, partial clusters are gathered
// until they are complete, so the disk sees whole clusters.
#pragma once

constexpr int kFdCacheEntries = 50; // descriptors 0 to 49

extern int cacheDbg; // console: trace writeFdCache

int initFdCache();
int getFdClusterSize();
int openFdCache(int fd);
int writeFdCache(int fd, const void* data, int n);
int flushData(int fd);
int readFdCache(int fd, void* buffer, int count);
int seekFdCache(int fd, int offset, int origin);
int closeFdCache(int fd);

// Console test commands.
int FC_TestFWrite(int pieceSize, int blockSize, int totalSize, const char* path);
int FC_TestFRead(int pieceSize, int totalSize, const char* path);
