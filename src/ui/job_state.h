// The states of an update job, shared by the job that moves through them and the texts that show them.
#pragma once

#include <cstdint>

namespace korvalume {

// Here rather than beside the job: the progress texts read it, and ui sits below net.

/// Where an update job stands. The numbers are the ones the updater log prints ("state 9").
enum class JobState : int32_t {
  Created = 0,
  Offline = 1,  // the retry budget is spent; the game starts without an update
  FetchingVersion = 2,
  QueueComplete = 3,
  DownloadingUpdater = 4,
  UpdaterSaved = 5,
  DownloadingPacket = 6,
  PacketSaved = 7,
  AllInstalled = 8,
  Failed = 9,
  Parsing = 10,
};

/// The number of the state as the log shows it.
constexpr int32_t StateNumber(JobState state) { return static_cast<int32_t>(state); }

}  // namespace korvalume
