// UpdateJob: the facade that steps the version chain and the packet pipeline in job order.
#include "net/update_job.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/clock.h"

namespace korvalume {

namespace {

// A server that accepts and stays silent must not hold the game back for long: three silent
// attempts at the first-byte deadline, then the updater goes offline and the game starts.
// Only time without progress counts, so a slow but moving answer is never cut by it.
constexpr uint32_t kVersionCheckSilenceMs = 45000;

}  // namespace

UpdateJob::UpdateJob(ServerAddress server, const std::string& updaterPath, const FrameworkString& versionPath,
                     UpdateJobSettings settings)
    : pipeline_(status_, transfer_, chain_),
      chain_(std::move(server), updaterPath, versionPath, std::move(settings), status_, transfer_,
             pipeline_.Queue()) {
  status_.fileName = FrameworkString(updaterPath);
  transfer_.SetSilenceBudgetMs(kVersionCheckSilenceMs);
  startTick_ = platform::TickCount();
  lastTick_ = startTick_;
}

UpdateJob::~UpdateJob() = default;

void UpdateJob::SetFirstByteTimeoutMs(uint32_t milliseconds) {
  TransferLimits limits = transfer_.Limits();
  limits.firstByteMs = milliseconds;
  transfer_.SetLimits(limits);
}

void UpdateJob::SetLowSpeedLimit(uint32_t bytesPerSecond, uint32_t windowMs) {
  TransferLimits limits = transfer_.Limits();
  limits.lowSpeedBytesPerSecond = bytesPerSecond;
  limits.lowSpeedWindowMs = windowMs;
  transfer_.SetLimits(limits);
}

int64_t UpdateJob::TotalBytes() const {
  if (status_.state == JobState::DownloadingUpdater)
    return transfer_.Request() ? transfer_.Request()->Size() : 1;
  return std::max<int64_t>(pipeline_.TotalBytes(), 1);
}

int64_t UpdateJob::DoneBytes() const {
  int64_t done = pipeline_.DoneBytes();
  if (transfer_.Request()) done += transfer_.Request()->BytesReceived();
  return done;
}

bool UpdateJob::Step() {
  // Steps that can follow each other at once run in this one, so that nothing waits for the
  // owner's next tick; a change of state ends it, so the owner sees and tells every state.
  const uint32_t begin = platform::TickCount();
  const JobState before = status_.state;
  bool stop = false;
  for (;;) {
    const StepMark mark = Mark();
    stop = StepOnce();
    if (stop || status_.state != before || Mark() == mark) break;
    const uint32_t spent = platform::TickCount() - begin;
    if (spent >= pollBudgetMs_) break;
    LendPollBudget(pollBudgetMs_ - spent);
  }
  LendPollBudget(pollBudgetMs_);
  if (status_.state == JobState::Offline || status_.state == JobState::Failed) pipeline_.Abandon();
  return stop;
}

void UpdateJob::LendPollBudget(uint32_t milliseconds) {
  chain_.SetPollBudgetMs(milliseconds);
  pipeline_.SetPollBudgetMs(milliseconds);
}

UpdateJob::StepMark UpdateJob::Mark() const {
  // A retry starts its request again without anything done, so the request is not part of it:
  // retries stay one per step, as far apart as the owner's steps.
  return {chain_.VersionFileFetched(), pipeline_.Installing(), pipeline_.Queue().size()};
}

bool UpdateJob::StepOnce() {
  lastTick_ = platform::TickCount();
  switch (status_.state) {
    case JobState::Created:
      return chain_.Begin();
    case JobState::FetchingVersion:
      return chain_.StepFetch();
    case JobState::Parsing:
      return chain_.StepParse();
    case JobState::QueueComplete:
      return pipeline_.StepQueueComplete();
    case JobState::PacketSaved:
      return pipeline_.StepSaved();
    case JobState::DownloadingPacket:
      return pipeline_.StepPacket();
    case JobState::DownloadingUpdater:
      return chain_.StepUpdater();
    case JobState::Failed:
      return true;
    case JobState::Offline:
    case JobState::UpdaterSaved:
    case JobState::AllInstalled:
      break;
  }
  return false;
}

}  // namespace korvalume
