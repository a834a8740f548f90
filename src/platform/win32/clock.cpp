// Windows clock: the system tick and performance counters, SYSTEMTIME for the calendar.
#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

DateTime FromSystemTime(const SYSTEMTIME& t) {
  DateTime d;
  d.year = t.wYear;
  d.month = t.wMonth;
  d.day = t.wDay;
  d.dayOfWeek = t.wDayOfWeek;
  d.hour = t.wHour;
  d.minute = t.wMinute;
  d.second = t.wSecond;
  d.millisecond = t.wMilliseconds;
  return d;
}

}  // namespace

uint32_t TickCount() { return ::GetTickCount(); }

int64_t PerformanceCounter() {
  LARGE_INTEGER value{};
  ::QueryPerformanceCounter(&value);
  return value.QuadPart;
}

int64_t PerformanceFrequency() {
  // Never fails on XP and later; the guard keeps callers from dividing by zero anyway.
  LARGE_INTEGER value{};
  if (!::QueryPerformanceFrequency(&value) || value.QuadPart <= 0) return 1000;
  return value.QuadPart;
}

void SleepMs(uint32_t milliseconds) { ::Sleep(milliseconds); }

DateTime UtcNow() {
  SYSTEMTIME t{};
  ::GetSystemTime(&t);
  return FromSystemTime(t);
}

DateTime LocalNow() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return FromSystemTime(t);
}

}  // namespace korvalume::platform
