// A path as text, for comparing segments: "m x y", "l x y",
// "c x1 y1 x2 y2 x3 y3", "h" (closepath), "e" (end of an open subpath),
// through the walker with float points.
#pragma once

#include <bit>
#include <cstdio>
#include <string>

#include "interp/graphics/pathWalk.h"

inline std::string pathNumber(float v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", double(v));
    return b;
}

struct PathText {
    std::string text;
    void add(const std::string& s)
    {
        if (!text.empty())
            text += ' ';
        text += s;
    }
    static PathText& of(void* c) { return *static_cast<PathText*>(c); }
    static void point(const char* tag, std::uint32_t x, std::uint32_t y, void* c)
    {
        of(c).add(std::string(tag) + " " + pathNumber(std::bit_cast<float>(x)) + " " +
                  pathNumber(std::bit_cast<float>(y)));
    }
    static void move(std::uint32_t x, std::uint32_t y, void* c) { point("m", x, y, c); }
    static void line(std::uint32_t x, std::uint32_t y, void* c) { point("l", x, y, c); }
    static void curve(const std::uint32_t* p, void* c)
    {
        std::string s = "c";
        for (int i = 0; i < 6; ++i)
            s += " " + pathNumber(std::bit_cast<float>(p[i]));
        of(c).add(s);
    }
    static void close(void* c) { of(c).add("h"); }
    static void endOpen(void* c) { of(c).add("e"); }
};

// The segments of a store (curves as curves).
inline std::string storeText(const SegmentStore* store, bool withEnds = false)
{
    PathText t;
    pathWalk(store, 0, nullptr, nullptr, PathText::move, PathText::line, PathText::curve, PathText::close,
             withEnds ? PathText::endOpen : nullptr, &t, nullptr, 0);
    return t.text;
}
