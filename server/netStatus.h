// The network status task's entry points for the rest of the controller:
// the status, document and job texts it keeps for the network clients.
//
// For now a stand-in: every call is recorded, nothing is published.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

void netStatusEvents(const char* text);
void netStatusDoc(const char* text);
void netStatusJob(const char* text);

// The status text for a network client: "status: idle", then "; job: " and
// "; document: " with the last job and document texts when not empty; at
// most size - 1 characters.  (The stand-in knows no other status.)
void netStatusInfo(char* buffer, std::size_t size);

// The stand-in's record, oldest first: "events: ", "doc: " or "job: " and
// the text.
std::vector<std::string> netStatusCalls();
void netStatusCallsClear();
