// The status dictionary hooks: the type reader gives "LaserWriter", the
// zone reader leaves its buffer alone, every setter refuses.
#include <gtest/gtest.h>

#include "host/interp/statusdict.h"

namespace statusdictTest {

TEST(Statusdict, ReadersGiveTheFixedAnswersAndSettersRefuse)
{
    char buffer[kStatusdictTextSize] = "abc";
    EXPECT_EQ(statusdict_zone(buffer), -1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(statusdict_setzone("Engineering"), -1);
    EXPECT_EQ(statusdict_zone(buffer), -1);
    EXPECT_STREQ(buffer, "abc");

    EXPECT_EQ(statusdict_appletalktype(buffer), 0);
    EXPECT_STREQ(buffer, "LaserWriter");
    EXPECT_EQ(statusdict_setappletalktype("X"), -1);
    EXPECT_EQ(statusdict_appletalktype(buffer), 0);
    EXPECT_STREQ(buffer, "LaserWriter");

    EXPECT_EQ(statusdict_printername(buffer), 0);
    EXPECT_STREQ(buffer, "Unknown");
    EXPECT_EQ(statusdict_setprintername("Office"), -1);
    EXPECT_EQ(statusdict_printername(buffer), 0);
    EXPECT_STREQ(buffer, "Unknown");
}

} // namespace statusdictTest
