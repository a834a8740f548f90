// The updater's configuration as config.bin and the command line give it, and the kind of run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework_string.h"
#include "net/update_job.h"
#include "updater/release_tool.h"

namespace korvalume {

class OptionParser;

/// What a run does, decided once from the effective options.
enum class RunMode {
  Update,  // the normal run: window, game update, scene update, follow-up program
  // "execute" (or "check") outranks a one-shot option that is given as well: the update is
  // prepared as in a normal run, but the run ends with exit code 0 right after Init, as a
  // one-shot mode would.
  PrepareOnly,
  Install,  // unpacks one packet file from disk, then ends
  Release,  // builds a release with the release tool, then ends
  Hash,     // writes "updater.hash" of an executable, then ends
};

/// The modes that do all their work inside Init and open no window.
constexpr bool IsOneShot(RunMode mode) {
  return mode == RunMode::Install || mode == RunMode::Release || mode == RunMode::Hash;
}

/// Tells the publisher at the terminal why a tool mode failed: the error text on standard error,
/// without its leading line feeds and with one at its end, in the bytes the updater log gets
/// (units below 256 are the bytes of names and paths; others in UTF-8).
void ReportToolFailure(const std::u16string& error);

/// The crash-report address the configuration starts with: the deployment's host, HTTP.
FrameworkString DefaultBugReportAddress();

/// Everything the options decide for a run. Filled by Init (program path, "config",
/// "delete" from the command line), the platform's updater (platformName, the manifest rule and
/// the system report, from the deployment settings) and ReadOptions.
/// What the update job reads (game, edition, platform, modules, installation id, local
/// version file, "nohash", "test") is its settings part, handed to the job as it is.
struct UpdaterConfig : UpdateJobSettings {
  RunMode mode = RunMode::Update;
  std::string programPath;  // the first argument; the program name decides the self-update role
  FrameworkString language;
  FrameworkString gameLogFile = "game.log";
  FrameworkString bugReportAddress = DefaultBugReportAddress();
  FrameworkString configPath = "config.bin";
  std::optional<std::string> deleteFile;     // the old updater file a self-update leaves behind
  std::optional<std::string> executeOption;  // the game; none without "execute"
  std::string installFile;                   // the packet of RunMode::Install
  std::string hashFile;                      // the executable of RunMode::Hash
  ReleaseOptions release;                    // the inputs of RunMode::Release
  std::optional<std::string> updaterName;    // the program name of the updater itself when not the default
  FrameworkString sceneFolder = "quib/";
  bool sceneEnabled = true;
};

/// The effective options: with a readable configuration file ("config" on the command line,
/// or config.bin) its text behind the quoted program path, the command-line values of the
/// flags it allows and the scene folder; a first run appends a fresh installation id to the
/// file. With "check" on the command line, or an unreadable file in release or hash mode,
/// the command line alone. Null after "bad config file" (updater log and standard error) when
/// the file cannot be read otherwise. Sets config.configPath; reads programPath and sceneFolder.
std::unique_ptr<OptionParser> AssembleOptions(OptionParser& commandLine, UpdaterConfig& config);

/// Copies the effective options into the configuration and decides its mode. False, after a
/// "missing option ..." line in the updater log, as soon as a required option is missing;
/// what was read until then stays. Flags that are not set leave their field as it was.
bool ReadOptions(OptionParser& options, UpdaterConfig& config);

/// 24 characters: 16 bytes from the time of day mixed with performance-counter jitter,
/// Base64 with padding. Takes about 0.2 s (16 sleeps of 13 ms).
std::string GenerateInstallationId();

}  // namespace korvalume
