// POSIX clock: CLOCK_MONOTONIC for ticks and counters, CLOCK_REALTIME for the calendar.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace korvalume::platform {

namespace {

timespec Now(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The division cuts
// rather than rounds: 999999999 ns gives 999, never 1000.
DateTime FromTm(const tm& t, long nanoseconds) {
  DateTime d;
  d.year = t.tm_year + 1900;
  d.month = t.tm_mon + 1;
  d.day = t.tm_mday;
  d.dayOfWeek = t.tm_wday;
  d.hour = t.tm_hour;
  d.minute = t.tm_min;
  d.second = t.tm_sec;
  d.millisecond = static_cast<int>(nanoseconds / 1000000);
  return d;
}

}  // namespace

uint32_t TickCount() {
  timespec ts = Now(CLOCK_MONOTONIC);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

int64_t PerformanceCounter() {
  timespec ts = Now(CLOCK_MONOTONIC);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Must match the nanosecond unit PerformanceCounter returns.
int64_t PerformanceFrequency() { return 1000000000; }

void SleepMs(uint32_t milliseconds) {
  timespec req{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into req, so the next round sleeps only the
  // remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

DateTime UtcNow() {
  timespec ts = Now(CLOCK_REALTIME);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

DateTime LocalNow() {
  timespec ts = Now(CLOCK_REALTIME);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  return FromTm(t, ts.tv_nsec);
}

}  // namespace korvalume::platform
