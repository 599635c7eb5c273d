// Test pages made with netpbm (support/pnmPages.h); a test fails when
// netpbm cannot make one.
#pragma once

#include <gtest/gtest.h>

#include "support/pnmPages.h"

inline RasterPage testPage(PageKind kind, std::uint32_t width, std::uint32_t height, bool mono)
{
    RasterPage p = pnmPage(kind, width, height, mono);
    EXPECT_GT(p.width, 0u) << "netpbm failed: " << pageCommand(kind, width, height);
    return p;
}
