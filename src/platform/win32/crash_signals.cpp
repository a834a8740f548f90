// Fatal faults on Windows: the process's unhandled-exception filter, a first-chance handler that
// hands a stack overflow to a waiting thread, and frame reads that check every page before the
// kernel copies it.
#include "platform/crash_signals.h"

#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/win32/windows_api.h"

namespace korvalume::platform {

namespace {

CrashHandler g_handler = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
PVOID g_overflowHandler = nullptr;
void (*g_previousAbort)(int) = SIG_DFL;

// A stack overflow leaves the faulting thread a page or two, less than the system's own
// dispatch and the report need; its report is written by a thread started beforehand, which
// waits for nothing else. What it reports is handed over in these, while the faulting thread
// waits.
HANDLE g_reporter = nullptr;
DWORD g_reporterId = 0;
HANDLE g_overflowed = nullptr;
HANDLE g_reported = nullptr;
volatile LONG g_stopReporter = 0;
CrashContext g_overflow;
StackBounds g_overflowStack;

StackBounds CommittedStackOfThisThread() {
  // GCC takes the header's read of the thread block at offset 0x30 of the segment for an
  // access through a null array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
#pragma GCC diagnostic pop
  // Only the committed part counts: the guard page below it would fault again.
  StackBounds bounds;
  bounds.low = reinterpret_cast<uintptr_t>(tib->StackLimit);
  bounds.high = reinterpret_cast<uintptr_t>(tib->StackBase);
  if (bounds.high <= bounds.low) return {};
  return bounds;
}

uintptr_t FramePointerOf(const CONTEXT* context) {
#if defined(_M_X64) || defined(__x86_64__)
  return static_cast<uintptr_t>(context->Rbp);
#elif defined(_M_IX86) || defined(__i386__)
  return static_cast<uintptr_t>(context->Ebp);
#elif defined(_M_ARM64) || defined(__aarch64__)
  return static_cast<uintptr_t>(context->Fp);
#else
  (void)context;
  return 0;
#endif
}

CrashContext ContextOf(const EXCEPTION_POINTERS* pointers) {
  CrashContext context;
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  if (record != nullptr) {
    context.code = static_cast<int>(record->ExceptionCode);
    context.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
  }
  if (pointers != nullptr && pointers->ContextRecord != nullptr) {
    context.framePointer = FramePointerOf(pointers->ContextRecord);
    context.machine = pointers->ContextRecord;
  }
  return context;
}

DWORD WINAPI ReportOverflows(LPVOID) {
  ::WaitForSingleObject(g_overflowed, INFINITE);
  if (g_stopReporter != 0) return 0;
  CrashHandler handler = g_handler;
  if (handler != nullptr) handler(g_overflow);
  // Only reached with a debugger attached: the faulting thread goes on and hands it the fault.
  ::SetEvent(g_reported);
  return 0;
}

// First in line for every exception, so it runs before the dispatch uses up what is left of
// an overflowed stack; anything but an overflow goes on to the unhandled-exception filter.
LONG WINAPI OnFirstChanceException(EXCEPTION_POINTERS* pointers) {
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr ||
      pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW || g_reporter == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // A second overflow (on another thread, or after the debugger let this one go) waits for
  // the end the first one brings.
  static volatile LONG taken = 0;
  if (::InterlockedExchange(&taken, 1) != 0) return EXCEPTION_CONTINUE_SEARCH;
  g_overflow = ContextOf(pointers);
  g_overflowStack = CommittedStackOfThisThread();
  ::SetEvent(g_overflowed);
  ::WaitForSingleObject(g_reported, INFINITE);
  return EXCEPTION_CONTINUE_SEARCH;
}

bool StartOverflowReporter() {
  g_overflowed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g_reported = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_overflowed != nullptr && g_reported != nullptr) {
    g_stopReporter = 0;
    // The report's formatting runs on this thread's stack, so it gets the usual room.
    g_reporter = ::CreateThread(nullptr, 256 * 1024, ReportOverflows, nullptr, 0, &g_reporterId);
  }
  if (g_reporter != nullptr) return true;
  if (g_overflowed != nullptr) ::CloseHandle(g_overflowed);
  if (g_reported != nullptr) ::CloseHandle(g_reported);
  g_overflowed = g_reported = nullptr;
  return false;
}

void StopOverflowReporter() {
  if (g_reporter == nullptr) return;
  g_stopReporter = 1;
  ::SetEvent(g_overflowed);
  ::WaitForSingleObject(g_reporter, INFINITE);
  ::CloseHandle(g_reporter);
  ::CloseHandle(g_overflowed);
  ::CloseHandle(g_reported);
  g_reporter = g_overflowed = g_reported = nullptr;
  g_reporterId = 0;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  CrashHandler handler = g_handler;
  if (handler != nullptr) handler(ContextOf(pointers));
  // The handler returns only to let the fault go on (a debugger is attached).
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() ends the process through the C runtime's SIGABRT, never as an exception; it is
// reported with the code the system gives a process that ends itself on a fatal error.
void OnAbortSignal(int) {
  CrashContext context;
  context.code = static_cast<int>(0x40000015);  // STATUS_FATAL_APP_EXIT
  context.address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  context.framePointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  context.sent = true;
  CrashHandler handler = g_handler;
  if (handler != nullptr) handler(context);
}

}  // namespace

CrashSignalGuard::CrashSignalGuard(CrashHandler handler) {
  if (g_handler != nullptr || handler == nullptr) return;
  if (!StartOverflowReporter()) return;
  g_overflowHandler = ::AddVectoredExceptionHandler(1, OnFirstChanceException);
  if (g_overflowHandler == nullptr) {
    StopOverflowReporter();
    return;
  }
  g_handler = handler;
  g_previousFilter = ::SetUnhandledExceptionFilter(OnUnhandledException);
  g_previousAbort = std::signal(SIGABRT, OnAbortSignal);
  installed_ = true;
}

CrashSignalGuard::~CrashSignalGuard() {
  if (!installed_) return;
  std::signal(SIGABRT, g_previousAbort == SIG_ERR ? SIG_DFL : g_previousAbort);
  ::SetUnhandledExceptionFilter(g_previousFilter);
  ::RemoveVectoredExceptionHandler(g_overflowHandler);
  g_overflowHandler = nullptr;
  StopOverflowReporter();
  g_handler = nullptr;
}

int DescriptorOfStream(std::FILE* stream) { return stream == nullptr ? -1 : ::_fileno(stream); }

StackBounds FaultingThreadStack() {
  // Every other handler runs on the faulting thread itself.
  if (g_reporterId != 0 && ::GetCurrentThreadId() == g_reporterId) return g_overflowStack;
  return CommittedStackOfThisThread();
}

bool ReadMemorySafely(uintptr_t address, void* into, size_t size) {
  if (size == 0) return true;
  if (address > UINTPTR_MAX - size) return false;
  // Committed, readable and no guard page, region by region: some systems copy reserved or
  // freed pages as zeros instead of refusing them.
  for (uintptr_t at = address; at < address + size;) {
    MEMORY_BASIC_INFORMATION region{};
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region) == 0) return false;
    const DWORD protect = region.Protect;
    if (region.State != MEM_COMMIT || (protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
    const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    if (end <= at) return false;
    at = end;
  }
  // The kernel copies and reports a page freed meanwhile as an error instead of a fault.
  SIZE_T copied = 0;
  if (::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), into, size, &copied) !=
      0) {
    return copied == size;
  }
  // A system that refuses the call for the own process still leaves the faulting thread's
  // committed stack readable.
  if (!FaultingThreadStack().Contains(address, size)) return false;
  std::memcpy(into, reinterpret_cast<const void*>(address), size);
  return true;
}

int UnwindCallers(const CrashContext& context, uintptr_t* out, int max) {
#if defined(_M_X64) || defined(__x86_64__)
  // Static: an overflowed thread has no room for a CONTEXT, and one walk runs at a time.
  static CONTEXT walk;
  if (context.machine != nullptr) {
    std::memcpy(&walk, context.machine, sizeof walk);
  } else {
    ::RtlCaptureContext(&walk);
  }
  const StackBounds stack = FaultingThreadStack();
  int count = 0;
  while (count < max) {
    // The unwind reads saved registers above the stack pointer; one outside the stack means
    // the registers are already wrong.
    if (!stack.Contains(static_cast<uintptr_t>(walk.Rsp), sizeof(DWORD64))) break;
    const DWORD64 below = walk.Rsp;
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(walk.Rip, &imageBase, nullptr);
    if (function != nullptr) {
      PVOID handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, walk.Rip, function, &walk, &handlerData, &establisher,
                         nullptr);
    } else {
      // A function without unwind data (a leaf, or a jump to a bad address) has its return
      // address on top of the stack.
      DWORD64 returnAddress = 0;
      if (!ReadMemorySafely(static_cast<uintptr_t>(walk.Rsp), &returnAddress, sizeof returnAddress)) break;
      walk.Rip = returnAddress;
      walk.Rsp += sizeof returnAddress;
    }
    out[count++] = static_cast<uintptr_t>(walk.Rip);
    if (walk.Rip == 0) break;
    // Callers' frames lie above their callees'; a walk that does not climb is broken.
    if (walk.Rsp <= below) break;
  }
  return count;
#else
  // 32-bit frames chain through the frame pointer.
  (void)context;
  (void)out;
  (void)max;
  return -1;
#endif
}

bool DebuggerAttached() { return ::IsDebuggerPresent() != 0; }

bool WriteToDescriptor(int descriptor, const void* bytes, size_t size) {
  if (descriptor < 0) return false;
  // Straight to the file handle: the runtime's _write would take the descriptor's lock.
  const intptr_t raw = ::_get_osfhandle(descriptor);
  if (raw == -1 || raw == -2) return false;
  HANDLE file = reinterpret_cast<HANDLE>(raw);
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (::WriteFile(file, p, chunk, &written, nullptr) == 0 || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

int64_t UtcMillisecondsSafely() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // 100 ns ticks since 1601-01-01; 11644473600 seconds lie between that and 1970.
  constexpr uint64_t kEpochTicks = 116444736000000000ull;
  if (ticks < kEpochTicks) return 0;
  return static_cast<int64_t>((ticks - kEpochTicks) / 10000);
}

void ExitAtOnce(int status) {
  // The exit code is the whole 32-bit value, a fault address among others.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::_exit(status);
}

void PassFaultOn(const CrashContext& /*context*/) {
  // The filter's EXCEPTION_CONTINUE_SEARCH hands an exception on; abort's signal ends in the
  // runtime's own exit once its handler returns.
}

}  // namespace korvalume::platform
