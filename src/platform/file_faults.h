// A test seam in the file layer: one chosen write, flush or rename of a save fails, or the process
// ends right before it, to prove that no such fault leaves a file cut or a folder half updated.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace korvalume::platform {

/// The steps of a save that the seam counts.
enum class FileStep { Write, Flush, Rename };

/// What the planned step does instead of its work.
enum class FileFault {
  Fail,     // fails as a broken device would
  NoSpace,  // fails as a full disk would
  Kill,     // ends the process at once (exit code 137, as after SIGKILL): a crash or power cut
};

/// One planned fault.
struct FileFaultPlan {
  uint64_t at = 0;  // the at-th counted step from now on (1: the next one); 0: no fault
  FileFault fault = FileFault::Fail;
  bool writesOnly = false;  // count writes only, not flushes and renames
};

/// Replaces the plan and starts counting again (tests inside the process).
void PlanFileFault(const FileFaultPlan& plan);

/// Called by the backends right before each step: None to take it, otherwise the failure to
/// report in its place. A build with KORVALUME_FILE_FAULTS also reads a plan from the
/// environment at the first step, so tests can aim at the real programs:
/// KORVALUME_FILE_FAULT_AT=N counts every step, KORVALUME_FILE_FAULT=fail|nospace|kill (fail when
/// unset); KORVALUME_FILE_FAULT_PROCESS=K aims the plan at the K-th process of a chain in which
/// each process starts the next (1: this one) instead of at every process that inherits it.
/// Each fault it injects is announced on standard error as
/// "file fault injected at step N (write|flush|rename)".
SaveError CheckFileStep(FileStep step);

/// True when every probe for writing is to fail as on an immutable file (the system's
/// permission error, never "in use"): in a build with KORVALUME_FILE_FAULTS, when the
/// environment sets KORVALUME_FILE_FAULT_PROBE=refused. Not counted as a step.
bool WriteProbeRefused();

}  // namespace korvalume::platform
