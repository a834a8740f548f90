// Files as a packet installs them: names that stay below the game folder, and the save that
// scrambles by name and makes the folders on the way.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/log.h"

#include "platform/files.h"

namespace korvalume {

/// True for a name that could leave the game folder: empty, rooted, with a drive letter or
/// a ".." component (either separator).
bool IsUnsafeName(std::string_view name);

/// Receives "CreateDirectory <folder>" when SaveFile cannot create a folder; the window
/// registers it to show the system's last error. Null (the default) reports nothing.
using SaveFolderReport = void (*)(const std::string& context);
void SetSaveFolderReport(SaveFolderReport report);

/// True when the bytes begin as a program the system starts: an ELF header or a "#!" line.
bool IsProgramStart(const uint8_t* data, size_t size);

/// Whether a file saved under `name` whose installed bytes begin with `head` is made runnable:
/// it is stored plain and IsProgramStart holds. A scrambled file could not be started anyway.
bool IsRunnableInstall(std::string_view name, const uint8_t* head, size_t size);

/// Saves a file under `name` (backslashes taken as "/"), or under `outputPath` when that is
/// not empty, creating the folders along the way; an interrupted or failed save leaves the old
/// file. When the name is a scrambled name the bytes are scrambled IN PLACE with the name as key
/// first. False when the file could not be saved (an empty buffer always counts as saved). A
/// folder that cannot be created is passed to the last-error report and does not stop the save.
/// A program (IsRunnableInstall) is made executable for whoever may read it before it takes its
/// name; where the system refuses, it is saved all the same and the refusal logged.
bool SaveFile(uint8_t* data, size_t size, std::string_view name, const std::string& outputPath = {});

/// The name of the journal a set of staged files keeps in the game folder while it exists.
inline constexpr std::string_view kStagingJournal = "updater.staged";

/// Sets staged side by side (packets checked on workers while earlier ones wait for their turn)
/// each keep a journal of their own: slot 0 is the journal above, slot k (1 to this) is it with
/// ".k" appended. A fixed set of names lets the next run find them without searching the folder.
inline constexpr unsigned kStagingSlots = 8;

/// The framework log lines (and folder reports, see SetSaveFolderReport) of work that may run on
/// a worker: either written at once, or held until the thread that owns the log replays them, so
/// the log reads as if the work had run there in its turn and the report's receiver is only ever
/// called from that thread.
class LogLines {
 public:
  explicit LogLines(bool held = false) : held_(held) {}
  void Info(const char* format, ...) KORVALUME_PRINTF(2, 3);
  void Error(const char* format, ...) KORVALUME_PRINTF(2, 3);
  void FolderReport(const std::string& context);
  /// A line for "updater.log", where the player reads why a file was not written.
  void Updater(const std::string& text);
  /// Writes the held lines in the order they came, and forgets them.
  void Replay();

 private:
  void Add(int level, const char* format, va_list args);
  static void Write(int level, const std::string& text);
  static constexpr int kFolderReport = -1;
  static constexpr int kUpdaterLine = -2;

  bool held_;
  std::vector<std::pair<int, std::string>> lines_;
};

/// True when `name` (backslashes taken as "/") below `baseDir` (empty: the working folder) may be
/// written, renamed or removed: no symbolic link on the way belongs to another user (see
/// platform::CheckPathOwnership). A refusal names the path and the link in the error log and in
/// "updater.log", through `log` when given.
bool MayWriteBelow(const std::string& baseDir, std::string_view name, LogLines* log = nullptr);

/// How staging files ended.
enum class StageFailure : uint8_t {
  None,
  NotWritten,  // a file could not be created, written, flushed or put in place
  NoSpace,     // the disk is full, or would be before everything is written
};

/// Files that are put in place together: each is written under a temporary name beside its
/// target (scrambled by the caller, folders made on the way as SaveFile makes them) and sealed,
/// and only Commit renames them. Until then every target is untouched; a set given up removes
/// its temporary files, the folders it made and its journal. A file whose bytes make it a
/// program (IsRunnableInstall) is made executable before it is sealed. The journal, saved before the
/// first file is created, names the targets and the temporary suffix, so the next run removes
/// what a kill left (RemoveStagingLeftovers) without searching the game folder.
class StagedFiles {
 public:
  /// The files are `names` below `baseDir` (empty: the working folder), backslashes taken as
  /// "/". The journal is the one of `journalSlot`; a set of slot 0 cleans every slot's leftovers
  /// first, one of another slot only its own, so sets staged side by side leave each other be.
  /// Its log lines go to `log` (null: written at once).
  StagedFiles(std::string baseDir, std::vector<std::string> names, unsigned journalSlot = 0,
              LogLines* log = nullptr);
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  /// Removes the leftovers of an earlier kill, refuses when the disk lacks `bytesNeeded` (when
  /// the system tells), then saves the journal. Nothing is written for no names.
  StageFailure Begin(uint64_t bytesNeeded);

  /// Appends bytes to file `index` (of the names), creating it at its first bytes.
  StageFailure Write(size_t index, const uint8_t* data, size_t size);

  /// Completes file `index`: written to the disk and closed. A file without bytes that cannot
  /// be created counts as saved, as SaveFile counts it.
  StageFailure Seal(size_t index);

  /// Renames every sealed file into place, in the order of the names, then removes the
  /// journal. A failing rename stops there: the files before it are in place, the rest
  /// untouched.
  StageFailure Commit();

  /// The name of the file that failed last.
  const std::string& FailedName() const { return failedName_; }
  /// The targets, as given.
  const std::vector<std::string>& Names() const { return names_; }

 private:
  StageFailure Fail(size_t index, platform::SaveError error);
  void GiveUp();

  std::string baseDir_;
  std::vector<std::string> names_;
  unsigned slot_;
  LogLines ownLog_;
  LogLines* log_;
  std::string suffix_;
  std::vector<std::unique_ptr<platform::FileSaver>> files_;
  // The first bytes written to each file, as far as they tell whether it is a program.
  std::vector<std::string> heads_;
  std::vector<std::string> madeFolders_;  // in the order they were made
  std::string failedName_;
  bool journal_ = false;
  bool committed_ = false;
};

/// Removes the temporary files killed StagedFiles left below `baseDir`, as their journals (of
/// every slot) name them, and the journals.
void RemoveStagingLeftovers(const std::string& baseDir);

}  // namespace korvalume
