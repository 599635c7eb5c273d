// A file server played on the segment by a test: everything its station
// got is answered until an event the test waits for, the clock stepped a
// tick at a time while nothing is in flight.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "netwareFixture.h"
#include "support/nwPeer.h"
#include "support/stepClock.h"

namespace netware_test {

// alsoEach runs after the frames of each look (a test playing another
// part too); seen, when given, gets every frame the station received.
// inFront, when given, runs for each frame the station received before the
// answers to it go out (a test putting another station's frames in front
// of them); what it sent and the answers then reach the controller's tasks
// together.
inline bool serveUntil(TestStation& station, nwpeer::NwFileServer& fs, const std::function<bool()>& done,
                       int maxTicks, const std::function<void()>& alsoEach = {}, std::vector<Bytes>* seen = nullptr,
                       const std::function<void(const Bytes&)>& inFront = {})
{
    return stepClockUntil(
        [&] {
            for (;;) {
                std::optional<Bytes> f;
                {
                    HostWait w;
                    f = station.receive(0);
                }
                if (!f)
                    break;
                if (seen)
                    seen->push_back(*f);
                if (inFront)
                    inFront(*f);
                for (const Bytes& out : fs.handle(*f))
                    station.send(out);
                if (inFront)
                    NetWareTest::settledTogether();
                else
                    NetWareTest::settled();
            }
            if (alsoEach)
                alsoEach();
            return done();
        },
        maxTicks);
}

} // namespace netware_test
