// Taking the network services offline and back online (front panel key 8).
//
// For now a stand-in: both answer 0 and count their calls.
#pragma once

int orvNetworkOffline();
int orvNetworkOnline();

struct OrvNetworkCalls {
    int offline = 0;
    int online = 0;
};
OrvNetworkCalls orvNetworkCalls();
void orvNetworkCallsClear();
