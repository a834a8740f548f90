// A test seam in the file layer: make one chosen write, flush or rename fail, or end the process
// right before it, to prove that no such fault leaves a file cut or a folder half updated.
#pragma once

namespace korvalume::platform {

/// The steps of a save that the seam counts, in the order they happen.
enum class FileStep { Write, Flush, Rename };

/// What the save does with the step it is about to take.
enum class FileStepFault {
  None,  // take the step
  Fail,  // report the step as failed (as a full disk or an I/O error would) without taking it
};

/// Counts the step and says whether it is the planned fault. Without a plan (always in a build
/// without KORVALUME_FILE_FAULTS) every step is taken. The plan is read once from the
/// environment: KORVALUME_FILE_FAULT_AT=N picks the N-th step of the process (from 1), and
/// KORVALUME_FILE_FAULT=kill ends the process at that step instead of failing it (exit code 137,
/// as after SIGKILL), which stands for a crash or a power cut. Each planned fault is announced on
/// standard error as "file fault injected at step N (write|flush|rename)".
FileStepFault CheckFileStep(FileStep step);

}  // namespace korvalume::platform
