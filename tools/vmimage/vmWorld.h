// Building the initial PostScript world in a running interpreter core, and
// the fresh core that the builder and the image's tests start from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Forgets every interpreter module's state and starts a new memory of the
// given bytes, `pad` bytes above the arena's usual start.
void vmCoreFresh(std::int64_t bytes, std::size_t pad);
// Gives back the host memory the core holds outside its arena (the stacks).
void vmCoreRelease();

// Builds global VM from nothing: the shared root, the name table, the
// operator sets and their operators in systemdict, the standard
// dictionaries, the internal arrays; runs the packages' stages 1 and 2;
// then runs the PostScript source with global allocation.  Only the sets
// of the language level exist (the built-in indices hold at level 3).  Leaves global VM
// ready to be written.  False with the reason when something failed.
constexpr int kVMImageFullLevel = 3;
bool vmWorldBuild(const std::string& source, int level, std::string* why);
// Builds the world twice (the second time moved in memory) and writes the
// image; false with the reason on a failure.
bool vmImageBuild(const std::string& source, int level, std::FILE* out, std::string* why);

// The system name table of binary tokens that the image carries: entry n is
// the text of system name index n, null where the index is unbound.
constexpr std::uint32_t kBinarySystemNameCount = 256;
extern const char* const BinarySystemNameTexts[kBinarySystemNameCount];
