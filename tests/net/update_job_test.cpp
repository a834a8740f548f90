// The update job against a loopback fixture server: version-file chains, packets, renewal, errors.
#include "net/update_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/download.h"
#include "net/installed_record.h"
#include "support/captured_log.h"
#include "support/current_folder.h"
#include "support/executable_headers.h"
#include "support/fixture_server.h"
#include "support/noise.h"
#include "support/read_gate.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/manifest.h"
#include "updatedata/packed_blob.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"
#include "updatedata/test_signing.h"

namespace korvalume {
namespace {

using testing::FixtureServer;
using testing::Noise;
using testing::Reply;
using testing::SilentPort;
using testing::TempDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// Runs whole update jobs against a loopback server and a temporary game folder, from the first
// version file to the installed files. Publish builds signed version files and the packets they
// name, MakeJob points a job at the server, and RunToEnd steps it to an end state; the tests then
// compare that state, the order of requests and the files on disk. The fixture makes the game
// folder the current one, loads the shared test key and resets the retry count, which the jobs of
// one process share. Server replies and settings must be in place before the job that uses them is
// made.
constexpr const char* kVersionPath = "/game/pc/live/ed/_main.txt.bin";
// SetUp writes this text as the updater file and VersionText signs its hash by default. If the two
// used different texts, a job would try to renew the updater before looking at packets.
constexpr const char* kUpdaterContent = "the running updater";

// Hashes the bytes as they lie on disk: names that are stored scrambled are scrambled first. The
// name matters too, since it is the key.
std::string InstalledHash(const std::string& name, const std::string& content) {
  std::vector<uint8_t> bytes(content.begin(), content.end());
  if (IsScrambledName(name)) Scramble(name, bytes);
  return Sha256Text(BufferSha256(bytes.data(), bytes.size()));
}

// Adds up the digests of the installed files, not of the archive. That is why a job can tell from
// the game folder alone that a packet is already there. With no files the sum stays at its zero
// start.
std::string PacketHash(const Files& files) {
  DigestAccumulator sum{};
  for (const auto& [name, content] : files) AddHexDigest(sum, InstalledHash(name, content));
  return Sha256Text(sum);
}

// A packet as the release tool makes it: the archive scrambled with its own file name.
std::string ArchiveBytes(const Files& files, const std::string& key) {
  // WriteArchive reads its input from disk, so the files are first written to a folder of their
  // own, apart from the game folder.
  TempDir source;
  std::vector<ArchiveFile> list;
  for (const auto& [name, content] : files) {
    source.Write(name, content);
    list.push_back({name, content.size()});
  }
  std::u16string error;
  const std::string out = source.Path("out.gar");
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_GT(WriteArchive(list, source.Path() + "/", key, out, key, error), 0u);
  return source.Read("out.gar");
}

struct TestPacket {
  std::string name;  // file name on the server, also the scrambling key
  Files files;
  // Chooses the last word of the packet's line in the version text: "patch" or "install". Install
  // packets are left out when a job only catches up from an older version.
  bool patch = true;
};

// The constructor lets the tests write a version as a braced list and leave out the updater. The
// default URL does not point to the fixture server, so a job that renewed the updater by mistake
// would not be served one.
struct TestVersion {
  TestVersion(int n, std::string pred, std::vector<TestPacket> list, std::string hash = "",
              std::string url = "127.0.0.1:1/bin/updater")
      : number(n),
        predecessor(std::move(pred)),
        packets(std::move(list)),
        updaterHash(std::move(hash)),
        updaterUrl(std::move(url)) {}
  int number;
  // A bare file name, looked up in the folder of the version file that names it; empty means that
  // the chain ends here.
  std::string predecessor;
  std::vector<TestPacket> packets;
  std::string updaterHash;  // empty: the running updater's
  std::string updaterUrl;
};

bool IsManifestPath(const std::string& path) {
  const std::string suffix = ".manifest.bin";
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The requests for version files, packets and the updater: most cases publish no manifest,
// and looking for one is shown by the cases about manifests.
std::vector<testing::ReceivedRequest> WithoutManifests(std::vector<testing::ReceivedRequest> requests) {
  std::erase_if(requests, [](const testing::ReceivedRequest& r) { return IsManifestPath(r.path); });
  return requests;
}

class UpdateJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Listening());
    game.Write("updater", kUpdaterContent);
    // The key is loaded for the process and not per job, so each test sets it again before it
    // makes one.
    ASSERT_EQ(0, LoadPublicKey(testing::SharedKey().publicText));
    // Retries are counted across jobs. Without the reset, those of an earlier test would use up
    // this one's and break the tests that expect an exact count.
    ProcessRetryBudget().count = 0;
    settings.gameName = "game";
    settings.edition = "ed";
    settings.installationId = "inst42";
  }
  void TearDown() override { server.Stop(); }

  std::string PacketUrl(const std::string& name) const { return server.Address() + "/p/" + name; }

  // Five lines come first: the magic word, the updater's hash and URL, the number, the predecessor
  // and a blank one. Each packet then adds its own line, one line per file and a blank one, so a
  // version with one packet of two files has 5 + 1 + 2 + 1 = 9 lines.
  std::string VersionText(const TestVersion& v) const {
    std::string text = "MagicVersionFile\r\n" +
                       (v.updaterHash.empty() ? InstalledHash("updater", kUpdaterContent) : v.updaterHash) +
                       " " + v.updaterUrl + "\r\n" + std::to_string(v.number) + "\r\n" + v.predecessor +
                       "\r\n\r\n";
    for (const TestPacket& p : v.packets) {
      // Built here for its size: the line states the length of the archive as served, not the
      // total of the files inside.
      const std::string archive = ArchiveBytes(p.files, p.name);
      text += PacketHash(p.files) + " " + PacketUrl(p.name) + " " + std::to_string(archive.size()) +
              (p.patch ? " patch" : " install") + "\r\n";
      for (const auto& file : p.files) text += file.first + "\r\n";
      text += "\r\n";
    }
    return text;
  }

  // Packs first and signs the packed bytes, with the key whose public half SetUp loads.
  static std::string Signed(const std::string& text) {
    const std::vector<uint8_t> doc = testing::SignWith(testing::SharedKey(), PackBlob(text));
    return std::string(doc.begin(), doc.end());
  }

  // Serves a version file under a server path, its packets under /p/ and, as the release tool
  // always writes one, its manifest beside it (a 404 in its place when `manifest` is false).
  void Publish(const std::string& path, const TestVersion& v, bool manifest = true) {
    server.Serve(path, Reply::WithLength(Signed(VersionText(v))));
    for (const TestPacket& p : v.packets)
      server.Serve("/p/" + p.name, Reply::WithLength(ArchiveBytes(p.files, p.name)));
    server.Serve(ManifestPathFor(path),
                 manifest ? Reply::WithLength(Signed(ManifestText(ManifestOf(v)))) : Reply::NotFound());
  }

  // The manifest the release tool would write for the version.
  static Manifest ManifestOf(const TestVersion& v) {
    Manifest manifest;
    manifest.updateNumber = v.number;
    for (const TestPacket& p : v.packets) {
      const std::string archive = ArchiveBytes(p.files, p.name);
      manifest.packets[p.name] = {
          static_cast<int64_t>(archive.size()),
          BufferSha256(reinterpret_cast<const uint8_t*>(archive.data()), archive.size())};
      for (const auto& [name, content] : p.files) {
        manifest.files[name] = *ParseSha256Text(InstalledHash(name, content));
      }
    }
    return manifest;
  }

  // A job against another server, with a fresh retry budget.
  std::unique_ptr<UpdateJob> JobOn(const FixtureServer& other) const {
    ProcessRetryBudget().count = 0;
    return std::make_unique<UpdateJob>(ParseServerSetting(other.Address()), "updater",
                                       FrameworkString(kVersionPath), settings);
  }

  std::unique_ptr<UpdateJob> MakeJob() {
    auto job = std::make_unique<UpdateJob>(ParseServerSetting(server.Address()), "updater",
                                           FrameworkString(kVersionPath), settings);
    // Short, so that a silent server costs a test 300 ms per try. It has to stay well above the
    // gaps in the slow download test.
    job->SetStallTimeoutMs(300);
    return job;
  }

  // Steps the job as the window's timer does (without the pause) until it stops.
  static JobState RunToEnd(UpdateJob& job) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool stop = job.Step();
      const JobState s = job.State();
      // Both signs are needed: a true result from Step() ends the run in any state, and the listed
      // states end it even when Step() returned false.
      if (stop || s == JobState::Offline || s == JobState::UpdaterSaved || s == JobState::AllInstalled ||
          s == JobState::Failed) {
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached only after the deadline. Created is not one of the end states, so the caller's own
    // comparison fails too.
    ADD_FAILURE() << "the job did not end";
    return JobState::Created;
  }

  std::vector<std::string> RequestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : WithoutManifests(server.Requests())) paths.push_back(r.path);
    return paths;
  }

  FixtureServer server;
  // Must be declared before current, which is built from its root and is destroyed before the
  // folder goes. Names such as "updater" and "local.txt" are then found relative to the game
  // folder.
  TempDir game;
  testing::CurrentFolder current{game.Root()};
  UpdateJobSettings settings;
};

// Each patch changes only some files, so the result shows which were applied: after both,
// data/a.txt comes from version 2, and data/b.map and game.exe from version 3.
const Files kV1 = {{"data/a.txt", "alpha one"}, {"game.exe", "binary one"}};
const Files kPatch2 = {{"data/a.txt", "alpha two"}};
const Files kPatch3 = {{"data/b.map", "bravo three"}, {"game.exe", "binary three"}};

// A chunked answer whose zero chunk never comes: 200 chunks of 1000 bytes, then silence.
Reply EndlessChunks() {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 200; ++i) text += "3e8\r\n" + std::string(1000, 'j') + "\r\n";
  return Reply().Send(text).Stall();
}

// Writes the files in the same on-disk form that InstalledHash hashes, so a folder filled from kV1
// matches the packet hash of kV1.
void Install(const TempDir& dir, const Files& files) {
  for (const auto& [name, content] : files) {
    std::vector<uint8_t> bytes(content.begin(), content.end());
    if (IsScrambledName(name)) Scramble(name, bytes);
    dir.Write(name, bytes);
  }
}

std::string InstalledContent(const TempDir& dir, const std::string& name) {
  std::string text = dir.Read(name);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // Scrambling a second time with the same name restores the text.
  if (IsScrambledName(name)) Scramble(name, bytes);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(UpdateJobTest, UpToDateFetchesOneVersionFileAndNothingElse) {
  Install(game, kV1);
  Publish(kVersionPath, {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}});
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ(0, job->PacketCount());
  // v0.txt.bin is named as predecessor but not fetched: the newest packet already matches the
  // folder, so the walk stops at the first file.
  EXPECT_EQ(std::vector<std::string>{kVersionPath}, RequestedPaths());
  EXPECT_EQ("1.game", job->VersionId());
  EXPECT_EQ(JobError{}, job->Error());
}

// A signed but older version file served as the newest is refused before anything is done with
// it, once a newer one has been installed here; the same number again is fine.
TEST_F(UpdateJobTest, OlderNewestVersionIsRefusedOnceANewerIsInstalled) {
  Install(game, kV1);
  Publish(kVersionPath, {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}});
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}});
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*MakeJob()));
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));
  EXPECT_EQ(std::optional<int32_t>(2), InstalledUpdateNumber(kVersionPath));

  // An older updater named by the old file must not come back either.
  TestVersion old{1, "v0.txt.bin", {{"v1_patch.gar", kV1}}};
  old.updaterHash = std::string(64, 'e');
  Publish(kVersionPath, old);
  const size_t before = WithoutManifests(server.Requests()).size();
  auto job = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*job));
  EXPECT_EQ(JobFailure::OlderVersion, job->Error().failure);
  EXPECT_EQ("offered 1, installed 2", job->Error().detail);
  const std::vector<std::string> paths = RequestedPaths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
            std::vector<std::string>{kVersionPath});
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));

  Publish(kVersionPath, {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}});
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*MakeJob()));
  EXPECT_EQ(std::optional<int32_t>(2), InstalledUpdateNumber(kVersionPath));
}

TEST_F(UpdateJobTest, TwoVersionsBehindQueuesMiddlePatchFirst) {
  Install(game, kV1);
  settings.modules = {"base", "hd"};
  Publish(kVersionPath, {3, "v2.txt.bin", {{"v3_patch.gar", kPatch3}}});
  Publish("/game/pc/live/ed/v2.txt.bin", {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}});
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}});
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job)) << static_cast<int>(job->Error().failure);
  EXPECT_EQ((std::vector<std::string>{kVersionPath, "/game/pc/live/ed/v2.txt.bin",
                                      "/game/pc/live/ed/v1.txt.bin", "/p/v2_patch.gar", "/p/v3_patch.gar"}),
            RequestedPaths());
  EXPECT_EQ(2, job->PacketCount());
  EXPECT_EQ(2, job->FollowNumber());
  EXPECT_EQ("3.game.base.hd", job->VersionId());
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));
  EXPECT_EQ("bravo three", InstalledContent(game, "data/b.map"));
  EXPECT_EQ("binary three", InstalledContent(game, "game.exe"));

  // Only the first version-file request describes the machine; none of them lack the token
  // and the installation id; packet downloads carry no query at all.
  const auto requests = WithoutManifests(server.Requests());
  ASSERT_EQ(5u, requests.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0u, requests[i].query.rfind("r=", 0)) << requests[i].query;
    EXPECT_NE(std::string::npos, requests[i].query.find("&i=inst42")) << requests[i].query;
  }
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(std::string::npos, requests[i].query.find("&d=")) << i;
  EXPECT_EQ("", requests[3].query);
  EXPECT_EQ("", requests[4].query);
}

// An empty folder matches a first version without packets, so every later patch comes,
// oldest first; a chain that never matches ends in the newest version's needed packets.
TEST_F(UpdateJobTest, ChainEndQueuesByWhatTheOldestFileSays) {
  Publish(kVersionPath,
          {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}, TestPacket{"v2_install.gar", kV1, false}}});
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}});
  // Version 0 lists no packets and the folder holds only the updater, so it counts as the
  // installed version. The two patches follow; version 2's install packet is not needed, which
  // makes three version files and two packets, five requests.
  Publish("/game/pc/live/ed/v0.txt.bin", {0, "", {}});
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  const auto paths = RequestedPaths();
  ASSERT_EQ(5u, paths.size());
  EXPECT_EQ("/p/v1_patch.gar", paths[3]);
  EXPECT_EQ("/p/v2_patch.gar", paths[4]);
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));
}

TEST_F(UpdateJobTest, NoMatchingVersionInstallsEveryNeededPacketOfTheNewest) {
  // This text matches neither version, and version 1 names no predecessor, so the walk ends
  // without a match. Both packets of version 2 are then queued in listed order, and version 1's
  // patch is not used.
  game.Write("data/a.txt", "something else entirely");
  Publish(kVersionPath,
          {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}, TestPacket{"v2_install.gar", kV1, false}}});
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "", {{"v1_patch.gar", kV1}}});
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  const auto paths = RequestedPaths();
  ASSERT_EQ(4u, paths.size());
  EXPECT_EQ("/p/v2_patch.gar", paths[2]);
  EXPECT_EQ("/p/v2_install.gar", paths[3]);
  EXPECT_EQ(2, job->PacketCount());
}

// Predecessors that lead back to a fetched file end the walk with an error instead of
// fetching the same files for ever.
TEST_F(UpdateJobTest, LoopingChainEndsWithVersionCheckError) {
  game.Write("data/a.txt", "matches no version");
  // The files are served without manifests; the chain is what the case is about.
  settings.requireManifest = false;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, TestVersion>> files;
    size_t requests;
  } cases[] = {
      {"newest names itself", {{kVersionPath, {3, "_main.txt.bin", {{"v3_patch.gar", kPatch3}}}}}, 1},
      {"v3 -> v2 -> v3",
       {{kVersionPath, {3, "v2.txt.bin", {{"v3_patch.gar", kPatch3}}}},
        {"/game/pc/live/ed/v2.txt.bin", {2, "v3.txt.bin", {{"v2_patch.gar", kPatch2}}}},
        {"/game/pc/live/ed/v3.txt.bin", {3, "v2.txt.bin", {{"v3_patch.gar", kPatch3}}}}},
       3},
  };
  for (const Case& c : cases) {
    FixtureServer one;
    for (const auto& [path, version] : c.files) {
      one.Serve(path, Reply::WithLength(Signed(VersionText(version))));
    }
    UpdateJob job(ParseServerSetting(one.Address()), "updater", FrameworkString(kVersionPath), settings);
    EXPECT_EQ(JobState::Failed, RunToEnd(job)) << c.what;
    EXPECT_EQ(JobError{JobFailure::VersionCheck}, job.Error()) << c.what;
    EXPECT_EQ(c.requests, WithoutManifests(one.Requests()).size()) << c.what;
    EXPECT_TRUE(job.QueueEmpty()) << c.what;
  }
}

TEST_F(UpdateJobTest, TamperedPacketFailsAndLeavesInstalledFiles) {
  Install(game, kV1);
  Publish(kVersionPath, {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}});
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}});
  // Same archive layout, other content: the packet hash of the signed version file rejects it.
  server.Serve("/p/v2_patch.gar", Reply::WithLength(ArchiveBytes({{"data/a.txt", "evil"}}, "v2_patch.gar")));
  auto job = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*job));
  // The error names the packet and carries the archive's own reason beside it, so both have to be
  // set for the comparison.
  JobError expected{JobFailure::PacketNotInstalled, "v2_patch.gar"};
  expected.archive.failure = ArchiveFailure::WrongHash;
  EXPECT_EQ(expected, job->Error());
  // The old content shows that the hash is checked before an installed file is replaced.
  EXPECT_EQ("alpha one", InstalledContent(game, "data/a.txt"));
  EXPECT_TRUE(job->QueueEmpty());
}

// Answers that can never become a version file stop the job with their own text.
TEST_F(UpdateJobTest, UnusableVersionFileAnswers) {
  auto other = testing::MakeTestKey();
  const std::string text = VersionText({1, "", {}});
  const std::vector<uint8_t> foreign = testing::SignWith(*other, PackBlob(text));
  JobError noMagic{JobFailure::BadVersionFile};
  noMagic.versionFile = {VersionFileFault::NoMagic, 0};
  struct Case {
    const char* what;
    Reply reply;
    JobError error;
  } cases[] = {
      {"signed with another key",
       Reply::WithLength(std::string(foreign.begin(), foreign.end())),
       {JobFailure::NotUnzipped}},
      {"HTML page", Reply::HtmlPage(), {JobFailure::NoData}},
      {"plain text", Reply::WithLength("MagicVersionFile\r\n"), {JobFailure::NotUnzipped}},
      {"not a version file", Reply::WithLength(Signed("hello\r\nworld\r\n")), noMagic},
  };
  for (Case& c : cases) {
    FixtureServer one;
    one.Serve(kVersionPath, c.reply);
    UpdateJob job(ParseServerSetting(one.Address()), "updater", FrameworkString(kVersionPath), settings);
    EXPECT_EQ(JobState::Failed, RunToEnd(job)) << c.what;
    EXPECT_EQ(c.error, job.Error()) << c.what;
    EXPECT_EQ(1u, WithoutManifests(one.Requests()).size()) << c.what;
  }
}

// Failed transfers are retried from the same URL; a body that never completes is not saved.
TEST_F(UpdateJobTest, BrokenTransfersAreRetriedThenSucceed) {
  Install(game, kV1);
  settings.requireManifest = false;  // served without one; the transfer is what the case is about
  const std::string good = Signed(VersionText({1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}));
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(good.size());
  server.Enqueue(Reply::NotFound());
  server.Enqueue(Reply::Raw(head, good.substr(0, good.size() / 2)));  // closes mid-body
  server.Enqueue(Reply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "10\r\nshort\r\n"));
  server.Enqueue(Reply::Raw(head, good.substr(0, 100)).Stall());  // silent mid-body
  server.Enqueue(Reply::CloseAtOnce());
  server.Serve(kVersionPath, Reply::WithLength(good));
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ(6u, WithoutManifests(server.Requests()).size());
  EXPECT_EQ(5, ProcessRetryBudget().count);
  const auto requests = WithoutManifests(server.Requests());
  for (const auto& r : requests) EXPECT_EQ(requests[0].target, r.target);
}

TEST_F(UpdateJobTest, FailedPacketDownloadStartsAgainFromTheQueueHead) {
  settings.requireManifest = false;  // served without one; the transfer is what the case is about
  server.Serve(kVersionPath, Reply::WithLength(Signed(VersionText({1, "", {{"v1_patch.gar", kV1}}}))));
  const std::string archive = ArchiveBytes(kV1, "v1_patch.gar");
  int packetRequests = 0;
  server.SetHandler([&](const testing::ReceivedRequest& r) {
    if (IsManifestPath(r.path)) return Reply::NotFound();
    return ++packetRequests == 1 ? Reply::NotFound() : Reply::WithLength(archive);
  });
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ((std::vector<std::string>{kVersionPath, "/p/v1_patch.gar", "/p/v1_patch.gar"}), RequestedPaths());
  EXPECT_EQ("alpha one", InstalledContent(game, "data/a.txt"));
  EXPECT_EQ(1, job->PacketCount());
}

// The stall time-out and the silence budget count silence, not the length of the whole transfer
// nor the many gaps between its pieces; the transfer stays above the low-speed rule.
TEST_F(UpdateJobTest, SlowButSteadyDownloadIsNotGivenUp) {
  Install(game, kV1);
  settings.requireManifest = false;  // served without one; the transfer is what the case is about
  const std::string good = Signed(VersionText({1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}));
  server.Serve(kVersionPath,
               Reply()
                   .Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n")
                   .SendInPieces(good, 32, 50));
  auto job = MakeJob();
  job->SetSilenceBudgetMs(100);
  job->SetLowSpeedLimit(100, 300);
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ(1u, WithoutManifests(server.Requests()).size());
  EXPECT_EQ(0, ProcessRetryBudget().count);
}

// A server that accepts and says nothing, or trickles below the low-speed rule, sends the job
// offline once the silence budget is spent, long before the six retries are.
TEST_F(UpdateJobTest, VersionCheckWithoutProgressGoesOfflineEarly) {
  const std::string good = Signed(VersionText({1, "", {}}));
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"accepts and stays silent", Reply().Stall()},
      {"one byte every 50 ms", Reply().SendInPieces(head + good, 1, 50)},
  };
  for (const Case& c : cases) {
    FixtureServer one;
    one.Serve(kVersionPath, c.reply);
    auto job = JobOn(one);
    job->SetFirstByteTimeoutMs(100);
    job->SetLowSpeedLimit(1024, 200);
    job->SetSilenceBudgetMs(350);
    EXPECT_EQ(JobState::Offline, RunToEnd(*job)) << c.what;
    EXPECT_EQ(JobError{JobFailure::NoData}, job->Error()) << c.what;
    EXPECT_LE(ProcessRetryBudget().count, 3) << c.what;
    EXPECT_LE(one.Requests().size(), 4u) << c.what;
  }
}

// A version-file answer longer than the cap is refused as it passes it, like an answer without
// data: retried, then offline. One exactly at the cap is used.
TEST_F(UpdateJobTest, VersionFileLongerThanTheCapIsRefused) {
  Install(game, kV1);
  settings.requireManifest = false;  // served without one; the transfer is what the case is about
  const std::string good = Signed(VersionText({1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}));
  struct Case {
    const char* what;
    Reply reply;
    JobState end;
    size_t requests;
  } cases[] = {
      {"junk longer than the cap", Reply::WithLength(std::string(200000, 'j')), JobState::Offline, 7},
      {"endless chunked junk", EndlessChunks(), JobState::Offline, 7},
      {"genuine file at the cap", Reply::WithLength(good), JobState::AllInstalled, 1},
  };
  for (const Case& c : cases) {
    FixtureServer one;
    one.Serve(kVersionPath, c.reply);
    auto job = JobOn(one);
    job->SetStallTimeoutMs(5000);
    job->SetVersionFileCapBytes(static_cast<int64_t>(good.size()));
    EXPECT_EQ(c.end, RunToEnd(*job)) << c.what;
    EXPECT_EQ(c.requests, WithoutManifests(one.Requests()).size()) << c.what;
  }
}

// The signed size is exact, so a longer body is a forged packet, refused as it passes that size
// and told like one that fails its hash; a size of 0 says nothing, and the packet cap limits it.
TEST_F(UpdateJobTest, PacketLongerThanItsSignedSizeIsRefused) {
  settings.requireManifest = false;  // served without one; the transfer is what the case is about
  const std::string archive = ArchiveBytes(kV1, "v1_patch.gar");
  const std::string text = VersionText({1, "", {{"v1_patch.gar", kV1}}});
  std::string unsized = text;
  const std::string sized = " " + std::to_string(archive.size()) + " patch";
  unsized.replace(unsized.find(sized), sized.size(), " 0 patch");
  JobError forged{JobFailure::PacketNotInstalled, "v1_patch.gar"};
  forged.archive.failure = ArchiveFailure::WrongHash;
  struct Case {
    const char* what;
    std::string versionText;
    Reply packet;
    JobState end;
    JobError error;
  } cases[] = {
      {"archive with junk after it", text, Reply::WithLength(archive + std::string(100000, 'j')),
       JobState::Failed, forged},
      {"endless chunked body", text, EndlessChunks(), JobState::Failed, forged},
      {"size 0, endless chunked body past the packet cap", unsized, EndlessChunks(), JobState::Failed,
       forged},
      {"size 0, endless body without a length", unsized,
       Reply().Send("HTTP/1.0 200 OK\r\n\r\n").Repeat(std::string(4096, 'j')), JobState::Failed, forged},
      {"size 0 within the packet cap",
       unsized,
       Reply::Chunked({archive.substr(0, 10), archive.substr(10)}),
       JobState::AllInstalled,
       {}},
  };
  for (const Case& c : cases) {
    server.Serve(kVersionPath, Reply::WithLength(Signed(c.versionText)));
    server.Serve("/p/v1_patch.gar", c.packet);
    const size_t before = WithoutManifests(server.Requests()).size();
    ProcessRetryBudget().count = 0;
    auto job = MakeJob();
    job->SetStallTimeoutMs(5000);
    job->SetPacketCapBytes(static_cast<int64_t>(archive.size()));
    EXPECT_EQ(c.end, RunToEnd(*job)) << c.what;
    EXPECT_EQ(c.error, job->Error()) << c.what;
    EXPECT_EQ(before + 2, WithoutManifests(server.Requests()).size()) << c.what;
    EXPECT_EQ(c.end == JobState::AllInstalled ? "alpha one" : "", InstalledContent(game, "data/a.txt"))
        << c.what;
  }
}

// The version file gives no size for the new updater: an answer that passes the updater cap is
// refused as it passes it, however it is framed, and ends the renewal as a wrong hash does,
// without asking again. What the request holds never passes the cap by more than one receive.
TEST_F(UpdateJobTest, UpdaterLongerThanTheCapIsRefusedAsItPassesIt) {
  constexpr int64_t kCap = 256 * 1024;
  const std::string fresh = testing::OwnKindProgram("a newer updater");
  const std::string block(4096, 'u');
  struct Case {
    const char* what;
    Reply reply;
    JobState end;
    int64_t mostHeld;  // bytes the running request may have held at most
  } cases[] = {
      {"announced length above the cap",
       Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 2000000000\r\n\r\n").Repeat(block), JobState::Failed,
       2 * int64_t{HTTPConnection::kReceiveChunk}},
      {"endless chunked body",
       Reply()
           .Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
           .Repeat("1000\r\n" + block + "\r\n"),
       JobState::Failed, kCap + 2 * int64_t{HTTPConnection::kReceiveChunk}},
      {"endless body until the server closes", Reply().Send("HTTP/1.0 200 OK\r\n\r\n").Repeat(block),
       JobState::Failed, kCap + 2 * int64_t{HTTPConnection::kReceiveChunk}},
      {"the signed updater at the cap", Reply::WithLength(fresh), JobState::UpdaterSaved, kCap},
  };
  for (const Case& c : cases) {
    FixtureServer one;
    one.Serve("/bin/updater", c.reply);
    const TestVersion v{1, "", {}, InstalledHash("updater", fresh), one.Address() + "/bin/updater"};
    one.Serve(kVersionPath, Reply::WithLength(Signed(VersionText(v))));
    one.Serve(ManifestPathFor(kVersionPath), Reply::WithLength(Signed(ManifestText(ManifestOf(v)))));
    auto job = JobOn(one);
    job->SetUpdaterCapBytes(c.end == JobState::UpdaterSaved ? static_cast<int64_t>(fresh.size()) : kCap);
    int64_t held = 0;
    JobState end = JobState::Created;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool stop = job->Step();
      end = job->State();
      if (end == JobState::DownloadingUpdater) held = std::max<int64_t>(held, job->DoneBytes());
      if (stop || end == JobState::Failed || end == JobState::UpdaterSaved || end == JobState::Offline) break;
    }
    EXPECT_EQ(c.end, end) << c.what;
    EXPECT_LE(held, c.mostHeld) << c.what;
    size_t downloads = 0;
    for (const auto& r : one.Requests()) downloads += r.path == "/bin/updater" ? 1 : 0;
    EXPECT_EQ(1u, downloads) << c.what;
    EXPECT_EQ(0, ProcessRetryBudget().count) << c.what;
    if (c.end == JobState::Failed) {
      EXPECT_EQ(JobError{JobFailure::UpdaterDownload}, job->Error()) << c.what;
      for (const auto& entry : std::filesystem::directory_iterator(game.Root()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("_updater")) << c.what;
    } else {
      EXPECT_EQ(fresh, game.Read(job->FileName())) << c.what;
    }
  }
}

// A version host that drops the handshake leaves every step short, each attempt is given up
// by the stall clock in the middle of its connect, and the job goes offline as when any other
// attempt fails.
TEST_F(UpdateJobTest, SilentVersionHostKeepsEveryStepShort) {
  SilentPort silent;
  ASSERT_TRUE(silent.Ready()) << "the loopback queue could not be filled";
  ProcessRetryBudget().count = 0;
  UpdateJob job(ParseServerSetting("127.0.0.1:" + std::to_string(silent.Port())), "updater",
                FrameworkString(kVersionPath), settings);
  job.SetStallTimeoutMs(300);
  auto longest = std::chrono::steady_clock::duration::zero();
  int steps = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && job.State() != JobState::Offline) {
    const auto begin = std::chrono::steady_clock::now();
    job.Step();
    longest = std::max(longest, std::chrono::steady_clock::now() - begin);
    ++steps;
  }
  EXPECT_EQ(JobState::Offline, job.State());
  EXPECT_GT(steps, 10);
  EXPECT_LT(longest, std::chrono::milliseconds(300)) << "a step waited for the connect";
}

// A version file, or its manifest, that keeps just above the low-speed rule still ends at the
// deadline from its first request, retries included, and the job goes offline as when the retry
// budget is spent; a manifest's deadline starts with its own first request.
TEST_F(UpdateJobTest, DrippingVersionFileEndsAtItsDeadline) {
  const TestVersion v{1, "", {}};
  const std::string good = Signed(VersionText(v));
  const std::string manifest = Signed(ManifestText(ManifestOf(v)));
  const std::string endless = "HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  // 32 bytes every 20 ms is about 1.6 KB/s, above the rule of 256 B/s in every window.
  const Reply drip = Reply().Send(endless).Repeat(std::string(32, 'd'), 20);
  // Each attempt drips for about 0.4 s, then the server breaks off.
  const Reply breaking = Reply().Send(endless).SendInPieces(std::string(640, 'd'), 32, 20);
  struct Case {
    const char* what;
    Reply versionFile;
    Reply manifest;
  } cases[] = {
      {"version file drips for ever", drip, Reply::WithLength(manifest)},
      {"version file drips and breaks off, again and again", breaking, Reply::WithLength(manifest)},
      {"manifest drips for ever", Reply::WithLength(good), drip},
  };
  for (const Case& c : cases) {
    FixtureServer one;
    one.Serve(kVersionPath, c.versionFile);
    one.Serve(ManifestPathFor(kVersionPath), c.manifest);
    auto job = JobOn(one);
    job->SetLowSpeedLimit(256, 300);
    job->SetVersionFileDeadlineMs(1500);
    EXPECT_EQ(JobState::Offline, RunToEnd(*job)) << c.what;
    EXPECT_EQ(JobError{JobFailure::NoData}, job->Error()) << c.what;
    // The deadline, not the retry budget, ended it.
    EXPECT_LT(ProcessRetryBudget().count, 6) << c.what;
    EXPECT_EQ(job->QueueEmpty(), true) << c.what;
  }
}

TEST_F(UpdateJobTest, ServerDownGoesOfflineAfterTheSixthRetry) {
  UpdateJob job(ParseServerSetting("127.0.0.1:" + std::to_string(FixtureServer::ClosedPort())), "updater",
                FrameworkString(kVersionPath), settings);
  EXPECT_EQ(JobState::Offline, RunToEnd(job));
  // Giving up is a state of its own: the count stops at 6 and the error stays empty, unlike in a
  // job that ends as Failed.
  EXPECT_EQ(6, ProcessRetryBudget().count);
  EXPECT_EQ(JobError{}, job.Error());
}

TEST_F(UpdateJobTest, EmptyHostFailsWithoutText) {
  UpdateJob job(ParseServerSetting(""), "updater", FrameworkString(kVersionPath), settings);
  // The very first step ends the job, before any connection and without using a retry.
  EXPECT_TRUE(job.Step());
  EXPECT_EQ(JobState::Failed, job.State());
  EXPECT_EQ(JobError{}, job.Error());
}

TEST_F(UpdateJobTest, DifferentUpdaterHashRenewsTheUpdaterFirst) {
  const std::string fresh = testing::OwnKindProgram("a newer updater");
  server.Serve("/bin/updater", Reply::WithLength(fresh));
  TestVersion v{1,
                "v0.txt.bin",
                {{"v1_patch.gar", kV1}},
                InstalledHash("updater", fresh),
                server.Address() + "/bin/updater"};
  Publish(kVersionPath, v);
  auto job = MakeJob();
  EXPECT_EQ(JobState::UpdaterSaved, RunToEnd(*job));
  EXPECT_EQ((std::vector<std::string>{kVersionPath, "/bin/updater"}), RequestedPaths());
  const std::string name = job->FileName();
  ASSERT_GT(name.size(), 8u);
  EXPECT_EQ("_updater", name.substr(name.size() - 8));
  EXPECT_EQ(fresh, game.Read(name));
  EXPECT_EQ("", WithoutManifests(server.Requests())[1].query);
}

TEST_F(UpdateJobTest, RenewalChecksTheDownloadedUpdaterHash) {
  server.Serve("/bin/updater", Reply::WithLength("not what was signed"));
  Publish(kVersionPath,
          {1, "", {}, InstalledHash("updater", "the signed updater"), server.Address() + "/bin/updater"});
  auto job = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*job));
  EXPECT_EQ(JobError{JobFailure::UpdaterDownload}, job->Error());
  // Nothing may be left behind under a download name. The running updater's own file has no
  // underscore and so does not match.
  for (const auto& entry : std::filesystem::directory_iterator(game.Root()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("_updater")) << entry.path();
}

TEST_F(UpdateJobTest, NoHashNeverComparesTheUpdater) {
  Install(game, kV1);
  settings.noHash = true;
  Publish(kVersionPath,
          {1, "", {{"v1_patch.gar", kV1}}, std::string(64, 'f'), server.Address() + "/bin/updater"});
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ(1u, WithoutManifests(server.Requests()).size());
}

TEST_F(UpdateJobTest, LongVersionFileIsParsedInSlices) {
  Files many;
  for (int i = 0; i < 1200; ++i) many.push_back({"f/" + std::to_string(i), "x"});
  Install(game, many);
  Publish(kVersionPath, {1, "", {{"big.gar", many}}});
  // Without a budget each step parses one line, so every line gets a step of its own and the
  // result is the same as in one go. The steps read the installed files themselves: hashing on
  // workers could still be busy when the packet's last line comes, and add steps that wait.
  auto job = MakeJob();
  job->SetParseBudgetMs(0);
  job->SetInstalledDigestReading(1, [](const std::string& path) { return FileSha256(path); });
  int parsingSteps = 0;
  while (!job->Step() && job->State() != JobState::AllInstalled && job->State() != JobState::Failed) {
    if (job->State() == JobState::Parsing) ++parsingSteps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(JobState::AllInstalled, job->State());
  // 1,207 lines: the step that fetches the manifest enters parsing, then one step per line
  // until the one that reads the end of the text.
  EXPECT_EQ(1208, parsingSteps);
}

TEST_F(UpdateJobTest, LocalVersionFile) {
  Install(game, kV1);
  // The local file holds the plain text, neither packed nor signed, unlike what the server
  // delivers.
  game.Write("local.txt", VersionText({1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}));
  settings.localVersionFile = "local.txt";
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  // The installed files match the local version, so the job never needs the server.
  EXPECT_TRUE(server.Requests().empty());

  settings.localVersionFile = "missing.txt";
  // A new job is made because the settings are handed over on construction.
  auto missing = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*missing));
  EXPECT_EQ((JobError{JobFailure::LocalFileMissing, "missing.txt"}), missing->Error());
}

// Files whose digests trade places give the same XOR-combined packet hash with other content:
// the manifest's digest of the archive refuses the forged packet before anything of it is
// written, and once a manifest was seen the attacker cannot fall back by answering 404.
TEST_F(UpdateJobTest, ForgedPacketWithTheSamePacketHashIsRefused) {
  // Names whose installed form is their content, so trading the contents trades the digests.
  const Files real = {{"bin/a.dll", "alpha one"}, {"game.exe", "binary one"}, {"data/c.txt", "charlie"}};
  const Files forged = {{"bin/a.dll", "binary one"}, {"game.exe", "alpha one"}, {"data/c.txt", "charlie"}};
  ASSERT_EQ(PacketHash(real), PacketHash(forged));
  const TestVersion v{1, "", {{"v1_install.gar", real, false}}};
  Publish(kVersionPath, v);
  server.Serve("/p/v1_install.gar", Reply::WithLength(ArchiveBytes(forged, "v1_install.gar")));

  auto job = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*job));
  JobError refused{JobFailure::PacketNotInstalled, "v1_install.gar"};
  refused.archive = ArchiveError(ArchiveFailure::WrongHash);
  EXPECT_EQ(refused, job->Error());
  EXPECT_FALSE(std::filesystem::exists(game.Path("bin/a.dll")));
  EXPECT_FALSE(std::filesystem::exists(game.Path("game.exe")));

  server.Serve(ManifestPathFor(kVersionPath), Reply::NotFound());
  auto fallback = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*fallback));
  EXPECT_EQ((JobError{JobFailure::ManifestRefused, "missing: /game/pc/live/ed/_main.manifest.bin"}),
            fallback->Error());
  EXPECT_EQ(RequestedPaths().back(), kVersionPath);
  EXPECT_FALSE(std::filesystem::exists(game.Path("game.exe")));

  server.Serve("/p/v1_install.gar", Reply::WithLength(ArchiveBytes(real, "v1_install.gar")));
  Publish(kVersionPath, v);
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*MakeJob()));
  EXPECT_EQ("alpha one", game.Read("bin/a.dll"));
  EXPECT_EQ("binary one", game.Read("game.exe"));
}

// Two equal files cancel out of the packet hash: without them, or with both replaced by the same
// other content, the packet still "matches". The manifest's digests find them and repair them.
TEST_F(UpdateJobTest, DuplicateFilesAreCheckedOneByOne) {
  // Names whose installed form is their content, so equal contents give equal digests.
  const Files twins = {{"a.dll", "same"}, {"b.dll", "same"}, {"c.dat", "other"}};
  const TestVersion v{1, "", {{"twins.gar", twins, false}}};
  struct Case {
    const char* what;
    Files local;   // on disk before the run
    Files served;  // the archive as the server sends it
    JobState end;
    std::string twinAfter;  // a.dll once installed; empty: not there
  } cases[] = {
      {"both deleted locally", {{"c.dat", "other"}}, twins, JobState::AllInstalled, "same"},
      {"both altered locally",
       {{"a.dll", "evil"}, {"b.dll", "evil"}, {"c.dat", "other"}},
       twins,
       JobState::AllInstalled,
       "same"},
      {"both swapped in transit",
       {{"c.dat", "other"}},
       {{"a.dll", "evil"}, {"b.dll", "evil"}, {"c.dat", "other"}},
       JobState::Failed,
       ""},
  };
  for (const Case& c : cases) {
    for (const char* name : {"a.dll", "b.dll", "c.dat"}) std::filesystem::remove(game.Path(name));
    Install(game, c.local);
    ASSERT_EQ(PacketHash(c.local), PacketHash(twins)) << c.what;
    ASSERT_EQ(PacketHash(c.served), PacketHash(twins)) << c.what;
    Publish(kVersionPath, v);
    server.Serve("/p/twins.gar", Reply::WithLength(ArchiveBytes(c.served, "twins.gar")));
    auto job = MakeJob();
    EXPECT_EQ(c.end, RunToEnd(*job)) << c.what;
    EXPECT_EQ(1, job->PacketCount()) << c.what;
    if (c.twinAfter.empty()) {
      EXPECT_FALSE(std::filesystem::exists(game.Path("a.dll"))) << c.what;
    } else {
      EXPECT_EQ(c.twinAfter, game.Read("a.dll")) << c.what;
      EXPECT_EQ(c.twinAfter, game.Read("b.dll")) << c.what;
      auto again = MakeJob();
      EXPECT_EQ(JobState::AllInstalled, RunToEnd(*again)) << c.what;
      EXPECT_EQ(0, again->PacketCount()) << c.what;
    }
  }
}

// Where manifests are not required, a publisher who has published none: the update goes on as
// without one, the log says what is missing, and looking for it spends none of the process's
// retries.
TEST_F(UpdateJobTest, MissingManifestFallsBackWithoutSpendingRetries) {
  Install(game, kV1);
  settings.requireManifest = false;
  Publish(kVersionPath, {2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}}, false);
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}, false);
  server.Serve("/game/pc/live/ed/v1.manifest.bin", Reply::HtmlPage());
  auto job = MakeJob();
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));
  EXPECT_EQ(0, ProcessRetryBudget().count);
  std::vector<std::string> all;
  for (const auto& r : server.Requests()) all.push_back(r.path);
  EXPECT_EQ((std::vector<std::string>{kVersionPath, "/game/pc/live/ed/_main.manifest.bin",
                                      "/game/pc/live/ed/v1.txt.bin", "/game/pc/live/ed/v1.manifest.bin",
                                      "/p/v2_patch.gar"}),
            all);
  const std::string log = game.Read("updater.log");
  EXPECT_NE(std::string::npos, log.find("|manifest missing: /game/pc/live/ed/_main.manifest.bin\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("|manifest missing: /game/pc/live/ed/v1.manifest.bin\r\n")) << log;
  EXPECT_EQ(std::nullopt, ManifestSeenSince(kVersionPath));
}

// A manifest that is there must be sound; where manifests are not required, once one was seen the
// newest version file needs its own, while older version files from before the first manifest
// still walk without one.
TEST_F(UpdateJobTest, ManifestsThatDoNotFitAreRefused) {
  settings.requireManifest = false;
  const TestVersion v2{2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}};
  Manifest unlistedFile = ManifestOf(v2);
  unlistedFile.files.erase("data/a.txt");
  Manifest unlistedPacket = ManifestOf(v2);
  unlistedPacket.packets.clear();
  Manifest otherNumber = ManifestOf(v2);
  otherNumber.updateNumber = 3;
  auto other = testing::MakeTestKey();
  const std::vector<uint8_t> foreign = testing::SignWith(*other, PackBlob(ManifestText(ManifestOf(v2))));
  const std::string where = ": /game/pc/live/ed/_main.manifest.bin";
  struct Case {
    const char* what;
    Reply reply;
    std::string detail;
  } cases[] = {
      {"unsigned", Reply::WithLength(ManifestText(ManifestOf(v2))), "not signed" + where},
      {"another key", Reply::WithLength(std::string(foreign.begin(), foreign.end())), "not signed" + where},
      {"not a manifest", Reply::WithLength(Signed("MagicVersionFile\r\n")),
       "Bad Manifest! (no magic) line 0" + where},
      {"another version", Reply::WithLength(Signed(ManifestText(otherNumber))), "update number 3" + where},
      {"file not listed", Reply::WithLength(Signed(ManifestText(unlistedFile))),
       "file not listed: data/a.txt"},
      {"packet not listed", Reply::WithLength(Signed(ManifestText(unlistedPacket))),
       "packet not listed: v2_patch.gar"},
  };
  Install(game, kV1);
  Publish(kVersionPath, v2);
  Publish("/game/pc/live/ed/v1.txt.bin", {1, "v0.txt.bin", {{"v1_patch.gar", kV1}}}, false);
  for (Case& c : cases) {
    server.Serve(ManifestPathFor(kVersionPath), c.reply);
    auto job = MakeJob();
    EXPECT_EQ(JobState::Failed, RunToEnd(*job)) << c.what;
    EXPECT_EQ((JobError{JobFailure::ManifestRefused, c.detail}), job->Error()) << c.what;
    EXPECT_EQ("alpha one", InstalledContent(game, "data/a.txt")) << c.what;
  }
  EXPECT_EQ(0, ProcessRetryBudget().count);
  EXPECT_EQ(std::nullopt, ManifestSeenSince(kVersionPath));

  // v1 predates the first manifest: its missing one is no reason to stop.
  Publish(kVersionPath, v2);
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*MakeJob()));
  EXPECT_EQ("alpha two", InstalledContent(game, "data/a.txt"));
  EXPECT_EQ(std::optional<int32_t>(2), ManifestSeenSince(kVersionPath));
  EXPECT_EQ(std::optional<int32_t>(2), InstalledUpdateNumber(kVersionPath));

  // From then on a version file of number 2 or above needs its manifest, also as a predecessor.
  const TestVersion v3{3, "v2.txt.bin", {{"v3_patch.gar", kPatch3}}};
  Publish(kVersionPath, v3);
  Publish("/game/pc/live/ed/v2.txt.bin", v2, false);
  std::filesystem::remove(game.Path("data/a.txt"));
  auto job = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*job));
  EXPECT_EQ((JobError{JobFailure::ManifestRefused, "missing: /game/pc/live/ed/v2.manifest.bin"}),
            job->Error());
  EXPECT_EQ(std::optional<int32_t>(2), ManifestSeenSince(kVersionPath));
}

// With manifests required (the default) every version file of the chain that lists a packet needs
// its own, also before the folder has seen any and also as a predecessor; the first version,
// which lists none, needs none.
TEST_F(UpdateJobTest, RequiredManifestCoversEveryVersionFileThatListsAPacket) {
  ASSERT_TRUE(settings.requireManifest);
  const TestVersion v1{1, "v0.txt.bin", {{"v1_patch.gar", kV1}}};
  const TestVersion v2{2, "v1.txt.bin", {{"v2_patch.gar", kPatch2}}};
  Publish(kVersionPath, v1, false);
  auto newest = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*newest));
  EXPECT_EQ((JobError{JobFailure::ManifestRefused, "missing: /game/pc/live/ed/_main.manifest.bin"}),
            newest->Error());
  EXPECT_EQ(0, ProcessRetryBudget().count);

  // An empty folder: v1 with its manifest, v0 without one.
  Publish(kVersionPath, v1);
  Publish("/game/pc/live/ed/v0.txt.bin", {0, "", {}}, false);
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*MakeJob()));
  EXPECT_EQ("alpha one", InstalledContent(game, "data/a.txt"));

  std::filesystem::remove(game.Path("data/a.txt"));
  Publish(kVersionPath, v2);
  Publish("/game/pc/live/ed/v1.txt.bin", v1, false);
  auto predecessor = MakeJob();
  EXPECT_EQ(JobState::Failed, RunToEnd(*predecessor));
  EXPECT_EQ((JobError{JobFailure::ManifestRefused, "missing: /game/pc/live/ed/v1.manifest.bin"}),
            predecessor->Error());
  EXPECT_FALSE(std::filesystem::exists(game.Path("data/a.txt")));
  EXPECT_EQ(0, ProcessRetryBudget().count);
}

// A build that looks in its own platform folder takes over the record an earlier build kept under
// the shared "pc" folder: its floor and its manifest mark count until the own folder has lines of
// its own, from when on the shared ones say nothing about it.
TEST_F(UpdateJobTest, RecordUnderTheSharedFolderCountsUntilTheOwnFolderHasOne) {
  const std::string shared = kVersionPath;
  const std::string own = "/game/linux/live/ed/_main.txt.bin";
  settings.platformName = "linux";
  settings.requireManifest = false;  // so the mark is what refuses a missing manifest
  game.Write(kInstalledRecordFile, "3 " + shared + "\nmanifest 2 " + shared + "\n");
  Install(game, kV1);
  const auto job = [&] {
    auto made = std::make_unique<UpdateJob>(ParseServerSetting(server.Address()), "updater",
                                            FrameworkString(own), settings);
    made->SetStallTimeoutMs(300);
    return made;
  };
  const auto version = [](int number) { return TestVersion{number, "v0.txt.bin", {{"v1_patch.gar", kV1}}}; };

  Publish(own, version(2));
  auto older = job();
  EXPECT_EQ(JobState::Failed, RunToEnd(*older));
  EXPECT_EQ((JobError{JobFailure::OlderVersion, "offered 2, installed 3"}), older->Error());

  Publish(own, version(3), false);
  auto unmarked = job();
  EXPECT_EQ(JobState::Failed, RunToEnd(*unmarked));
  EXPECT_EQ((JobError{JobFailure::ManifestRefused, "missing: /game/linux/live/ed/_main.manifest.bin"}),
            unmarked->Error());

  Publish(own, version(3));
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job()));
  EXPECT_EQ(std::optional<int32_t>(3), InstalledUpdateNumber(own));
  // The mark is carried over as it was, not moved up to the first version seen here.
  EXPECT_EQ(std::optional<int32_t>(2), ManifestSeenSince(own));

  // Now the own lines count alone: a higher floor under the shared folder refuses nothing here.
  EXPECT_TRUE(RecordInstalledUpdateNumber(shared, 9));
  EXPECT_EQ(JobState::AllInstalled, RunToEnd(*job()));
  EXPECT_EQ("9 " + shared + "\nmanifest 2 " + shared + "\nmanifest 2 " + own + "\n3 " + own + "\n",
            game.Read(kInstalledRecordFile));
  // A build that looks in the shared folder itself reads only its own lines.
  EXPECT_EQ(std::optional<int32_t>(9), InstalledUpdateNumber(shared, shared));
}

// The mark is kept beside the installed numbers, per product, and survives their updates.
TEST_F(UpdateJobTest, ManifestMarkKeepsTheLowestNumberBesideTheInstalledOnes) {
  EXPECT_TRUE(RecordInstalledUpdateNumber("/a/_main.txt.bin", 5));
  EXPECT_TRUE(RecordManifestSeen("/a/_main.txt.bin", 7));
  EXPECT_TRUE(RecordManifestSeen("/a/_main.txt.bin", 9));
  EXPECT_TRUE(RecordManifestSeen("/b/_main.txt.bin", 3));
  EXPECT_TRUE(RecordInstalledUpdateNumber("/a/_main.txt.bin", 9));
  EXPECT_TRUE(RecordManifestSeen("/a/_main.txt.bin", 6));
  EXPECT_EQ(std::optional<int32_t>(6), ManifestSeenSince("/a/_main.txt.bin"));
  EXPECT_EQ(std::optional<int32_t>(3), ManifestSeenSince("/b/_main.txt.bin"));
  EXPECT_EQ(std::optional<int32_t>(9), InstalledUpdateNumber("/a/_main.txt.bin"));
  EXPECT_EQ(std::nullopt, InstalledUpdateNumber("/b/_main.txt.bin"));
  EXPECT_EQ(std::nullopt, ManifestSeenSince("/c/_main.txt.bin"));
  EXPECT_EQ("9 /a/_main.txt.bin\nmanifest 6 /a/_main.txt.bin\nmanifest 3 /b/_main.txt.bin\n",
            game.Read(kInstalledRecordFile));
}

// The text of each log line after its stamp, from `from` on, without a query's random token. A
// `channel` keeps only its own lines of the framework log ("" for the default one).
std::vector<std::string> LinesFrom(const std::string& log, size_t from,
                                   const std::optional<std::string>& channel = std::nullopt) {
  std::vector<std::string> lines;
  for (size_t start = from; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    const size_t bar = line.find('|');
    if (channel && (bar == std::string::npos || line.compare(0, bar, *channel) != 0)) continue;
    line = bar == std::string::npos ? line : line.substr(bar + 1);
    lines.push_back(line.substr(0, line.find("?r=")));
  }
  return lines;
}

// Packets checked ahead of their turn end every run as taking them one at a time does: the same
// state, error, lines of the updater log and of the framework's default channel in the same
// order, and files. (The connections ahead log on their own channel as they run.)
TEST_F(UpdateJobTest, PacketsAheadEndAsOneAtATime) {
  // The cases without a manifest are the packet hash's own checks.
  settings.requireManifest = false;
  const std::string big = Noise(size_t{1} << 20, 7);
  const std::vector<TestPacket> packets = {
      {"p1.gar", {{"data/big.bin", big}, {"data/shared.txt", "from one"}}, false},
      {"p2.gar", {{"data/two.txt", "two"}}, false},
      // Lists a file it does not carry, as the first packet leaves it.
      {"p3.gar", {{"data/big.bin", big}, {"three.txt", "three"}}, false},
      // Writes a file the first packet wrote: the later one stays.
      {"p4.gar", {{"data/shared.txt", "from four"}, {"four.txt", "four"}}, false},
  };
  const TestVersion v{1, "", packets};
  struct Case {
    const char* what;
    bool manifest;
    std::map<std::string, std::string> served;  // archives served instead of the packet's own
    JobState end;
    JobError error;
  };
  JobError wrongHash{JobFailure::PacketNotInstalled, "p2.gar"};
  wrongHash.archive = ArchiveError(ArchiveFailure::WrongHash);
  const std::string p3Carried = ArchiveBytes({{"three.txt", "three"}}, "p3.gar");
  const Case cases[] = {
      {"every packet good", false, {{"p3.gar", p3Carried}}, JobState::AllInstalled, {}},
      {"a wrong hash in the second",
       false,
       {{"p2.gar", ArchiveBytes({{"data/two.txt", "evil"}}, "p2.gar")}, {"p3.gar", p3Carried}},
       JobState::Failed,
       wrongHash},
      {"the second not as its manifest lists it",
       true,
       {{"p2.gar", ArchiveBytes({{"data/two.txt", "two"}}, "other.gar")}},
       JobState::Failed,
       wrongHash},
      // Asked for again in its turn until the retries are spent, as any answer without data.
      {"an empty second", false, {{"p2.gar", ""}}, JobState::Offline, {JobFailure::NoData}},
  };
  const std::vector<std::string> names = {"data/big.bin", "data/shared.txt", "data/two.txt",
                                          "three.txt",    "four.txt",        "updater.staged.1"};
  for (const Case& c : cases) {
    struct Outcome {
      JobState end;
      JobError error;
      std::vector<std::string> log, framework;
      std::map<std::string, std::string> files;
    } outcomes[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      SCOPED_TRACE(std::string(c.what) + (ahead ? ", ahead" : ", one at a time"));
      for (const std::string& name : names) std::filesystem::remove(game.Path(name));
      // A mark left by a case with a manifest would refuse the next case's missing one.
      std::filesystem::remove(game.Path(kInstalledRecordFile));
      Publish(kVersionPath, v, c.manifest);
      for (const auto& [name, bytes] : c.served) server.Serve("/p/" + name, Reply::WithLength(bytes));
      const size_t logStart = game.Exists("updater.log") ? game.Read("updater.log").size() : 0;
      testing::CapturedLog framework;
      ProcessRetryBudget().count = 0;
      auto job = MakeJob();
      if (ahead == 0) job->SetPacketsAhead(0);
      Outcome& out = outcomes[ahead];
      out.end = RunToEnd(*job);
      out.error = job->Error();
      out.log = LinesFrom(game.Read("updater.log"), logStart);
      out.framework = LinesFrom(framework.Text(), 0, "");
      for (const std::string& name : names) {
        out.files[name] = game.Exists(name) ? InstalledContent(game, name) : "<none>";
      }
      EXPECT_EQ(c.end, out.end);
      EXPECT_EQ(c.error, out.error);
      EXPECT_EQ("<none>", out.files["updater.staged.1"]);
      job.reset();
    }
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomes[0].log, outcomes[1].log);
    EXPECT_EQ(outcomes[0].framework, outcomes[1].framework);
    EXPECT_EQ(outcomes[0].files, outcomes[1].files);
    const auto& files = outcomes[1].files;
    if (c.end == JobState::AllInstalled) {
      EXPECT_EQ("from four", files.at("data/shared.txt"));
      EXPECT_EQ(big, files.at("data/big.bin"));
      EXPECT_EQ("three", files.at("three.txt"));
    } else {
      // The first is in place, nothing after the failing one.
      EXPECT_EQ("from one", files.at("data/shared.txt"));
      EXPECT_EQ("<none>", files.at("data/two.txt"));
      EXPECT_EQ("<none>", files.at("four.txt"));
    }
  }
}

// A packet's installed files are read on the workers without holding a step: while one of them
// is held back, each step leaves the parse at that packet and the next takes it up again. The
// job then ends with the same states, log lines and files as one whose steps read the files
// themselves.
TEST_F(UpdateJobTest, ParseLeavesTheStepWhileInstalledFilesAreRead) {
  const Files installed = {{"data/a.txt", "alpha one"}, {"data/held.bin", "held back"}};
  Install(game, installed);
  Publish(kVersionPath,
          {1, "", {{"v1_base.gar", installed, false}, {"v1_more.gar", {{"data/b.map", "bravo"}}}}});
  struct Outcome {
    std::vector<JobState> states;  // as each step left it, repeats dropped
    std::vector<std::string> log, framework, requests;
    std::string added;
    int stepsWhileHeld = 0;
    bool timedOut = false;
  };
  const auto run = [&](unsigned threads, bool hold) {
    Outcome out;
    std::filesystem::remove(game.Path("data/b.map"));
    const size_t logStart = game.Exists("updater.log") ? game.Read("updater.log").size() : 0;
    const size_t requestStart = server.Requests().size();
    testing::CapturedLog framework;
    testing::ReadGate gate(!hold);
    auto job = MakeJob();
    job->SetInstalledDigestReading(threads, [&](const std::string& path) {
      // A step that waited for this read would hang without the gate's time limit.
      if (path.ends_with("held.bin")) gate.Pass();
      return FileSha256(path);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool stop = job->Step();
      const JobState s = job->State();
      if (out.states.empty() || out.states.back() != s) out.states.push_back(s);
      if (!gate.IsOpen() && gate.Reads() > 0 && s == JobState::Parsing && ++out.stepsWhileHeld == 5)
        gate.Open();
      if (stop || s == JobState::Offline || s == JobState::AllInstalled || s == JobState::Failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job.reset();
    out.timedOut = gate.TimedOut();
    out.log = LinesFrom(game.Read("updater.log"), logStart);
    out.framework = LinesFrom(framework.Text(), 0, "");
    const std::vector<testing::ReceivedRequest> requests = server.Requests();
    for (size_t i = requestStart; i < requests.size(); ++i) out.requests.push_back(requests[i].path);
    out.added = game.Exists("data/b.map") ? InstalledContent(game, "data/b.map") : "<none>";
    return out;
  };
  const Outcome alone = run(1, false);
  const Outcome held = run(4, true);
  EXPECT_EQ(5, held.stepsWhileHeld);
  EXPECT_FALSE(held.timedOut);
  EXPECT_EQ(alone.states, held.states);
  EXPECT_EQ(JobState::AllInstalled, held.states.back());
  EXPECT_EQ(alone.log, held.log);
  EXPECT_EQ(alone.framework, held.framework);
  EXPECT_EQ(alone.requests, held.requests);
  EXPECT_EQ("bravo", alone.added);
  EXPECT_EQ("bravo", held.added);
  EXPECT_EQ(1, std::count(held.requests.begin(), held.requests.end(), "/p/v1_more.gar"));
}

// A step waits a little longer for an answer whose end, at the pace of its wait, is due within
// that time, so that the end is not left for the next tick; an answer far from its end gets no
// more than the budget.
TEST(PollWhileReceivingTest, WaitsLongerOnlyForAnAnswerDueSoon) {
  const std::string body = Noise(200000, 3);
  struct Case {
    const char* what;
    size_t first;  // bytes sent before the pause
    bool finished;
  };
  for (const Case& c : {Case{"nearly all arrived", 199000, true}, Case{"a tenth arrived", 20000, false}}) {
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 200000", body.substr(0, c.first))
                       .Pause(1300)
                       .Send(body.substr(c.first)));
    HTTPRequest request("127.0.0.1", server.Port(), "/body", "", "", 0);
    // The rest comes 300 ms after the budget and 500 ms before the longer wait ends: margins a
    // loaded machine (the sanitizer builds run in parallel) does not eat.
    EXPECT_EQ(c.finished, PollWhileReceiving(request, 1000)) << c.what;
    ASSERT_TRUE(request.WaitFinished(10000)) << c.what;
    EXPECT_TRUE(request.Response() == ByteBuffer(body.begin(), body.end())) << c.what;
  }
}

// On a long link one connection at a time leaves the line idle for each packet's round trips:
// the packets behind the head download at the same time as it, a bounded number at once; the
// server is still asked for them in queue order, and they go into place in queue order (the
// last packet's version of a shared file stays).
TEST_F(UpdateJobTest, SeveralPacketsDownloadAtOnce) {
  settings.requireManifest = false;
  std::vector<TestPacket> packets;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    packets.push_back(
        {"p" + n + ".gar", {{"data/shared.txt", "from " + n}, {"data/own" + n + ".txt", n}}, false});
  }
  const TestVersion v{1, "", packets};
  server.Serve(kVersionPath, Reply::WithLength(Signed(VersionText(v))));
  server.Serve(ManifestPathFor(kVersionPath), Reply::NotFound());
  std::map<std::string, std::string> archives;
  for (const TestPacket& p : packets) archives["/p/" + p.name] = ArchiveBytes(p.files, p.name);
  // Every answer begins at once and ends after a pause; a download started while another is
  // in its pause runs beside it.
  constexpr auto kPause = std::chrono::milliseconds(600);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> began;
  server.SetHandler([&](const testing::ReceivedRequest& r) {
    const auto archive = archives.find(r.path);
    if (archive == archives.end()) return Reply::NotFound();
    {
      std::lock_guard<std::mutex> lock(mutex);
      began.push_back(std::chrono::steady_clock::now());
    }
    const std::string whole = Reply::WithLength(archive->second).Steps().front().bytes;
    const size_t firstByte = whole.find("\r\n\r\n") + 5;
    Reply reply;
    reply.Send(whole.substr(0, firstByte))
        .Pause(static_cast<int>(kPause.count()))
        .Send(whole.substr(firstByte));
    return reply;
  });
  auto job = MakeJob();
  // A held answer is not a stalled one here: a retry would open a connection of its own.
  job->SetStallTimeoutMs(20000);
  ASSERT_EQ(JobState::AllInstalled, RunToEnd(*job));
  // Each answer lasts at least the pause, so the answers begun within one pause of a request's
  // start were all open with it.
  int most = 0;
  for (const auto& at : began) {
    const auto open = std::count_if(began.begin(), began.end(),
                                    [&](const auto& other) { return other <= at && at < other + kPause; });
    most = std::max(most, static_cast<int>(open));
  }
  EXPECT_EQ(5, most);
  std::vector<std::string> asked;
  for (const std::string& path : RequestedPaths()) asked.push_back(path);
  std::vector<std::string> inOrder = {kVersionPath};
  for (const TestPacket& p : packets) inOrder.push_back("/p/" + p.name);
  EXPECT_EQ(inOrder, asked);
  EXPECT_EQ("from 9", InstalledContent(game, "data/shared.txt"));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(std::to_string(i), InstalledContent(game, "data/own" + std::to_string(i) + ".txt"));
}

// A server that refuses a connection beside another one fails the downloads ahead; each starts
// again in its turn as a first attempt, so the refusals spend none of the process's retries.
TEST_F(UpdateJobTest, DownloadsAheadThatFailSpendNoRetries) {
  settings.requireManifest = false;
  std::vector<TestPacket> packets;
  for (int i = 0; i < 8; ++i)
    packets.push_back({"p" + std::to_string(i) + ".gar", {{"f" + std::to_string(i), "x"}}, false});
  const TestVersion v{1, "", packets};
  server.Serve(kVersionPath, Reply::WithLength(Signed(VersionText(v))));
  server.Serve(ManifestPathFor(kVersionPath), Reply::NotFound());
  std::map<std::string, std::string> archives;
  for (const TestPacket& p : packets) archives["/p/" + p.name] = ArchiveBytes(p.files, p.name);
  // Only the packet next in line is answered; any other is closed unanswered.
  std::mutex mutex;
  int next = 0;
  server.SetHandler([&](const testing::ReceivedRequest& r) {
    std::lock_guard<std::mutex> lock(mutex);
    if (r.path != "/p/p" + std::to_string(next) + ".gar") return Reply::CloseAtOnce();
    ++next;
    return Reply::WithLength(archives.at(r.path));
  });
  auto job = MakeJob();
  ASSERT_EQ(JobState::AllInstalled, RunToEnd(*job));
  EXPECT_EQ(0, ProcessRetryBudget().count);
  for (int i = 0; i < 8; ++i) EXPECT_EQ("x", InstalledContent(game, "f" + std::to_string(i)));
}

}  // namespace
}  // namespace korvalume
