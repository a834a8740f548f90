// Fatal-fault signals on POSIX: sigaction on an alternate stack, frame reads through the kernel.
#include "platform/crash_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvalume::platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Room for the report's formatting even in an instrumented (sanitizer) build.
constexpr size_t kAlternateStackSize = size_t{256} * 1024;

CrashHandler g_handler = nullptr;
struct sigaction g_previous[kSignalCount];
stack_t g_previousStack;
void* g_stackMemory = nullptr;
StackBounds g_installerStack;
long g_installerThread = 0;

long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

uintptr_t FramePointerOf(const ucontext_t* context) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RBP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EBP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(context->uc_mcontext.regs[29]);
#else
  (void)context;
  return 0;
#endif
}

uintptr_t InstructionOf(const ucontext_t* context, const siginfo_t* info) {
#if defined(__x86_64__)
  (void)info;
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  (void)info;
  return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  (void)info;
  return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
  (void)context;
  return reinterpret_cast<uintptr_t>(info->si_addr);
#endif
}

void OnFatalSignal(int signal, siginfo_t* info, void* raw) {
  CrashContext context;
  context.code = signal;
  context.sent = info == nullptr || info->si_code <= 0;
  if (raw != nullptr) {
    const auto* ucontext = static_cast<const ucontext_t*>(raw);
    context.framePointer = FramePointerOf(ucontext);
    context.address = InstructionOf(ucontext, info);
  }
  CrashHandler handler = g_handler;
  if (handler != nullptr) handler(context);
  PassFaultOn(context);
}

StackBounds CurrentThreadStackBounds() {
  StackBounds bounds;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    bounds.low = reinterpret_cast<uintptr_t>(base);
    bounds.high = bounds.low + size;
  }
  pthread_attr_destroy(&attributes);
  return bounds;
}

}  // namespace

CrashSignalGuard::CrashSignalGuard(CrashHandler handler) {
  if (g_handler != nullptr || handler == nullptr) return;
  void* memory =
      ::mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAlternateStackSize;
  if (::sigaltstack(&stack, &g_previousStack) != 0) {
    ::munmap(memory, kAlternateStackSize);
    return;
  }
  g_stackMemory = memory;
  g_installerStack = CurrentThreadStackBounds();
  g_installerThread = CurrentThreadId();
  g_handler = handler;

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // SA_NODEFER: a fault inside the handler must reach it again (the recursion guard answers
  // it) instead of finding the signal blocked, which the kernel ends with no report at all.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  installed_ = true;
}

CrashSignalGuard::~CrashSignalGuard() {
  if (!installed_) return;
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  ::sigaltstack(&g_previousStack, nullptr);
  ::munmap(g_stackMemory, kAlternateStackSize);
  g_stackMemory = nullptr;
  g_handler = nullptr;
}

int DescriptorOfStream(std::FILE* stream) { return stream == nullptr ? -1 : ::fileno(stream); }

int UnwindCallers(const CrashContext& /*context*/, uintptr_t* /*out*/, int /*max*/) {
  // The build keeps frame pointers, so the frames chain.
  return -1;
}

StackBounds FaultingThreadStack() {
  if (g_installerThread == 0 || CurrentThreadId() != g_installerThread) return {};
  return g_installerStack;
}

bool ReadMemorySafely(uintptr_t address, void* into, size_t size) {
  if (size == 0) return true;
  // The kernel copies and reports an unmapped page as an error instead of a fault.
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  // A sandbox that forbids the call still leaves the faulting thread's own stack readable.
  if (!FaultingThreadStack().Contains(address, size)) return false;
  std::memcpy(into, reinterpret_cast<const void*>(address), size);
  return true;
}

bool DebuggerAttached() {
  int descriptor = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char buffer[4096];
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(descriptor, buffer + used, sizeof buffer - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
    if (used == sizeof buffer - 1) break;
  }
  ::close(descriptor);
  buffer[used] = '\0';
  static const char kKey[] = "TracerPid:";
  const char* found = std::strstr(buffer, kKey);
  if (found == nullptr) return false;
  const char* p = found + sizeof kKey - 1;
  while (*p == ' ' || *p == '\t') ++p;
  return *p >= '1' && *p <= '9';
}

bool WriteToDescriptor(int descriptor, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = ::write(descriptor, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t UtcMillisecondsSafely() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ExitAtOnce(int status) { ::_exit(status); }

void PassFaultOn(const CrashContext& context) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(context.code, &action, nullptr);
  // A faulting instruction runs again on return and meets the default action; a sent signal
  // would not come back by itself.
  if (context.sent) ::raise(context.code);
}

}  // namespace korvalume::platform
