// Taking the network services offline and back online (front panel key 8):
// the LPD server stops taking connections while offline.  Both answer 0;
// the calls are counted for tests.
#pragma once

int orvNetworkOffline();
int orvNetworkOnline();

struct OrvNetworkCalls {
    int offline = 0;
    int online = 0;
};
OrvNetworkCalls orvNetworkCalls();
void orvNetworkCallsClear();
