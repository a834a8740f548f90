// Time sources: millisecond tick, high-resolution counter, sleeping, calendar time.
#pragma once

#include <cstdint>

namespace korvalume::platform {

/// Milliseconds since an arbitrary start; wraps around at 2^32 like a tick counter.
uint32_t TickCount();

/// High-resolution counter value; divide differences by PerformanceFrequency().
int64_t PerformanceCounter();

/// Counts of PerformanceCounter() per second; never 0.
int64_t PerformanceFrequency();

/// Sleeps at least the given number of milliseconds (0 yields the processor).
void SleepMs(uint32_t milliseconds);

/// A calendar date and time of day with milliseconds.
struct DateTime {
  int year = 1970;
  int month = 1;      // 1..12
  int day = 1;        // 1..31
  int dayOfWeek = 4;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

/// The current time in UTC.
DateTime UtcNow();

/// The current time in the machine's local time zone.
DateTime LocalNow();

}  // namespace korvalume::platform
