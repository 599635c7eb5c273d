/*
 * Keeps one callback pointer, null until set, which each later set replaces.
 */
#include "interp/device/rodaDescriptionHook.h"

namespace {

RodaDescriptionCheck descriptionCheck = nullptr;

} // namespace

void rodaDescriptionCheckSet(RodaDescriptionCheck check) { descriptionCheck = check; }

RodaDescriptionCheck rodaDescriptionCheck() { return descriptionCheck; }
