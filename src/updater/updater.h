// The updater's application object: configuration, initialization, modes and update flow.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework_string.h"
#include "ui/application.h"

namespace korvalume {

struct FileHashEntry;
class OptionParser;
struct ReleaseOptions;
class SceneUpdate;
class UpdateJob;
class Watchdog;

/// Deleters of the update job and the scene update, defined beside the update flow, so
/// this header needs neither class.
struct UpdateJobDeleter {
  void operator()(UpdateJob* job) const;
};
struct SceneUpdateDeleter {
  void operator()(SceneUpdate* scene) const;
};

/// Indexes of the localized texts that LoadTexts fetches.
enum class UpdaterText : int {
  Error = 0,        // "error"
  CheckingVersion,  // "checking version..."
  NewUpdater,       // "new updater"
  Play,             // "play"
  Packets,          // "packets"
  Skip,             // "skip"
  Remain,           // "remain"
  FailedTempFile,   // "failed temp file"
  FailedUpdater,    // "failed updater"
  QuibCheck,        // "quib check"
  QuibDownload,     // "quib download"
};
inline constexpr int kUpdaterTextCount = 11;

/// Options of the release tool ("release" mode); all required there.
struct ToolOptions {
  std::optional<std::string> oldVersion;  // "old_version"
  std::optional<std::string> oldHashes;   // "old_hashes"
  std::optional<std::string> newVersion;  // "new_version"
  std::optional<std::string> newHashes;   // "new_hashes"
  std::optional<std::string> source;      // "source", ends in "/" or a backslash once read
  std::optional<std::string> target;      // "target", the same
  std::optional<std::string> tag;         // "tag"
  std::optional<std::string> url;         // "url"
  std::optional<std::string> platform;    // "platform"
};

/// The application object of the updater. One per process; the concrete class is
/// WinUpdater, which supplies the instance lock. No operation throws: failures are a
/// false/4 result plus a line in "updater.log" or the wide errorText.
class Updater : public ApplicationOwner {
 public:
  Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Virtual operations in their fixed slot order.

  /// Frees everything the updater owns, the localized text tables included.
  ~Updater() override;
  /// One step of the top-level state machine (the window's 100 ms timer).
  void Tick() override;
  /// The window's button: stop the update where it stands and leave.
  void ButtonPressed() override;
  /// The whole run (without a watchdog end nothing is supervised); returns the process exit code: 4 when
  /// initialization (or the window) fails, 0 after a one-shot mode that succeeded, else the window loop's
  /// result.
  virtual int Run(int showCommand, const std::string& commandLine, Watchdog* watchdog);
  /// Reads command line and configuration and runs a one-shot mode or prepares the
  /// normal update. False when the run must end with exit code 4.
  virtual bool Init(const std::string& commandLine);
  /// After the window loop: drops the job, releases the lock, starts the follow-up program.
  virtual void Finish();
  /// Does nothing; a place for derived classes.
  virtual void ExitHook();
  /// Copies the effective options into the fields. False as soon as a required option is
  /// missing; what was read until then stays.
  virtual bool ReadOptions(OptionParser& options);
  /// Fetches the 11 texts in the configured language.
  virtual void LoadTexts();
  /// Installation mode: installs installFile; failures are appended to errorText.
  virtual void InstallPacketFile();
  /// Release tool mode; failures set errorText.
  virtual void BuildRelease();
  /// Hash mode: writes "updater.hash" for hashFile; failures set errorText.
  virtual void WriteUpdaterHash();
  /// Release tool step: packs the files (relative to the source folder) into the packet
  /// `name` below the target folder. Returns its size in bytes, 0 on failure (errorText set).
  virtual uint32_t WriteArchive(const std::string& name, const std::vector<FileHashEntry>& files);
  /// Release tool step: the version file lines of one packet of that size and kind.
  virtual std::string WriteVersionEntry(const std::string& name, uint32_t size, const std::string& kind,
                                        const std::vector<FileHashEntry>& files);
  /// Prepares the restart into a freshly downloaded updater.
  virtual void Restart();
  /// Makes the game (executeOption) the follow-up program.
  virtual void PrepareGameStart();
  /// Logs "exit" and calls ExitHook.
  virtual void Exit();
  /// One step of the game update; true while it is busy.
  virtual bool GameUpdateStep();
  /// One step of the scene update; true while it is busy.
  virtual bool SceneUpdateStep();
  /// Takes the single-updater lock of this game and edition; false (after a message)
  /// when another updater keeps it.
  virtual bool AcquireInstanceLock() = 0;
  /// Releases the lock if it is held; nothing otherwise.
  virtual void ReleaseInstanceLock() = 0;

  /// The process-wide updater, or null outside the lifetime of one.
  static Updater* Current();

  /// The prefix, then for every token of the parser's raw text one blank and the token,
  /// the token in double quotes when it contains a blank.
  static std::string BuildArguments(const std::string& prefix, const OptionParser& parser);

  /// Puts another user-interface shell (the window) in place of the current one.
  void SetApplication(std::unique_ptr<Application> application);
  Application& App() { return *application; }

  /// The release tool's view of the tool options and the first module.
  ReleaseOptions ToolReleaseOptions() const;

  /// A fetched localized text (empty before LoadTexts).
  const std::u16string& Text(UpdaterText which) const { return texts[static_cast<size_t>(which)]; }

  // Configuration and run state, in the order of the design; read by the flow, the
  // job, the window and the tests.
  FrameworkString gameName;
  FrameworkString edition;
  FrameworkString platformName;
  FrameworkString sceneFolder = "quib/";
  bool sceneEnabled = true;
  bool noHash = false;
  bool useLocal = false;
  bool testStage = false;
  std::optional<std::string> installationId;
  std::optional<std::string> localVersionFile;
  std::vector<FrameworkString> modules;
  std::unique_ptr<Application> application;
  std::unique_ptr<UpdateJob, UpdateJobDeleter> job;
  Watchdog* watchdog = nullptr;
  std::unique_ptr<OptionParser> options;
  int32_t tickDepth = 0;
  FrameworkString configPath = "config.bin";
  bool releaseMode = false;
  std::optional<std::string> installFile;
  std::optional<std::string> executeOption;
  std::optional<std::string> hashFile;
  FrameworkString gameLogFile = "game.log";
  FrameworkString bugReportAddress;
  std::optional<std::string> programPath;
  std::optional<std::string> updaterName;
  std::optional<std::string> deleteFile;
  FrameworkString language;
  std::string followUpProgram;
  std::string followUpArguments;
  int32_t lastJobState = 1;
  std::u16string errorText;
  ToolOptions tool;
  std::array<std::u16string, kUpdaterTextCount> texts;
  int32_t state = 0;
  std::unique_ptr<SceneUpdate, SceneUpdateDeleter> scene;
  bool gameUpdateOk = false;
  /// The path of the version file on the update server, built by Init.
  std::string versionPath;
  /// Elapsed whole seconds of the job when its rate text was last rebuilt.
  int32_t lastShownSecond = 0;

 protected:
  /// Builds the effective options from the configuration file and the command line
  /// (or the command line alone) into `options`. False, after "bad config file" to the
  /// updater log and standard error, when the configuration cannot be read and neither
  /// "release" nor "hash" is given.
  bool AssembleOptions(OptionParser& commandLine);

  /// The end of a one-shot mode: true with an empty errorText, otherwise the text goes to
  /// the shell's error report and the result is false.
  bool EndMode();

  /// Normal mode after the lock: creates the update job and, when enabled, the scene
  /// update. False when they cannot be made.
  bool StartUpdate();

  /// The renewal role of a self-update (the program runs under another name than the
  /// updater's). Always ends the run: Init returns false afterwards.
  void RenewUpdater(OptionParser& commandLine, const std::string& programName);

  /// Removes the old updater file named by "delete" (waiting while it is in use).
  void RemoveOldUpdater();
};

/// 24 characters: 16 bytes from the time of day mixed with performance-counter jitter,
/// Base64 with padding. Takes about 0.2 s (16 sleeps of 13 ms).
std::string GenerateInstallationId();

/// The program name the self-update role check compares with: "updater" on POSIX,
/// "updater.exe" on Windows.
const char* DefaultUpdaterName();

}  // namespace korvalume
