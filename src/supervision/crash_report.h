// The crash report: one web address carrying the exit code, the installation and the end of
// the game's log, opened in the user's browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace korvalume {

/// The browser hands the address over in one request line, so it is kept to this length; the
/// game log part never pushes it beyond.
inline constexpr size_t kCrashReportAddressLimit = 2048;

/// What the crash report reads besides the exit code.
struct CrashReportInputs {
  std::string addressBase;  // the "bugreport" option; ends with "?"
  std::string versionHash;  // the supervisor's "versionhash" parameter; empty -> "unknown"
  std::string optionText;   // the updater's effective option text (program path first)
  std::string gameLogFile = "game.log";
  std::string checkText;  // the text the report service prefixes to the check value
};

/// The report address: exit code, version hash, system name (when the hardware information
/// exists), the option pairs, the check value and the game log's tail, packed and trimmed to
/// whole lines so the address stays within kCrashReportAddressLimit. An address that is full
/// before the log ends with "&log=". Logs why a log part is missing or cut.
std::string CrashReportAddress(int32_t exitCode, const CrashReportInputs& inputs);

/// Logs the report, builds its address and hands it to `open` (the browser in the program, a
/// recorder in tests); nothing is checked or waited for.
void ReportCrash(int32_t exitCode, const CrashReportInputs& inputs,
                 const std::function<void(const std::string& address)>& open);

}  // namespace korvalume
