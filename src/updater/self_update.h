// Renewing the updater's own executable: the waiting rule, the crash-safe replacement of the
// target and the names a removal accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalume {

/// Pause between two attempts at a file that is still in use.
inline constexpr uint32_t kFileWaitPauseMs = 300;
/// Attempts before a file in use is given up: about 54 seconds, time enough for the previous
/// updater to end.
inline constexpr int kFileWaitAttempts = 180;

/// How long the old updater waits for the new one to prove that it runs.
inline constexpr uint32_t kRenewalProofMs = 10000;

/// The file a new updater running under `temporaryName` creates (beside it) before anything
/// else: the proof, for the old updater waiting to quit, that it does run.
std::string RenewalMarkerName(const std::string& temporaryName);

/// The attempts of the waiting rule; the environment variable KORVALUME_FILE_WAIT_ATTEMPTS
/// (a positive number) shortens the wait where a test needs a busy file to be given up.
int FileWaitAttempts();

/// How a wait for a file ended.
enum class WaitOutcome {
  Writable,
  StaysInUse,  // still in use after the last attempt
  Refused,     // an error that waiting does not change (no right, immutable, read-only, missing)
};

/// Tries up to `attempts` times, `pauseMs` apart, whether the existing file can be opened for
/// writing without changing it. Only a file in use is waited for: any other refusal ends the
/// wait at once.
WaitOutcome WaitUntilWritable(const std::string& path, int attempts, uint32_t pauseMs);

/// How a replacement of the updater ended. Anything but Replaced leaves the target as it was
/// and no file of the replacement behind.
enum class ReplaceOutcome {
  Replaced,
  SourceNotRead,   // the running file could not be read
  CopyNotWritten,  // the copy beside the target could not be written to the disk
  CopyDiffers,     // the copy on the disk does not have the expected SHA-256
  NotExecutable,   // the copy could not be made executable
  NotRenamed,      // the copy could not take the target's name
};

/// The log word of an outcome.
const char* OutcomeName(ReplaceOutcome outcome);

/// The name the copy is written under before it replaces `target`: beside it, so the rename
/// stays on one file system, and always the same, so a copy left by a crash is reused.
std::string ReplacementName(const std::string& target);

/// Writes the content under ReplacementName, on the disk before anything else happens, reads it
/// back and compares its SHA-256 (64 lower-case hexadecimal digits) with `expectedSha256`,
/// makes it executable and renames it over the target. At no moment is the target missing,
/// empty or cut.
ReplaceOutcome ReplaceWithContent(const std::vector<uint8_t>& content, const std::string& expectedSha256,
                                  const std::string& target);

/// ReplaceWithContent with the whole file `source` and the SHA-256 of that file.
ReplaceOutcome ReplaceWithCopyOf(const std::string& source, const std::string& target);

/// True for a name that stays inside the folder it is taken in: not empty, not "." or "..",
/// without a folder separator and without a drive or stream colon.
bool IsPlainFileName(const std::string& name);

/// True for a name the update job gives a downloaded updater: a hexadecimal token of at least
/// eight digits, "_" and the file name from the version file. A copy the user named otherwise
/// is not one.
bool IsDownloadedUpdaterName(const std::string& name);

/// Removes from the current folder every downloaded updater of the name `updaterName`, and the
/// marker of each: a renewal that ended before the renewed updater removed its download leaves
/// it, and each later run downloads a fresh one. One still in use stays.
void RemoveLeftoverDownloads(const std::string& updaterName);

}  // namespace korvalume
