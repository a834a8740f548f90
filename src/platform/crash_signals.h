// Fatal-fault signals caught on an alternate stack, and the few calls a crash handler may make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace korvalume::platform {

/// What the handler learns about one fault.
struct CrashContext {
  /// POSIX: the signal number (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT). Windows: the
  /// exception code (abort's is STATUS_FATAL_APP_EXIT).
  int code = 0;
  /// The instruction that faulted.
  uintptr_t address = 0;
  /// The frame-pointer register of the faulting context; 0 when the context has none.
  uintptr_t framePointer = 0;
  /// True when the signal was sent (kill, raise, abort) rather than caused by an instruction.
  bool sent = false;
  /// Windows: the registers of the fault as the system saved them (a CONTEXT), valid while the
  /// handler runs; null when there is none (abort) or on POSIX.
  const void* machine = nullptr;
};

/// Called on the alternate stack with the fault; it may use only what is safe inside a signal
/// handler. When it returns, the fault goes on to the system (see PassFaultOn).
using CrashHandler = void (*)(const CrashContext& context);

/// The stack of a thread: [low, high).
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
  bool Contains(uintptr_t address, size_t size) const {
    return address >= low && address <= high && high - address >= size;
  }
};

/// While it lives, the fatal signals of the process go to `handler` on an alternate stack of
/// its own, so a stack overflow still reaches it; a second fault inside the handler reaches
/// it again. On Windows the handler is the process's unhandled-exception filter (and abort's
/// signal), run on the faulting stack with a reserve kept back for an overflow. The destructor puts the
/// previous handlers and alternate stack back. Installed() is false when the system refused (nothing is
/// changed then). One guard at a time.
class CrashSignalGuard {
 public:
  explicit CrashSignalGuard(CrashHandler handler);
  ~CrashSignalGuard();
  CrashSignalGuard(const CrashSignalGuard&) = delete;
  CrashSignalGuard& operator=(const CrashSignalGuard&) = delete;

  bool Installed() const { return installed_; }

 private:
  bool installed_ = false;
};

/// The descriptor under a stream, for writes that must not go through the stream's lock;
/// -1 for none.
int DescriptorOfStream(std::FILE* stream);

// Safe inside a signal handler: no allocation, no locks.

/// The stack of the thread that installed the guard when the caller is that thread; an empty
/// range otherwise. On Windows, where the handler runs on the faulting thread, that thread's
/// committed stack.
StackBounds FaultingThreadStack();
/// Copies `size` bytes from `address` without ever faulting; false when they cannot be read.
bool ReadMemorySafely(uintptr_t address, void* into, size_t size);
/// Where frames do not chain through the frame pointer (Windows x64, whose frames the system's
/// unwind data describes instead): writes the return addresses of the faulting code's callers,
/// innermost first, at most `max`, ending with a 0 when the walk reached the outermost frame, and
/// returns how many it wrote. Without `context.machine` the walk starts at its caller. Returns -1
/// where frames chain and the frame-pointer walk applies.
int UnwindCallers(const CrashContext& context, uintptr_t* out, int max);
/// True when a debugger traces the process.
bool DebuggerAttached();
/// Writes all bytes to the descriptor, retrying after interruptions; false on failure.
bool WriteToDescriptor(int descriptor, const void* bytes, size_t size);
/// The current UTC time in milliseconds since 1970.
int64_t UtcMillisecondsSafely();
/// Ends the process at once: no exit handlers, no flushing of streams.
[[noreturn]] void ExitAtOnce(int status);
/// Lets the fault take its normal course once the handler returns: the default action is
/// restored and a signal that was sent rather than raised by an instruction is raised again.
void PassFaultOn(const CrashContext& context);

}  // namespace korvalume::platform
