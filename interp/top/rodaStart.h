// The start object of an interpreter instance's first context.
#pragma once

#include <cstdint>
#include <string>

#include "interp/objects/stringOps.h"

// The server loop the first context starts with: it sets the roll-fed media
// flag, runs the parameters file at the path through the /RODA ProcSet's
// start procedure, and then serves jobs from %stdin for ever.
std::string rodaStartString(bool variableSizeMedia, const std::string& paramsPath);

// The fatal report's hook of the programming interface: publishes the
// address as the system parameter FatalErrorAddress; with a live instance,
// writes the parameter files and the crash file "PScrash" beside the
// parameters file; then reports the internal error to the host.
void RODACantHappen(std::uintptr_t address);
