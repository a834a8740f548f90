// The file-fault plan: set by a test in the process, or read once from the environment.
#include "platform/file_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace korvalume::platform {

namespace {

std::mutex g_planLock;
FileFaultPlan g_plan;
uint64_t g_counted = 0;
// Read without the lock on every step, so a save without a plan costs one atomic load.
std::atomic<bool> g_planned{false};

#ifdef KORVALUME_FILE_FAULTS
std::optional<unsigned long long> PositiveFromEnvironment(const char* name) {
  const std::optional<std::string> text = GetEnvironment(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || value == 0) return std::nullopt;
  return value;
}

// For the processes this one starts, which inherit the environment; an empty value removes it.
void SetOwnEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
#endif
}

std::optional<FileFaultPlan> PlanFromEnvironment() {
  const std::optional<unsigned long long> value = PositiveFromEnvironment("KORVALUME_FILE_FAULT_AT");
  if (!value) return std::nullopt;
  // Every process counts its own steps, and an updater that renews itself starts the next
  // updater with its own environment: aimed at the K-th process of such a chain, each one hands
  // K-1 on, and the aimed one hands no plan on, so the fault meets that process alone.
  if (GetEnvironment("KORVALUME_FILE_FAULT_PROCESS")) {
    const std::optional<unsigned long long> process = PositiveFromEnvironment("KORVALUME_FILE_FAULT_PROCESS");
    if (!process) return std::nullopt;
    if (*process > 1) {
      SetOwnEnvironment("KORVALUME_FILE_FAULT_PROCESS", std::to_string(*process - 1));
      return std::nullopt;
    }
    SetOwnEnvironment("KORVALUME_FILE_FAULT_AT", "");
  }
  FileFaultPlan plan;
  plan.at = *value;
  const std::string kind = GetEnvironment("KORVALUME_FILE_FAULT").value_or("fail");
  plan.fault = kind == "kill" ? FileFault::Kill : kind == "nospace" ? FileFault::NoSpace : FileFault::Fail;
  return plan;
}

// Before main, so that no save of the process runs ahead of the plan.
[[maybe_unused]] const bool g_environmentRead = [] {
  if (const std::optional<FileFaultPlan> plan = PlanFromEnvironment()) PlanFileFault(*plan);
  return true;
}();
#endif

const char* StepName(FileStep step) {
  switch (step) {
    case FileStep::Write:
      return "write";
    case FileStep::Flush:
      return "flush";
    case FileStep::Rename:
      return "rename";
  }
  return "step";
}

}  // namespace

void PlanFileFault(const FileFaultPlan& plan) {
  const std::lock_guard<std::mutex> hold(g_planLock);
  g_plan = plan;
  g_counted = 0;
  g_planned = plan.at != 0;
}

SaveError CheckFileStep(FileStep step) {
  if (!g_planned.load(std::memory_order_relaxed)) return SaveError::None;
  FileFault fault{};
  uint64_t counted = 0;
  {
    const std::lock_guard<std::mutex> hold(g_planLock);
    if (g_plan.at == 0 || (g_plan.writesOnly && step != FileStep::Write)) return SaveError::None;
    if (++g_counted != g_plan.at) return SaveError::None;
    fault = g_plan.fault;
    counted = g_counted;
    g_plan.at = 0;
    g_planned = false;
  }
  std::fprintf(stderr, "file fault injected at step %llu (%s)\n", static_cast<unsigned long long>(counted),
               StepName(step));
  std::fflush(stderr);
  switch (fault) {
    case FileFault::Kill:
      // No exit handler may run: a crash does not flush or rename anything either.
      _exit(137);
    case FileFault::NoSpace:
      return SaveError::NoSpace;
    case FileFault::Fail:
      break;
  }
  return SaveError::Failed;
}

bool WriteProbeRefused() {
#ifdef KORVALUME_FILE_FAULTS
  static const bool refused = GetEnvironment("KORVALUME_FILE_FAULT_PROBE").value_or("") == "refused";
  return refused;
#else
  return false;
#endif
}

}  // namespace korvalume::platform
