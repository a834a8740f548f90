// Clocks: the calendar fields agree with the C++ clock, and the counters advance while sleeping.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using korvalume::platform::DateTime;

// Fields from the system's structure are easy to take off by one (month 0-based, year
// since 1900); comparing with the standard clock catches every such slip.
TEST(Clock, UtcNowMatchesSystemClock) {
  using namespace std::chrono;
  auto before = floor<seconds>(system_clock::now());
  DateTime now = korvalume::platform::UtcNow();
  auto after = floor<seconds>(system_clock::now());

  auto day = year_month_day{year{now.year}, month{static_cast<unsigned>(now.month)},
                            std::chrono::day{static_cast<unsigned>(now.day)}};
  ASSERT_TRUE(day.ok()) << now.year << "-" << now.month << "-" << now.day;
  auto stamp = sys_days{day} + hours{now.hour} + minutes{now.minute} + seconds{now.second};
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(now.dayOfWeek, static_cast<int>(weekday{sys_days{day}}.c_encoding()));
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

TEST(Clock, LocalNowIsAValidDateWithinADayOfUtc) {
  using namespace std::chrono;
  DateTime local = korvalume::platform::LocalNow();
  DateTime utc = korvalume::platform::UtcNow();
  auto Stamp = [](const DateTime& d) {
    return sys_days{year{d.year} / d.month / d.day} + hours{d.hour} + minutes{d.minute};
  };
  ASSERT_TRUE((year{local.year} / local.month / local.day).ok());
  // Time zones lie within 14 hours of UTC.
  EXPECT_LE(abs(Stamp(local) - Stamp(utc)), hours{15});
}

TEST(Clock, CountersAdvanceAcrossASleep) {
  const int64_t frequency = korvalume::platform::PerformanceFrequency();
  ASSERT_GT(frequency, 0);
  const uint32_t tick = korvalume::platform::TickCount();
  const int64_t counter = korvalume::platform::PerformanceCounter();
  korvalume::platform::SleepMs(60);
  // Unsigned difference: correct also when the tick count wraps in between.
  const uint32_t ticked = korvalume::platform::TickCount() - tick;
  const int64_t counted = (korvalume::platform::PerformanceCounter() - counter) * 1000 / frequency;
  // The system tick may run in steps of about 16 ms.
  EXPECT_GE(ticked, 40u);
  EXPECT_GE(counted, 55);
}

}  // namespace
