// The source list: bulk data of display-list items (image samples, mask
// bits) in a byte store per block store, addressed in 16-bit words and made
// of large pages within MaxSourceList.  While disk spilling is on, pages go
// to a source file of their store when memory runs short ("%s.%d" under the
// source directory, numbered 0 .. 998, written whole once, in eviction
// order) and a read of a page on disk copies just the bytes asked for into
// one read page.  Two pages of memory and one page of disk room (the
// reserve file, "%s.999") are kept back while spilling, so that a page can
// always be written into and evicted through when memory runs short.
// Without a disk and with a MaxSourceList under two pages, every list
// shares the first list's page.
#pragma once

#include <cstdint>

#include "interp/device/blockStore.h"

constexpr std::int32_t kSourceListDefault = 65536;
constexpr std::int32_t kSourceFileNumbers = 999;

// Slots 2, 3 and 4 of the spill module's procedure table.
// Fresh room of `words` words (alignment 0 or a byte alignment): the word
// offset, or -1 (too large a piece, no limit left and nothing to evict).
std::int32_t sourceReserve(BlockStore* store, std::int32_t words, std::int32_t alignment);
// For writing: into the page just reserved.  For reading: `count` words at
// the offset (in the page, or read from disk into the read page).  A page
// that cannot be read back fails the page with limitcheck.
void* sourcePointer(BlockStore* store, std::int32_t offset, std::int32_t count, int forWriting);
void sourceRelease(BlockStore* store);
// The store's list goes: its file is closed and deleted, its pages freed.
void sourceListRelease(BlockStore* store);

// The page size the marking side asks for and the least it can use; the
// callback learns the size in force (once).  In force when no list exists.
void spillConfigure(std::int32_t requestedPageBytes, std::int32_t minimumPageBytes,
                    void (*callback)(std::int32_t pageBytes));
// MaxSourceList as kept (multiples of 8192; at least two of the least
// pages while spilling to disk) and the bytes handed out of pages in memory.
void sourceMaxSet(std::int32_t bytes);
std::int32_t sourceMax();
std::int32_t sourceCurrent();
std::int32_t sourcePageBytes();
// Pages of all lists in memory and on disk (tests).
std::int32_t sourcePagesInMemory();
std::int32_t sourcePagesOnDisk();
// The reserve pages held now (two while paging, when memory gave them)
// and the disk room the reserve file keeps (tests).
std::int32_t sourceReservePages();
std::int64_t sourceReserveFileBytes();
// The interpreter stops: the files opened ahead and the reserve file are
// deleted and the reserve pages given back (once no list is left).
void sourceListStop();
// Forgets every list (their files stay; a new instance, tests).
void sourceListReset();
