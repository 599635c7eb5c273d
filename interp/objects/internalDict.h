// What internaldict answers: the internal dictionary itself, or for a job
// allocating in local VM a view of it that also keeps the job's local
// values.
#pragma once

#include "interp/objects/object.h"

// Registers the view's procedures (after the dictionary module's reset).
void internalDictViewInit();
// Forgets them (with the registry).
void internalDictViewForget();
// The dictionary internaldict hands out now.
PSObject internalDictAnswer();
