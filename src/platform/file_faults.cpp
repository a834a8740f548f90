// The file-fault plan, read once from the environment.
#include "platform/file_faults.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/environment.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korvalume::platform {

#ifdef KORVALUME_FILE_FAULTS

namespace {

struct FaultPlan {
  uint64_t at = 0;  // 0: no fault planned
  bool kill = false;
};

FaultPlan ReadPlan() {
  FaultPlan plan;
  if (const std::optional<std::string> at = GetEnvironment("KORVALUME_FILE_FAULT_AT")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(at->c_str(), &end, 10);
    if (end != at->c_str() && *end == '\0') plan.at = value;
  }
  plan.kill = GetEnvironment("KORVALUME_FILE_FAULT").value_or("") == "kill";
  return plan;
}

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

std::atomic<uint64_t> g_steps{0};

}  // namespace

FileStepFault CheckFileStep(FileStep step) {
  static const FaultPlan plan = ReadPlan();
  if (plan.at == 0) return FileStepFault::None;
  if (g_steps.fetch_add(1) + 1 != plan.at) return FileStepFault::None;
  std::fprintf(stderr, "file fault injected at step %llu (%s)\n", static_cast<unsigned long long>(plan.at),
               StepName(step));
  std::fflush(stderr);
  // No exit handler may run: a crash does not flush or rename anything either.
  if (plan.kill) _exit(137);
  return FileStepFault::Fail;
}

#else

FileStepFault CheckFileStep(FileStep) { return FileStepFault::None; }

#endif

}  // namespace korvalume::platform
