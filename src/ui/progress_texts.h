// Status, rate and progress texts of the game update, computed from the update job's counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/job_state.h"

namespace korvalume {

/// The job's counters as the display reads them on one step of the game update.
struct JobProgress {
  JobState state = JobState::Created;
  bool stateChanged = false;  // the state differs from the one seen on the previous step
  bool queueEmpty = true;
  int packetCount = 0;
  int followNumber = 0;
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;
  int elapsedMs = 0;
};

/// What one display step puts into the window: status texts in the order they are set
/// (usually none or one), a new rate text when `hasRate`, and the progress fraction.
struct ProgressUpdate {
  std::vector<std::u16string> statusTexts;
  bool hasRate = false;
  std::u16string rateText;
  float progress = 0.0f;
};

/// "packets" text, " ", the packet count, ", ", total / 1024 and " KB".
std::u16string PacketsStatusText(const std::u16string& packetsText, int packetCount, int64_t totalBytes);

/// "checking version..." text, a line feed, then the follow number when it is above 0.
std::u16string VersionCheckStatusText(const std::u16string& checkingText, int followNumber);

/// Seconds still to go when `doneBytes` of `totalBytes` took `seconds`; 0 before any byte
/// arrived and never negative (an estimate too large for an int is clamped).
int RemainingSeconds(int64_t doneBytes, int64_t totalBytes, int seconds);

/// "remain" text, " ", m:ss of the remaining seconds, a line feed and the rate with its unit
/// (KB/s above 2000 bytes per second, B/s otherwise).
std::u16string RateText(const std::u16string& remainText, int remainingSeconds, int64_t bytesPerSecond);

/// min(done, total) / total, or 0 when total is not positive.
float ProgressFraction(int64_t doneBytes, int64_t totalBytes);

/// The localized texts the display is made of.
struct ProgressTextSet {
  std::u16string checking;  // "checking version..."
  std::u16string packets;   // "packets"
  std::u16string remain;    // "remain"
};

/// One display step for a job that is fetching a version file, the updater or a packet (other
/// states are the caller's business).
/// The rate text is rebuilt only when the job's elapsed whole seconds differ from
/// `lastShownSecond` (which it then updates), so it changes at most once a second and never
/// in the first one.
ProgressUpdate GameProgressStep(const JobProgress& job, const ProgressTextSet& texts,
                                int32_t& lastShownSecond);

}  // namespace korvalume
