// The crash filter: a fault that escapes the runner's body is reported to the framework log
// with its call stack, and the process ends with the crash status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/crash_signals.h"

namespace korvalume {

/// A report text built without allocation, so it can be filled inside a signal handler. Text
/// beyond the capacity is dropped.
class CrashReport {
 public:
  static constexpr size_t kCapacity = 32768;

  void Clear() { size_ = 0; }
  void Append(std::string_view text);
  /// Upper-case hexadecimal, at least `minDigits` digits (more when the value needs them).
  void AppendHex(uint64_t value, int minDigits);
  /// Decimal, right-aligned in `width` columns.
  void AppendDecimal(int64_t value, int width);
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[kCapacity];
  size_t size_ = 0;
};

/// Most frames a stack dump shows.
inline constexpr int kMaxStackFrames = 100;

/// Appends the call-stack lines for a fault at `address`, walking the saved frame pointers from
/// `frame`; with no frame (0) the walk starts at this function's own frame. A frame is read only
/// when it is aligned, lies above the one before it and, when `stack` is not empty, inside it,
/// and every read goes through platform::ReadMemorySafely, so a broken chain ends the walk
/// instead of faulting again. The walk stops at a zero return address and after
/// kMaxStackFrames frames. Safe inside a signal handler.
void StackDump(CrashReport& report, uintptr_t address, uintptr_t frame, platform::StackBounds stack);

/// The same lines for a fault at `address` whose callers' return addresses the system's unwind
/// data gave (platform::UnwindCallers), at most kMaxStackFrames of them; their argument lines
/// stay empty.
void CallerDump(CrashReport& report, uintptr_t address, const uintptr_t* callers, int count);

/// The exit status of a process the crash filter ends: 128 + the signal number, as shells
/// report a process killed by that signal (an 8-bit status cannot carry the fault address).
constexpr int CrashExitStatus(int signal) { return 128 + signal; }

/// The exit code of a process the crash filter ends on Windows, where exit codes have 32 bits:
/// the (low 32 bits of the) first fault's address with bit 27 set, so a crash never ends with
/// one of the program's own small codes.
constexpr uint32_t CrashExitCode(uintptr_t address) { return static_cast<uint32_t>(address) | 0x08000000u; }

/// Runs the body with the fatal signals caught: a fault writes "UNCAUGHT EXCEPTION, exception
/// code=..., address=..." and the call stack to the framework log's open file as one level-0
/// line, without the log's lock, then ends the process at once with CrashExitStatus (CrashExitCode on
/// Windows). A fault while the report is written logs what was collected and "*** Recursive Stack Dump
/// skipped
/// ***" and ends the same way. With a debugger attached the fault goes on to the debugger after
/// the report. The previous handlers are back once the body returns. Returns the body's result.
int RunUnderCrashFilter(const std::function<int()>& body);

/// Test seam: a function the filter calls after the report's first line, to fault inside the
/// report on purpose. Null (the default) calls nothing.
void SetCrashReportProbe(void (*probe)());

}  // namespace korvalume
