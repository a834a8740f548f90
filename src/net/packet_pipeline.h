// PacketPipeline: the packets of one update, downloaded ahead, checked on workers and installed
// in queue order.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "framework/byte_buffer.h"
#include "net/job_status.h"
#include "net/transfer.h"
#include "updatedata/version_file.h"

namespace korvalume {

namespace platform {
class WorkerPool;
}

class VersionChain;
struct PacketRun;

/// Downloads the queue's head through the job's transfer and the packets behind it ahead of
/// their turn, hands each body to a worker for its manifest check, descrambling and staging,
/// and puts the staged files in place in queue order only, on the stepping thread.
class PacketPipeline final {
 public:
  /// `chain` gives each packet's manifest entry and records the installed version at the end.
  PacketPipeline(JobStatus& status, Transfer& transfer, const VersionChain& chain);
  PacketPipeline(const PacketPipeline&) = delete;
  PacketPipeline& operator=(const PacketPipeline&) = delete;
  /// Destroys the workers first, so no task outlives the runs it works on.
  ~PacketPipeline();

  /// The steps of QueueComplete, PacketSaved and DownloadingPacket; true to stop stepping.
  bool StepQueueComplete();
  bool StepSaved();
  bool StepPacket();

  /// The queue the chain fills; the packets still to install, head first.
  std::vector<PacketEntry>& Queue() { return queue_; }
  const std::vector<PacketEntry>& Queue() const { return queue_; }
  int32_t PacketCount() const { return packetCount_; }
  /// The head's body is with a worker or waits to be put in place.
  bool Installing() const { return installing_; }
  int64_t TotalBytes() const { return totalBytes_; }
  /// Bytes of finished packets plus what the downloads ahead have received.
  int64_t DoneBytes() const;

  void SetPollBudgetMs(uint32_t milliseconds) { pollBudgetMs_ = milliseconds; }
  void SetPacketCapBytes(int64_t bytes) { packetCap_ = bytes; }
  /// The largest signed packet size downloaded into memory; a larger packet goes to a file in
  /// the game folder.
  void SetPacketMemoryBytes(int64_t bytes) { packetMemory_ = bytes; }
  void SetPacketsAhead(unsigned count);

  /// Gives up the packets downloaded or checked ahead once the job has ended without them:
  /// closes their downloads, waits for their checks to end and removes what they staged, so an
  /// ended job leaves nothing of them in the game folder while its owner goes on.
  void Abandon();

 private:
  /// The most a packet's body may have: its signed size, or the packet cap for a size of 0.
  int64_t PacketBodyLimit(const PacketEntry& packet) const;
  TransferStart PacketStart(const PacketEntry& packet) const;
  /// Where the packet's body goes: null for memory, else a file in the game folder.
  std::unique_ptr<BodySink> PacketSink(const PacketEntry& packet) const;
  void StartNextPacket();
  /// Hands the finished request's body of queue entry `index` (in memory or in its file) to a
  /// worker.
  void PostWork(size_t index, HTTPRequest& request);
  /// Waits (for about the poll budget) for the head's check, then puts its files in place.
  bool StepInstall();
  /// Keeps downloads running for the packets behind the head, several at once in queue order,
  /// and hands each usable body to a worker; never more than the packets allowed ahead, nor
  /// more bytes held than the bound of bodies ahead. Never waits.
  void RunAhead();
  /// The request of queue entry `index` is dialled (see HTTPRequest::Dialed) or over, or its body is
  /// in; false while it connects or before it started.
  bool Opened(size_t index);
  /// The run of queue entry `index`, made on first use; runs stay aligned with the queue.
  PacketRun& RunAt(size_t index);
  /// Turns the head's finished check into the job's outcome; false when the job failed.
  bool SavePacket();
  void SetState(JobState state) { status_.state = state; }

  JobStatus& status_;
  Transfer& transfer_;
  const VersionChain& chain_;
  std::vector<PacketEntry> queue_;
  int32_t packetCount_ = 0;
  int64_t totalBytes_ = 1;
  int64_t doneBytes_ = 0;
  uint32_t pollBudgetMs_ = 50;
  int64_t packetCap_;
  int64_t packetMemory_;
  // Packets downloaded, checked and staged ahead: runs_[i] belongs to queue_[i], the head's
  // first. Their work runs on `pool_`; the tick reads results and puts files in place in queue
  // order only.
  std::deque<std::unique_ptr<PacketRun>> runs_;
  std::unique_ptr<platform::WorkerPool> pool_;  // after runs_: goes first, so no task outlives them
  unsigned packetsAhead_;
  bool installing_ = false;  // the head's body is with a worker or waits to be put in place
};

}  // namespace korvalume
