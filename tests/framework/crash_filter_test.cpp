// The crash filter: reports of real faults from child processes (this test program started again
// with KORVALUME_CRASH_CHILD naming the fault), and stack walks over forged frame chains.
#include "framework/crash_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/runner.h"
#include "platform/command_line.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvalume {
namespace {

using korvalume::testing::CurrentFolder;
using korvalume::testing::TempDir;

constexpr const char* kModeVariable = "KORVALUME_CRASH_CHILD";

// Kept in variables so that the compiler sees neither a constant bad address nor an endless
// recursion, both of which it would rightly warn about.
volatile uintptr_t g_badAddress = 16;
volatile bool g_forever = true;

void Fault() { *reinterpret_cast<volatile int*>(g_badAddress) = 1; }

int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_forever) return Recurse(depth + 1) + pad[0];
  return pad[0];
}

[[noreturn]] void RunChild(const std::string& mode) {
  auto factory = [&](void*, int, const FrameworkString&, Watchdog*) -> int {
    if (mode == "fault") Fault();
    if (mode == "overflow") return Recurse(0);
    if (mode == "abort") std::abort();
    if (mode == "recursive") {
      SetCrashReportProbe(Fault);
      Fault();
    }
    return 7;
  };
  RunnerHooks hooks;
  hooks.processCommandLine = [] { return std::string("child"); };
  _exit(RunApplication(factory, "watchdog.log", std::nullopt, true, hooks));
}

const bool kChildModeChecked = [] {
  const char* mode = std::getenv(kModeVariable);
  if (mode != nullptr) RunChild(mode);
  return true;
}();

struct ChildResult {
  int64_t status = -1;  // exit status; -1 when killed by a signal or not started
  std::string log;      // watchdog.log as ASCII
};

std::string Ascii(const std::string& utf16) {
  std::string ascii;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    if (utf16[i + 1] == 0 && static_cast<unsigned char>(utf16[i]) < 0x80) ascii.push_back(utf16[i]);
  }
  return ascii;
}

#if defined(_WIN32)
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

ChildResult RunCrashingChild(const std::string& mode) {
  TempDir dir;
  ChildResult result;
  // The child inherits the variable; the parent's own copy is put back at once.
  const std::wstring variable = Wide(kModeVariable);
  ::SetEnvironmentVariableW(variable.c_str(), Wide(mode).c_str());
  std::wstring self = Wide(platform::ExecutablePath());
  std::wstring commandLine = L"\"" + self + L"\"";
  const std::wstring folder = Wide(dir.Path());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        folder.c_str(), &startup, &process);
  ::SetEnvironmentVariableW(variable.c_str(), nullptr);
  if (started == 0) return result;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &code) != 0) {
    result.status = static_cast<int64_t>(code);
  } else {
    ::TerminateProcess(process.hProcess, 1);
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  result.log = Ascii(dir.Read("watchdog.log"));
  return result;
}
#else
ChildResult RunCrashingChild(const std::string& mode) {
  TempDir dir;
  ChildResult result;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.Path().c_str()) != 0) _exit(100);
    ::setenv(kModeVariable, mode.c_str(), 1);
    std::string self = platform::ExecutablePath();
    char* const argv[] = {self.data(), nullptr};
    ::execv(self.c_str(), argv);
    _exit(101);
  }
  int wait = 0;
  if (pid < 0 || ::waitpid(pid, &wait, 0) != pid) return result;
  if (WIFEXITED(wait)) result.status = WEXITSTATUS(wait);
  result.log = Ascii(dir.Read("watchdog.log"));
  return result;
}
#endif

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

#if defined(_WIN32)
// The return address of the report's frame 0; 0 when there is none.
uintptr_t FirstCaller(const std::string& log) {
  const std::string line = "***  0 called from $ADDRESS:";
  const size_t at = log.find(line);
  if (at == std::string::npos) return 0;
  return static_cast<uintptr_t>(std::strtoull(log.c_str() + at + line.size(), nullptr, 16));
}

// True when the address lies inside this executable's loaded image.
bool InThisProgram(uintptr_t address) {
  const auto* base = reinterpret_cast<const uint8_t*>(::GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const uintptr_t begin = reinterpret_cast<uintptr_t>(base);
  return address >= begin && address - begin < nt->OptionalHeader.SizeOfImage;
}

// The first fault's address as the report's first line gives it; 0 when there is none.
uintptr_t ReportedAddress(const std::string& log) {
  const size_t at = log.find(", address=");
  if (at == std::string::npos) return 0;
  return static_cast<uintptr_t>(std::strtoull(log.c_str() + at + 10, nullptr, 16));
}
#endif

// A fault must leave its report in the log and end with the crash status, from our own exit
// rather than a kill (a stack overflow included, which needs stack of its own for the report);
// a fault inside the report must still end the same way, with the recursive line. POSIX ends
// with the shell's status for the signal; Windows with the first fault's address and bit 27.
TEST(CrashFilter, ChildFaultsAreReportedAndEndWithTheCrashStatus) {
  struct Case {
    const char* mode;
    uint32_t code;
    bool fullReport;
    // abort faults inside the C library, whose frame register need not hold a frame.
    bool ownFrames;
  };
#if defined(_WIN32)
  // The callers come from the system's unwind data there.
  const Case cases[] = {
      {"fault", EXCEPTION_ACCESS_VIOLATION, true, true},
      {"overflow", EXCEPTION_STACK_OVERFLOW, true, true},
      {"abort", 0x40000015u /* STATUS_FATAL_APP_EXIT */, true, false},
      {"recursive", EXCEPTION_ACCESS_VIOLATION, false, false},
  };
#else
  const Case cases[] = {
      {"fault", SIGSEGV, true, true},
      {"overflow", SIGSEGV, true, true},
      {"abort", SIGABRT, true, false},
      {"recursive", SIGSEGV, false, false},
  };
#endif
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes every signal first and defers it; a fault inside our handler then
    // never reaches the handler again, so the recursive guard cannot be seen in that build.
    if (std::string_view(c.mode) == "recursive") continue;
#endif
    ChildResult child = RunCrashingChild(c.mode);
#if defined(_WIN32)
    const uintptr_t address = ReportedAddress(child.log);
    EXPECT_NE(address, uintptr_t{0}) << c.mode << "\n" << child.log;
    EXPECT_EQ(child.status, int64_t{CrashExitCode(address)}) << c.mode << "\n" << child.log;
#else
    EXPECT_EQ(child.status, CrashExitStatus(static_cast<int>(c.code))) << c.mode << "\n" << child.log;
#endif
    EXPECT_NE(child.log.find("UNCAUGHT EXCEPTION, exception code=" + Hex8(c.code) + ", address="),
              std::string::npos)
        << c.mode << "\n"
        << child.log;
    if (c.fullReport) {
      EXPECT_NE(child.log.find("*** CallStack:\n"), std::string::npos) << c.mode;
      EXPECT_NE(child.log.find("\n  Fault Occured At $ADDRESS:"), std::string::npos) << c.mode;
      if (c.ownFrames) {
        EXPECT_NE(child.log.find("***  0 called from $ADDRESS:"), std::string::npos) << c.mode;
#if defined(_WIN32)
        // A true walk's first caller is code of this program, not a word that merely sits
        // where a frame pointer would point.
        EXPECT_TRUE(InThisProgram(FirstCaller(child.log))) << c.mode << "\n" << child.log;
#endif
      }
      EXPECT_LE(Occurrences(child.log, " called from "), size_t{kMaxStackFrames}) << c.mode;
      EXPECT_NE(child.log.find(std::string(60, '*') + "\n\n\r\n"), std::string::npos) << c.mode;
      EXPECT_EQ(child.log.find("Recursive"), std::string::npos) << c.mode;
    } else {
      EXPECT_NE(child.log.find("*** Recursive Stack Dump skipped ***\r\n"), std::string::npos) << child.log;
      EXPECT_EQ(child.log.find("CallStack"), std::string::npos) << child.log;
    }
  }
}

// Bit 27 is set, never added: an address that has it already comes back unchanged, and only
// the low 32 bits of a 64-bit address fit the exit code.
TEST(CrashFilter, WindowsExitCodeIsTheAddressWithBit27) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0x00401234u, 0x08401234u},
      {0x08401234u, 0x08401234u},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0, 0x08000000u},
  };
  for (const auto& [address, code] : cases)
    EXPECT_EQ(CrashExitCode(static_cast<uintptr_t>(address)), code) << address;
  if (sizeof(uintptr_t) == 8) {
    EXPECT_EQ(CrashExitCode(static_cast<uintptr_t>(0x00007FF612345678ull)), 0x1A345678u);
  }
}

// Forged stacks: a walk must stop at a zero return address, at a frame that does not climb, at
// one outside the stack or unreadable, and after the frame limit, without ever faulting.
class ForgedStack {
 public:
  explicit ForgedStack(size_t words) : words_(words, 0) {}
  uintptr_t Address(size_t word) const { return reinterpret_cast<uintptr_t>(&words_[word]); }
  // A frame at `word`: its saved frame pointer and its return address.
  void Frame(size_t word, uintptr_t next, uintptr_t returnAddress) {
    words_[word] = next;
    words_[word + 1] = returnAddress;
  }
  uintptr_t& Word(size_t word) { return words_[word]; }
  platform::StackBounds Bounds() const {
    return {Address(0), Address(0) + words_.size() * sizeof(uintptr_t)};
  }

 private:
  std::vector<uintptr_t> words_;
};

std::string Dump(uintptr_t frame, platform::StackBounds bounds) {
  static CrashReport report;
  report.Clear();
  StackDump(report, 0x1234, frame, bounds);
  return std::string(report.View());
}

uintptr_t UnmappedPage() {
#if defined(_WIN32)
  void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  EXPECT_NE(page, nullptr);
  ::VirtualFree(page, 0, MEM_RELEASE);
#else
  const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(page, MAP_FAILED);
  ::munmap(page, size);
#endif
  return reinterpret_cast<uintptr_t>(page);
}

TEST(CrashFilter, StackWalkStopsOnEveryBrokenChain) {
  struct Case {
    const char* name;
    std::function<void(ForgedStack&)> build;
    bool withBounds;
    size_t frames;
  };
  const uintptr_t unmapped = UnmappedPage();
  const Case cases[] = {
      {"zero return address ends the walk",
       [](ForgedStack& s) {
         s.Frame(0, s.Address(4), 0x1111);
         s.Frame(4, s.Address(8), 0);
         s.Frame(8, s.Address(12), 0x3333);
       },
       true, 2},
      {"a frame pointing at itself", [](ForgedStack& s) { s.Frame(0, s.Address(0), 0x1111); }, true, 1},
      {"a frame pointing down",
       [](ForgedStack& s) {
         s.Frame(4, s.Address(0), 0x1111);
         s.Frame(0, s.Address(4), 0x2222);
       },
       true, 2},
      {"misaligned next frame", [](ForgedStack& s) { s.Frame(0, s.Address(4) + 1, 0x1111); }, true, 1},
      {"next frame outside the stack", [](ForgedStack& s) { s.Frame(0, s.Address(0) + (1u << 20), 0x1111); },
       true, 1},
      {"next frame unmapped, no bounds known", [unmapped](ForgedStack& s) { s.Frame(0, unmapped, 0x1111); },
       false, 1},
      {"endless climb stops at the frame limit",
       [](ForgedStack& s) {
         for (size_t i = 0; i < 150; ++i) s.Frame(2 * i, s.Address(2 * i + 2), 0x1000 + i);
       },
       true, kMaxStackFrames},
  };
  for (const Case& c : cases) {
    ForgedStack stack(310);
    c.build(stack);
    std::string text = Dump(stack.Address(0), c.withBounds ? stack.Bounds() : platform::StackBounds{});
    EXPECT_EQ(Occurrences(text, " called from $ADDRESS:"), c.frames) << c.name << "\n" << text;
    EXPECT_NE(text.find("\n  Fault Occured At $ADDRESS:00001234\n"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("Fault Occured Here"), std::string::npos) << c.name;
  }
}

TEST(CrashFilter, FrameLinesShowArgumentBytesAndReturnAddresses) {
  if (sizeof(uintptr_t) != 8) GTEST_SKIP() << "the forged words are laid out for 64-bit frames";
  ForgedStack stack(16);
  stack.Frame(0, stack.Address(5), 0xABCDEF);
  stack.Word(2) = 0x0706050403020100u;
  stack.Word(3) = 0x0F0E0D0C0B0A0908u;
  stack.Word(4) = 0x1716151413121110u;
  stack.Frame(5, 0, 0);
  std::string text = Dump(stack.Address(0), stack.Bounds());
  const std::string expected =
      std::string(52, '*') + "\n*** CallStack:\n" + std::string(52, '*') +
      "\n\n  Fault Occured At $ADDRESS:00001234\n"
      "         with 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 \n\n"
      "***  0 called from $ADDRESS:00ABCDEF\n"
      "         with \n\n"
      "***  1 called from $ADDRESS:00000000\n" +
      std::string(60, '*') + "\n\n";
  EXPECT_EQ(text, expected);

  // Callers found through unwind data print as the same lines, with the argument lines empty.
  const uintptr_t callers[] = {0xABCDEF, 0};
  CrashReport unwound;
  CallerDump(unwound, 0x1234, callers, 2);
  EXPECT_EQ(std::string(unwound.View()), std::string(52, '*') + "\n*** CallStack:\n" + std::string(52, '*') +
                                             "\n\n  Fault Occured At $ADDRESS:00001234\n"
                                             "         with \n\n"
                                             "***  0 called from $ADDRESS:00ABCDEF\n"
                                             "         with \n\n"
                                             "***  1 called from $ADDRESS:00000000\n" +
                                             std::string(60, '*') + "\n\n");
}

// Without a frame the walk starts in the dump itself and marks the caller's frame as the place
// of the fault.
TEST(CrashFilter, WalkFromTheDumpItselfMarksTheCaller) {
  std::string text = Dump(0, {});
  EXPECT_EQ(text.find("Fault Occured At"), std::string::npos);
  size_t here = text.find(std::string(52, '*') + "\n         Fault Occured Here:\n***  1 called from");
  EXPECT_NE(here, std::string::npos) << text;
  EXPECT_GE(Occurrences(text, " called from "), size_t{2});
}

}  // namespace
}  // namespace korvalume
