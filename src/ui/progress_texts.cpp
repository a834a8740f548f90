// Status, rate and progress texts of the game update.
#include "ui/progress_texts.h"

#include <algorithm>
#include <climits>
#include <string>

#include "framework/text.h"

namespace korvalume {

namespace {

// Turns the raw counters of an update job into the texts and the fraction to display.
// GameProgressStep drives the other functions and keeps no state of its own: the caller holds
// lastShownSecond between steps and passes the same variable each time.
std::u16string Number(long long value) { return Utf8ToWide(std::to_string(value).c_str()); }

}  // namespace

std::u16string PacketsStatusText(const std::u16string& packetsText, int packetCount, int64_t totalBytes) {
  return packetsText + u" " + Number(packetCount) + u", " + Number(totalBytes / 1024) + u" KB";
}

std::u16string VersionCheckStatusText(const std::u16string& checkingText, int followNumber) {
  std::u16string text = checkingText + u"\n";
  if (followNumber > 0) text += Number(followNumber);
  return text;
}

int RemainingSeconds(int64_t doneBytes, int64_t totalBytes, int seconds) {
  if (doneBytes < 1) return 0;
  // The estimate goes through a float on purpose: that rounding decides the shown second.
  float estimate = static_cast<float>(static_cast<double>(totalBytes) * seconds / doneBytes);
  float left = estimate - static_cast<float>(seconds);
  if (!(left < static_cast<float>(INT_MAX - 1))) return left != left ? 0 : INT_MAX - 1;
  int remaining = static_cast<int>(left) + 1;
  return remaining < 0 ? 0 : remaining;
}

std::u16string RateText(const std::u16string& remainText, int remainingSeconds, int64_t bytesPerSecond) {
  std::u16string text = remainText + u" " + Number(remainingSeconds / 60) + u":";
  int secs = remainingSeconds % 60;
  if (secs < 10) text += u"0";
  text += Number(secs) + u"\n";
  if (bytesPerSecond > 2000) {
    text += Number(bytesPerSecond / 1024) + u" KB/s";
  } else {
    text += Number(bytesPerSecond) + u" B/s";
  }
  return text;
}

float ProgressFraction(int64_t doneBytes, int64_t totalBytes) {
  if (totalBytes <= 0) return 0.0f;
  // In double: a float's 24 bits would round a count of gigabytes before the division.
  return static_cast<float>(static_cast<double>(std::min(doneBytes, totalBytes)) /
                            static_cast<double>(totalBytes));
}

ProgressUpdate GameProgressStep(const JobProgress& job, const ProgressTextSet& texts,
                                int32_t& lastShownSecond) {
  ProgressUpdate update;
  const int64_t total = std::max<int64_t>(job.totalBytes, 0);
  bool downloading = job.state == JobState::FetchingVersion || job.state == JobState::DownloadingUpdater ||
                     job.state == JobState::DownloadingPacket;
  if (downloading && job.stateChanged && !job.queueEmpty) {
    update.statusTexts.push_back(PacketsStatusText(texts.packets, job.packetCount, total));
  }
  if (job.state == JobState::FetchingVersion)
    update.statusTexts.push_back(VersionCheckStatusText(texts.checking, job.followNumber));

  const int64_t done = job.doneBytes;
  int sec = std::max(job.elapsedMs, 0) / 1000;
  if (sec != lastShownSecond) {
    lastShownSecond = sec;
    update.hasRate = true;
    update.rateText = RateText(texts.remain, RemainingSeconds(done, total, sec), done / std::max(1, sec));
  }
  update.progress = ProgressFraction(done, total);
  return update;
}

}  // namespace korvalume
