// The crash filter and the stack dump. Everything reached from the signal handler avoids
// allocation and locks: the report lives in a static buffer and goes to the log file with write.
#include "framework/crash_filter.h"

#include <csignal>

#include "framework/log.h"

namespace korvalume {

namespace {

constexpr std::string_view kStars52 = "****************************************************\n";
constexpr std::string_view kStars60 = "************************************************************";
constexpr size_t kMaxArgumentBytes = 20;
constexpr size_t kWord = sizeof(uintptr_t);

CrashReport g_report;
volatile std::sig_atomic_t g_dumping = 0;
volatile std::sig_atomic_t g_firstCode = 0;
volatile uintptr_t g_firstAddress = 0;
void (*volatile g_probe)() = nullptr;

// Days since 1970-01-01 to a civil date, proleptic Gregorian.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

void AppendPadded(CrashReport& report, int64_t value, int digits) {
  char text[24];
  int n = 0;
  for (int i = 0; i < digits; ++i) {
    text[digits - 1 - i] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++n;
  }
  report.Append(std::string_view(text, static_cast<size_t>(n)));
}

// One framework log line, UTF-16 like every other: time stamp, "|", the message, CR LF.
void WriteLogLine(std::string_view message) {
  const int descriptor = CrashLogDescriptor();
  if (descriptor < 0) return;
  static CrashReport prefix;
  prefix.Clear();
  const int64_t now = platform::UtcMillisecondsSafely();
  const int64_t seconds = now / 1000;
  int year = 1970, month = 1, day = 1;
  CivilFromDays(seconds / 86400, year, month, day);
  const int64_t secondOfDay = seconds % 86400;
  AppendPadded(prefix, year, 4);
  AppendPadded(prefix, month, 2);
  AppendPadded(prefix, day, 2);
  AppendPadded(prefix, secondOfDay / 3600, 2);
  AppendPadded(prefix, secondOfDay / 60 % 60, 2);
  AppendPadded(prefix, secondOfDay % 60, 2);
  AppendPadded(prefix, now % 1000, 3);
  prefix.Append("|");
  const std::string_view parts[] = {prefix.View(), message, "\r\n"};
  for (std::string_view part : parts) {
    char wide[512];
    size_t used = 0;
    for (char c : part) {
      wide[used++] = c;
      wide[used++] = '\0';
      if (used == sizeof wide) {
        platform::WriteToDescriptor(descriptor, wide, used);
        used = 0;
      }
    }
    if (used > 0) platform::WriteToDescriptor(descriptor, wide, used);
  }
}

void OnCrash(const platform::CrashContext& context) {
  if (g_dumping != 0) {
    WriteLogLine(g_report.View());
    WriteLogLine("*** Recursive Stack Dump skipped ***");
  } else {
    g_dumping = 1;
    g_firstCode = context.code;
    g_firstAddress = context.address;
    g_report.Clear();
    g_report.Append("UNCAUGHT EXCEPTION, exception code=");
    g_report.AppendHex(static_cast<uint32_t>(context.code), 8);
    g_report.Append(", address=");
    g_report.AppendHex(context.address, 8);
    g_report.Append("\n");
    if (void (*probe)() = g_probe) probe();
    // Static: an overflowed stack has no room for it, and one report is written at a time.
    static uintptr_t callers[kMaxStackFrames];
    const int unwound = platform::UnwindCallers(context, callers, kMaxStackFrames);
    if (unwound >= 0) {
      CallerDump(g_report, context.address, callers, unwound);
    } else {
      StackDump(g_report, context.address, context.framePointer, platform::FaultingThreadStack());
    }
    WriteLogLine(g_report.View());
    g_dumping = 0;
  }
  // Returning hands the fault to the debugger, which then stops where it happened.
  if (platform::DebuggerAttached()) return;
#if defined(_WIN32)
  platform::ExitAtOnce(static_cast<int>(CrashExitCode(g_firstAddress)));
#else
  platform::ExitAtOnce(CrashExitStatus(g_firstCode));
#endif
}

bool FrameUsable(uintptr_t frame, const platform::StackBounds& stack) {
  if (frame == 0 || frame % kWord != 0) return false;
  if (stack.high > stack.low) return stack.Contains(frame, 2 * kWord);
  return frame <= UINTPTR_MAX - 2 * kWord;
}

}  // namespace

void CrashReport::Append(std::string_view text) {
  for (char c : text) {
    if (size_ == kCapacity) return;
    text_[size_++] = c;
  }
}

void CrashReport::AppendHex(uint64_t value, int minDigits) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 16);
  for (int i = n; i < minDigits; ++i) Append("0");
  while (n > 0) Append(std::string_view(&digits[--n], 1));
}

void CrashReport::AppendDecimal(int64_t value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[n++] = '-';
  for (int i = n; i < width; ++i) Append(" ");
  while (n > 0) Append(std::string_view(&digits[--n], 1));
}

namespace {

void AppendDumpHead(CrashReport& report) {
  report.Append(kStars52);
  report.Append("*** CallStack:\n");
  report.Append(kStars52);
}

void AppendFaultAddress(CrashReport& report, uintptr_t address) {
  report.Append("\n  Fault Occured At $ADDRESS:");
  report.AppendHex(address, 8);
  report.Append("\n");
}

void AppendCaller(CrashReport& report, int index, uintptr_t returnAddress) {
  report.Append("*** ");
  report.AppendDecimal(index, 2);
  report.Append(" called from $ADDRESS:");
  report.AppendHex(returnAddress, 8);
  report.Append("\n");
}

void AppendDumpTail(CrashReport& report) {
  report.Append(kStars60);
  report.Append("\n\n");
}

}  // namespace

// Not inlined: its own frame is where a walk without a given frame starts.
__attribute__((noinline)) void StackDump(CrashReport& report, uintptr_t address, uintptr_t frame,
                                         platform::StackBounds stack) {
  AppendDumpHead(report);
  const bool ownFrame = frame == 0;
  if (ownFrame) {
    frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  } else {
    AppendFaultAddress(report, address);
  }
  for (int i = 0; i < kMaxStackFrames && FrameUsable(frame, stack); ++i) {
    uintptr_t saved[2];
    if (!platform::ReadMemorySafely(frame, saved, sizeof saved)) break;
    const uintptr_t next = saved[0];
    const uintptr_t returnAddress = saved[1];
    report.Append("         with ");
    const uintptr_t arguments = frame + 2 * kWord;
    if (next > arguments) {
      size_t count = next - arguments;
      if (count > kMaxArgumentBytes) count = kMaxArgumentBytes;
      uint8_t bytes[kMaxArgumentBytes];
      if (platform::ReadMemorySafely(arguments, bytes, count)) {
        for (size_t b = 0; b < count; ++b) {
          report.AppendHex(bytes[b], 2);
          report.Append(" ");
        }
      }
    }
    report.Append("\n\n");
    if (ownFrame && i == 1) {
      report.Append(kStars52);
      report.Append("         Fault Occured Here:\n");
    }
    AppendCaller(report, i, returnAddress);
    if (returnAddress == 0) break;
    // Callers' frames lie above their callees'; a chain that does not climb is broken.
    if (next <= frame) break;
    frame = next;
  }
  AppendDumpTail(report);
}

void CallerDump(CrashReport& report, uintptr_t address, const uintptr_t* callers, int count) {
  AppendDumpHead(report);
  AppendFaultAddress(report, address);
  for (int i = 0; i < count && i < kMaxStackFrames; ++i) {
    // Unwind data tells where a caller's frame is, not where its arguments lie, so the line
    // that shows them stays empty.
    report.Append("         with \n\n");
    AppendCaller(report, i, callers[i]);
  }
  AppendDumpTail(report);
}

int RunUnderCrashFilter(const std::function<int()>& body) {
  platform::CrashSignalGuard guard(OnCrash);
  return body();
}

void SetCrashReportProbe(void (*probe)()) { g_probe = probe; }

}  // namespace korvalume
