// The root arrays of a VM context: the standard table-indexed dictionaries
// of the image (userdict, errordict, statusdict, systemdict, ...) are slots
// of the context's local and global root arrays, made from the shared
// root's templates when a local VM is made.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// The standard table-indexed dictionaries of the image.
constexpr std::uint32_t kLocalRootUserdict = 1;
constexpr std::uint32_t kLocalRootErrordict = 2;
constexpr std::uint32_t kLocalRootErrorInfo = 3;     // $error
constexpr std::uint32_t kLocalRootStatusdict = 4;
constexpr std::uint32_t kLocalRootInternalOps = 5;
// Made by a context's first internaldict in local allocation: the view that
// internaldict answers there and the context's own entries behind it.
constexpr std::uint32_t kLocalRootInternaldictView = 7;
constexpr std::uint32_t kLocalRootInternaldictLocal = 8;
constexpr std::uint32_t kGlobalRootGlobaldict = 1;
constexpr std::uint32_t kGlobalRootServerdict = 2;
constexpr std::uint32_t kGlobalRootSystemdict = 3;
constexpr std::uint32_t kGlobalRootInternaldict = 4; // what internaldict answers
constexpr std::uint32_t kLocalRootLength = 9;
constexpr std::uint32_t kGlobalRootLength = 5;

// A table-indexed dictionary object.
PSObject indexedDictObject(bool global, std::uint32_t index);

// Root arrays of a new local VM: the global one is the source when given,
// else a copy of the template (stored back into the source slot when there
// is one); the local one is a copy of the template in local VM.
void rootArraysMake(PSObject* source);
