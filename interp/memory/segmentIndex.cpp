// The VM's page index and the bounds of its segment walks.
#include "interp/memory/segmentIndex.h"

#include <vector>

#include "interp/memory/vm.h"

namespace {

// The index's stretch: one page of the page manager.  Segments are whole
// runs of pages, so no stretch touches more than two of them; a third one
// (memory the host supplies in smaller pieces) makes the stretch unsure.
constexpr int kStretchShift = 13;

struct Stretch {
    ArenaOffset segment[2];
    ArenaOffset space[2];
    std::uint32_t count; // segments touching the stretch, entered or not
};

std::vector<Stretch> stretches;

struct SpaceEntry {
    const VMSpace* space;
    SpaceWalkBounds bounds;
};
// Few spaces live at a time (the global one, one per group of contexts).
std::vector<SpaceEntry> spaces;
std::size_t lastSpace = 0;

bool holds(const VMSegment* s, ArenaOffset p) { return p >= s->begin && p <= s->end; }

} // namespace

void segmentIndexAdd(const VMSpace* space, const VMSegment* segment)
{
    std::uint32_t first = segment->begin >> kStretchShift;
    std::uint32_t last = segment->end >> kStretchShift;
    if (stretches.size() <= last)
        stretches.resize(std::size_t(last) + 1, Stretch{});
    ArenaOffset self = arenaOff(segment);
    for (std::uint32_t i = first; i <= last; ++i) {
        Stretch& st = stretches[i];
        ++st.count;
        for (int k = 0; k < 2; ++k)
            if (!st.segment[k]) {
                st.segment[k] = self;
                st.space[k] = arenaOff(space);
                break;
            }
    }
}

void segmentIndexRemove(const VMSegment* segment)
{
    std::uint32_t first = segment->begin >> kStretchShift;
    std::uint32_t last = segment->end >> kStretchShift;
    ArenaOffset self = arenaOff(segment);
    for (std::uint32_t i = first; i <= last && i < stretches.size(); ++i) {
        Stretch& st = stretches[i];
        for (int k = 0; k < 2; ++k)
            if (st.segment[k] == self) {
                st.segment[k] = 0;
                st.space[k] = 0;
            }
        if (st.count > 0 && --st.count == 0)
            st = Stretch{};
    }
}

SegmentIndexAnswer segmentIndexFind(const VMSpace* space, ArenaOffset p, VMSegment** segment)
{
    *segment = nullptr;
    std::uint32_t i = p >> kStretchShift;
    if (i >= stretches.size())
        return SegmentIndexAnswer::kNone;
    const Stretch& st = stretches[i];
    std::uint32_t entered = (st.segment[0] ? 1u : 0u) + (st.segment[1] ? 1u : 0u);
    if (entered != st.count)
        return SegmentIndexAnswer::kUnsure;
    ArenaOffset self = arenaOff(space);
    VMSegment* found = nullptr;
    for (int k = 0; k < 2; ++k) {
        if (!st.segment[k] || st.space[k] != self)
            continue;
        VMSegment* s = vmSegmentAt(st.segment[k]);
        if (!holds(s, p))
            continue;
        // Two segments meeting at p: which one answers depends on the
        // list's order.
        if (found)
            return SegmentIndexAnswer::kUnsure;
        found = s;
    }
    *segment = found;
    return found ? SegmentIndexAnswer::kFound : SegmentIndexAnswer::kNone;
}

SpaceWalkBounds* spaceWalkBounds(const VMSpace* space)
{
    if (lastSpace < spaces.size() && spaces[lastSpace].space == space)
        return &spaces[lastSpace].bounds;
    for (std::size_t i = 0; i < spaces.size(); ++i)
        if (spaces[i].space == space) {
            lastSpace = i;
            return &spaces[i].bounds;
        }
    spaces.push_back(SpaceEntry{space, SpaceWalkBounds{}});
    lastSpace = spaces.size() - 1;
    return &spaces.back().bounds;
}

void spaceWalkBoundsDrop(const VMSpace* space)
{
    for (std::size_t i = 0; i < spaces.size(); ++i)
        if (spaces[i].space == space) {
            spaces[i] = spaces.back();
            spaces.pop_back();
            break;
        }
    lastSpace = 0;
}

void spaceWalkBoundsForgetAll()
{
    for (SpaceEntry& e : spaces) {
        e.bounds.topRoom = kWalkUnknown;
        e.bounds.holeUnits = kWalkUnknown;
    }
}

void segmentIndexReset()
{
    stretches.clear();
    stretches.shrink_to_fit();
    spaces.clear();
    lastSpace = 0;
}
