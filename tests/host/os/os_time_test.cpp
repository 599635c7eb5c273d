/*
 * Checks the build time and memory size that the os calls report, the serial number read out of
 * the boot parameters, and the clocks and date text against the C library's own time functions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "host/os/osLayer.h"
#include "host/system/usrNetwork.h"

TEST(OsTime, FixedFactsOfTheImage)
{
    EXPECT_EQ(os_buildtime(), 851107418);
    EXPECT_EQ(os_memsize(), 2097152);
}

TEST(OsTime, SerialNumberIsTheMiddleOfTheEthernetAddress)
{
    BootParams saved = sysBootParams;
    std::strcpy(sysBootParams.other, "020011223344");
    // The first four of the twelve hex digits are skipped and the other eight are the number, so
    // "020011223344" gives 0x11223344.
    EXPECT_EQ(static_cast<std::uint32_t>(os_serialnumber()), 0x11223344u);
    std::strcpy(sysBootParams.other, "0000ABCDEF01");
    EXPECT_EQ(static_cast<std::uint32_t>(os_serialnumber()), 0xABCDEF01u);
    sysBootParams = saved;
}

TEST(OsTime, ClocksAndCalendar)
{
    int stored = 0;
    int now = os_time(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_NEAR(now, static_cast<int>(std::time(nullptr)), 2);
    EXPECT_EQ(os_time(nullptr) >= now, true);

    // Milliseconds of the real-time clock, wrapping at 2^32.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint32_t expected = static_cast<std::uint32_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000;
    std::uint32_t ms = static_cast<std::uint32_t>(os_clock());
    // Unsigned subtraction keeps this right across the wrap: an expected 4294967290 and an ms of 5
    // differ by 11. A clock running behind gives a huge difference and fails.
    EXPECT_LT(ms - expected, 1000u);
    EXPECT_LT(static_cast<std::uint32_t>(os_userclock()) - ms, 1000u);

    // The date in the controller's layout, then the time of day.
    int t = 851107418;
    char* text = os_ctime(&t);
    std::time_t tt = t;
    std::tm tm{};
    localtime_r(&tt, &tm);
    char clock[16];
    std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string s = text;
    ASSERT_GT(s.size(), std::strlen(clock));
    EXPECT_EQ(s.substr(s.size() - std::strlen(clock)), clock);
    EXPECT_NE(s.find("96"), std::string::npos) << s;
    int later = t + 3600;
    // Both sides are char pointers, so this compares addresses, not texts.
    EXPECT_EQ(os_ctime(&later), text); // one buffer, overwritten
}
