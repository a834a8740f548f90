// PacketPipeline: downloads ahead, the workers' checks, the staging journal and the install order.
#include "net/packet_pipeline.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <utility>

#include "framework/log.h"
#include "framework/settings.h"
#include "net/packet_file.h"
#include "net/version_chain.h"
#include "platform/clock.h"
#include "platform/workers.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

// Archives held at once by the packets that run ahead of the head: with install packets of a few
// megabytes the staging journals bound the count first, and a game of huge packets still holds
// at most about this much beyond the one at the head.
constexpr int64_t kAheadBytes = int64_t{64} << 20;

// Connections open at once for the packets behind the head. On a long link one connection
// leaves the line idle while each packet pays its round trips before its first byte; a few
// keep it full, and more would only share the same line and the server's patience.
constexpr size_t kDownloadsAhead = 4;

// The body of a download ahead that the head would use as it is: anything else (a retry, a
// refusal, an empty or forged body) waits for its turn, so that it is told and retried in order.
bool UsableAhead(const HTTPRequest& request) {
  return request.Refused() == Refusal::None && !request.SinkRefused() &&
         ClassifyFinished(request) == AnswerKind::Use;
}

// The request's connect is under way, or the exchange is over. Each download ahead starts only
// once the one before it in the queue is that far: the connections are then dialled one after
// another and a server sees the packets asked for in queue order, at the cost of a few
// microseconds per packet, not of a round trip.
bool Out(HTTPRequest& request) { return request.Dialed() || request.WaitFinished(0); }

// How long the head's download is waited for at a time while downloads behind it are to be
// started as soon as the one before them is out or a place frees.
constexpr uint32_t kAheadSliceMs = 5;

// A download ahead that ended without an answer of the server's: refused, cut or silent.
bool FailedAhead(HTTPRequest& request) {
  return request.WaitFinished(0) && (request.Failed() || !request.HasBody());
}

}  // namespace

// What a worker makes of one downloaded packet: the manifest check, the descrambling and the
// staged, checked files. The tick reads it only once `done` is set.
struct PacketWork {
  PacketEntry packet;
  std::string key;  // the packet's file name: the scrambling key
  std::optional<ManifestPacket> expected;
  unsigned slot = 0;
  ByteBuffer archive;  // descrambled by the worker, kept for a check made again
  // A body too large for memory instead of `archive`: descrambled as it arrived.
  std::unique_ptr<PacketFile> file;
  bool descrambled = false;
  bool matchesManifest = true;
  StagedPacket staged;
  LogLines log{true};
  std::atomic<bool> done{false};

  void Run() {
    if (file) {
      RunFromFile();
    } else {
      RunInMemory();
    }
    done.store(true, std::memory_order_release);
  }

  void RunFromFile() {
    // Checked from the file as it lies on disk before anything of it is unpacked; the file is
    // read through its mapping, whose pages go as each piece is passed.
    if (expected) matchesManifest = file->Matches(*expected);
    if (!matchesManifest) return;
    const uint8_t* bytes = file->Map();
    if (bytes == nullptr) {
      staged = ArchiveError(ArchiveFailure::FileNotWritten, 0, key);
      return;
    }
    uint64_t released = 0;
    staged = StagePacket(bytes, static_cast<size_t>(file->Size()), &packet, std::string(), slot, log,
                         [this, &released](size_t passed) {
                           file->Release(released, passed - released);
                           released = passed;
                         });
  }

  void RunInMemory() {
    if (expected) {
      matchesManifest = static_cast<int64_t>(archive.size()) == expected->size &&
                        BufferSha256(archive.data(), archive.size()) == expected->sha256;
    }
    if (matchesManifest) {
      if (!descrambled) Scramble(key, archive);
      descrambled = true;
      staged = StagePacket(archive.data(), archive.size(), &packet, std::string(), slot, log);
    }
  }
};

// One queue entry on its way: the download that runs ahead of its turn, then the body's work.
struct PacketRun {
  std::unique_ptr<HTTPRequest> request;
  DownloadUrl url;
  bool viaProxy = false;
  int64_t size = 0;  // the body's, once taken
  std::shared_ptr<PacketWork> work;
  // Names that packets before this one put in place after its check began.
  std::set<std::string> writtenSince;
};

PacketPipeline::PacketPipeline(JobStatus& status, Transfer& transfer, const VersionChain& chain)
    : status_(status),
      transfer_(transfer),
      chain_(chain),
      packetCap_(PacketCapBytes()),
      packetMemory_(PacketMemoryBytes()),
      packetsAhead_(kStagingSlots - 1) {}

PacketPipeline::~PacketPipeline() = default;

void PacketPipeline::Abandon() {
  if (runs_.empty()) return;
  for (const std::unique_ptr<PacketRun>& run : runs_) {
    if (run) run->request.reset();
  }
  // The pool lets the checks under way end and drops its hold on them; the staged sets go with
  // the runs.
  pool_.reset();
  runs_.clear();
}

void PacketPipeline::SetPacketsAhead(unsigned count) { packetsAhead_ = std::min(count, kStagingSlots - 1); }

int64_t PacketPipeline::DoneBytes() const {
  int64_t done = doneBytes_;
  for (const std::unique_ptr<PacketRun>& run : runs_) {
    if (run) done += run->request ? run->request->BytesReceived() : run->size;
  }
  return done;
}

int64_t PacketPipeline::PacketBodyLimit(const PacketEntry& packet) const {
  // The signed version file gives the archive's exact size, so anything longer is not the
  // packet; a size of 0 (a packet the release tool could not build) says nothing, and only the
  // cap stands between an endless answer and the memory.
  return packet.size > 0 ? packet.size : packetCap_;
}

TransferStart PacketPipeline::PacketStart(const PacketEntry& packet) const {
  TransferStart how;
  how.maxBodyBytes = PacketBodyLimit(packet);
  // A packet body longer than the signed size is a forged packet, not a failed transfer: it
  // goes to the packet's own verdict instead of being asked for again.
  how.tooLongIsAnswer = true;
  if (PacketSink(packet)) {
    const PacketEntry entry = packet;
    how.bodySink = [this, entry] { return PacketSink(entry); };
  }
  return how;
}

std::unique_ptr<BodySink> PacketPipeline::PacketSink(const PacketEntry& packet) const {
  // Only the signed size can decide before the first byte: a packet of size 0 is bounded by the
  // packet cap, and memory takes that.
  if (packet.size <= packetMemory_) return nullptr;
  return std::make_unique<PacketFile>(std::string(), std::string(UrlFileName(packet.url)));
}

bool PacketPipeline::StepQueueComplete() {
  packetCount_ += static_cast<int32_t>(queue_.size());
  int64_t total = 0;
  for (const PacketEntry& packet : queue_) total += packet.size;
  totalBytes_ = total;
  StartNextPacket();
  return false;
}

bool PacketPipeline::StepSaved() {
  if (installing_) return StepInstall();
  StartNextPacket();
  return false;
}

void PacketPipeline::StartNextPacket() {
  if (queue_.empty()) {
    runs_.clear();
    SetState(JobState::AllInstalled);
    chain_.RecordInstalled();
    return;
  }
  const PacketEntry& packet = queue_.front();
  SetState(JobState::DownloadingPacket);
  status_.fileName = FrameworkString(std::string(UrlFileName(packet.url)));
  if (!runs_.empty() && runs_.front()) {
    PacketRun& run = *runs_.front();
    // A body that came ahead of its turn is taken as it came; a download ahead that went
    // through another proxy setting than a start now would is started again, and so is one
    // whose exchange failed: a server may refuse connections beside each other, and that must
    // not spend the retries a failure in its turn is given.
    if (run.work || (run.request && run.viaProxy == transfer_.UseProxy() && !FailedAhead(*run.request))) {
      UpdaterLog("download " + packet.url);
      transfer_.Adopt(std::move(run.request), run.url, PacketStart(packet));
      return;
    }
    runs_.front().reset();
  }
  if (!transfer_.Start(FrameworkString(packet.url), PacketStart(packet)))
    status_.Fail(transfer_.StartError());
}

PacketRun& PacketPipeline::RunAt(size_t index) {
  if (runs_.size() <= index) runs_.resize(index + 1);
  if (!runs_[index]) runs_[index] = std::make_unique<PacketRun>();
  return *runs_[index];
}

namespace {

// The file a finished request wrote its body to, with its last bytes written; null for a body
// in memory.
std::unique_ptr<PacketFile> TakePacketFile(HTTPRequest& request) {
  std::unique_ptr<BodySink> sink = request.TakeSink();
  if (!sink) return nullptr;
  auto file = std::unique_ptr<PacketFile>(static_cast<PacketFile*>(sink.release()));
  file->Finish();
  return file;
}

// Why the file of a finished request could not take its body.
ArchiveError PacketFileFault(const HTTPRequest& request, const std::string& name) {
  const auto* file = static_cast<const PacketFile*>(request.Sink());
  const bool full = file != nullptr && file->Error() == platform::SaveError::NoSpace;
  return ArchiveError(full ? ArchiveFailure::NoSpace : ArchiveFailure::FileNotWritten, 0, name);
}

}  // namespace

void PacketPipeline::PostWork(size_t index, HTTPRequest& request) {
  PacketRun& run = RunAt(index);
  auto work = std::make_shared<PacketWork>();
  work->packet = queue_[index];
  work->key = std::string(UrlFileName(work->packet.url));
  work->expected = chain_.ExpectedArchive(work->packet);
  run.size = request.Size();
  work->file = TakePacketFile(request);
  // A body in its file was descrambled on its way there.
  work->descrambled = work->file != nullptr;
  if (!work->file) work->archive = request.TakeResponse();
  // Every set on its way keeps a journal slot of its own until it is put in place or given up.
  std::vector<bool> taken(kStagingSlots + 1, false);
  for (const std::unique_ptr<PacketRun>& other : runs_) {
    if (other && other->work) taken[other->work->slot] = true;
  }
  work->slot = 1;
  while (work->slot < kStagingSlots && taken[work->slot]) ++work->slot;
  run.work = work;
  run.writtenSince.clear();
  if (!pool_) pool_ = std::make_unique<platform::WorkerPool>();
  pool_->Post([work] { work->Run(); });
}

void PacketPipeline::RunAhead() {
  if (packetsAhead_ == 0) return;
  int64_t held = 0;
  size_t taken = 0;    // runs ahead with a body or a request: each will want a journal slot
  size_t running = 0;  // requests still receiving
  for (size_t index = 1; index < runs_.size() && index < queue_.size(); ++index) {
    PacketRun* run = runs_[index].get();
    if (run == nullptr) continue;
    if (run->work) {
      // A body in its file holds no memory.
      if (!run->work->file) held += run->size;
      ++taken;
      continue;
    }
    if (!run->request) continue;
    ++taken;
    HTTPRequest& request = *run->request;
    // A body above the memory setting goes to its file and holds no memory.
    const bool inMemory = queue_[index].size <= packetMemory_;
    if (!request.WaitFinished(0)) {
      if (inMemory) held += queue_[index].size;
      ++running;
      continue;
    }
    if (!UsableAhead(request)) {
      if (inMemory) held += request.Size();
      continue;
    }
    if (inMemory) held += request.Size();
    PostWork(index, request);
    run->request.reset();
  }
  for (size_t index = 1; index < queue_.size() && taken < packetsAhead_ && running < kDownloadsAhead;
       ++index) {
    if (index < runs_.size() && runs_[index] && (runs_[index]->work || runs_[index]->request)) continue;
    if (!Opened(index - 1)) break;
    const PacketEntry& packet = queue_[index];
    std::unique_ptr<BodySink> sink = PacketSink(packet);
    // The bodies held ahead in memory stay bounded however large the packets are; one always
    // may run.
    if (!sink && held > 0 && held + packet.size > kAheadBytes) break;
    std::optional<DownloadUrl> parsed = ParseDownloadUrl(packet.url);
    // A URL that cannot be started fails the job when its turn comes, as before.
    if (!parsed) continue;
    PacketRun& run = RunAt(index);
    run.url = std::move(*parsed);
    run.viaProxy = transfer_.UseProxy();
    TransferLimits limits = transfer_.Limits();
    limits.maxBodyBytes = PacketBodyLimit(packet);
    if (!sink) held += packet.size;
    run.request = transfer_.OpenBeside(run.url, limits, std::move(sink));
    ++taken;
    ++running;
  }
}

bool PacketPipeline::Opened(size_t index) {
  PacketRun* run = index < runs_.size() ? runs_[index].get() : nullptr;
  if (run != nullptr && run->work) return true;
  if (run != nullptr && run->request) return Out(*run->request);
  // The head's own download runs in the transfer.
  if (index == 0 && transfer_.Request()) return Out(*transfer_.Request());
  return false;
}

bool PacketPipeline::StepPacket() {
  if (!runs_.empty() && runs_.front() && runs_.front()->work) {
    // The body came ahead of its turn as an answer the job uses.
    SetState(JobState::PacketSaved);
    installing_ = true;
    UpdaterLog("paket " + status_.fileName.Str());
    return StepInstall();
  }
  // The packets behind the head download while it does; each starts once the one before it is
  // answered, so the head is waited for in slices meanwhile.
  const uint32_t begin = platform::TickCount();
  JobAnswer answer = JobAnswer::Pending;
  for (;;) {
    RunAhead();
    const uint32_t spent = platform::TickCount() - begin;
    const uint32_t left = pollBudgetMs_ > spent ? pollBudgetMs_ - spent : 0;
    answer = AwaitAnswer(transfer_, status_, std::min(left, kAheadSliceMs), JobFailure::NoConnection);
    if (answer != JobAnswer::Pending || left <= kAheadSliceMs) break;
  }
  switch (answer) {
    case JobAnswer::Ready:
    case JobAnswer::TooLong:
    case JobAnswer::NotStored:
      break;
    case JobAnswer::Retry:
      // A packet restarts from the head of the queue, which is still the same packet.
      StartNextPacket();
      return false;
    case JobAnswer::Stop:
      return true;
    case JobAnswer::Pending:
    case JobAnswer::Missing:
      return false;
  }
  SetState(JobState::PacketSaved);
  HTTPRequest& request = *transfer_.Request();
  const int64_t size = request.Size();
  if (request.SinkRefused()) {
    // The disk, not the server, failed the body: asking again would fail the same way.
    UpdaterLog("paket " + status_.fileName.Str());
    JobError error{JobFailure::PacketNotInstalled, status_.fileName.Str()};
    error.archive = PacketFileFault(request, status_.fileName.Str());
    status_.SetError(std::move(error), true);
    SetState(JobState::Failed);
  } else if (request.Refused() == Refusal::TooLong) {
    // Refused by its length before the hash check could see it; told as the forgery it is.
    UpdaterLog((queue_.front().size > 0 ? "paket longer than signed: " : "paket longer than allowed: ") +
               status_.fileName.Str());
    JobError error{JobFailure::PacketNotInstalled, status_.fileName.Str()};
    error.archive.failure = ArchiveFailure::WrongHash;
    status_.SetError(std::move(error), true);
    SetState(JobState::Failed);
  } else {
    UpdaterLog("paket " + status_.fileName.Str());
    if (request.Size() == 0) {
      status_.SetError({JobFailure::EmptyPacket, status_.fileName.Str()});
      SetState(JobState::Failed);
    } else {
      PostWork(0, request);
      transfer_.Reset();
      installing_ = true;
      return StepInstall();
    }
  }
  doneBytes_ += size;
  transfer_.Reset();
  queue_.erase(queue_.begin());
  runs_.clear();
  return false;
}

bool PacketPipeline::StepInstall() {
  PacketWork& work = *runs_.front()->work;
  const uint32_t begin = platform::TickCount();
  for (;;) {
    RunAhead();
    if (work.done.load(std::memory_order_acquire)) break;
    if (platform::TickCount() - begin >= pollBudgetMs_) return false;
    platform::SleepMs(1);
  }
  // A file this check read from disk that an earlier packet has since replaced makes it void:
  // the packet is checked again against the folder as it is now.
  const PacketRun& head = *runs_.front();
  for (const std::string& name : work.staged.readFromDisk) {
    if (!head.writtenSince.contains(name)) continue;
    // The void set goes first: the new one keeps its journal slot.
    work.staged = StagedPacket();
    auto again = std::make_shared<PacketWork>();
    again->packet = work.packet;
    again->key = work.key;
    again->slot = work.slot;
    again->archive = std::move(work.archive);
    again->file = std::move(work.file);
    again->descrambled = true;
    runs_.front()->work = again;
    runs_.front()->writtenSince.clear();
    pool_->Post([again] { again->Run(); });
    return false;
  }
  const bool saved = SavePacket();
  installing_ = false;
  if (!saved) SetState(JobState::Failed);
  doneBytes_ += head.size;
  queue_.erase(queue_.begin());
  if (saved) {
    runs_.pop_front();
  } else {
    runs_.clear();
  }
  return false;
}

bool PacketPipeline::SavePacket() {
  PacketWork& work = *runs_.front()->work;
  if (!work.matchesManifest) {
    UpdaterLog("paket not as its manifest lists it: " + status_.fileName.Str());
    JobError error{JobFailure::PacketNotInstalled, status_.fileName.Str()};
    error.archive = ArchiveError(ArchiveFailure::WrongHash);
    status_.SetError(std::move(error), true);
    return false;
  }
  work.log.Replay();
  ArchiveError unpacked = CommitPacket(work.staged);
  if (unpacked.Failed()) {
    JobError error{JobFailure::PacketNotInstalled, status_.fileName.Str()};
    error.archive = std::move(unpacked);
    status_.SetError(std::move(error), true);
    return false;
  }
  chain_.InstalledDigests().Wrote(work.staged.written);
  for (size_t i = 1; i < runs_.size(); ++i) {
    if (runs_[i])
      runs_[i]->writtenSince.insert(work.staged.files->Names().begin(), work.staged.files->Names().end());
  }
  return true;
}

}  // namespace korvalume
