// The content update against a loopback server: manifest, checks, downloads, the move, failures.
#include "updater/scene_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/fixture_server.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"
#include "updater_test_support.h"

namespace korvalume {
namespace {

using testing::FixtureServer;
using testing::Reply;

const std::string kKey = "manifest-key-0123456789-manifest-key-0123456789-manifest-key";

std::string Md5(const std::string& text) {
  return BufferMd5Text(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Scrambled(const std::string& key, std::string bytes) {
  Scramble(key, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

class SceneUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Listening()); }

  std::string Url(const std::string& name) const { return server.Address() + "/f/" + name; }
  std::string Line(const std::string& name, const std::string& content) const {
    return Url(name) + " " + Md5(content);
  }

  // A file of the content folder as an installed one lies there: scrambled by its name.
  void Place(const std::string& relative, const std::string& content) const {
    const std::string name = relative.substr(relative.rfind('/') + 1);
    const std::string key = "quib/" + name;
    Dir().Write(relative, IsScrambledName(key) ? Scrambled(key, content) : content);
  }
  std::string Installed(const std::string& name) const {
    const std::string bytes = Dir().Read("quib/" + name);
    return IsScrambledName("quib/" + name) ? Scrambled("quib/" + name, bytes) : bytes;
  }

  void ServeManifest(const std::string& text) {
    server.Serve(kSceneServicePath, Reply::WithLength(Scrambled(kKey, text)));
  }

  SceneSettings Settings() const {
    SceneSettings settings;
    settings.serviceUrl = server.Address() + kSceneServicePath;
    settings.baseDir = "quib";
    settings.game = "g";
    settings.edition = "e";
    settings.manifestKey = kKey;
    settings.attemptWaitMs = 200;
    // Long enough for a loopback answer to end its fetch within the step that waits for it.
    settings.pollMs = 50;
    return settings;
  }

  // Steps as the flow does; a run that never ends fails the test instead of hanging it. A fetch
  // goes on between steps, so what bounds the run is time, not the count of steps.
  static SceneState RunToEnd(SceneUpdate& scene) {
    const uint32_t begin = platform::TickCount();
    while (platform::TickCount() - begin < 120000) {
      if (scene.Step()) return scene.State();
    }
    ADD_FAILURE() << "the scene update did not end";
    return scene.State();
  }

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& request : server.Requests()) paths.push_back(request.path);
    return paths;
  }

  const testing::TempDir& Dir() const { return folder.Dir(); }

  testing::WorkingFolder folder;
  FixtureServer server;
};

TEST_F(SceneUpdateTest, CurrentFilesAreNotDownloadedAndTheRequestNamesGameEditionAndProfiles) {
  Place("quib/a.txt", "alpha");
  Place("quib/b.exe", "program");
  ServeManifest(Line("a.txt", "alpha") + "\r\n" + Line("b.exe", "program") + "\r\n");
  SceneSettings settings = Settings();
  settings.serviceUrl += "?key=v";
  settings.edition = "e x";
  // Only a player with a nickname and a password is named.
  Dir().Write("ProfileConfig.xml",
              "<profiles active=\"0\"><profile><player nickname=\"Ann\" password=\"p\"/></profile>"
              "<profile><player nickname=\"Nopass\"/></profile>"
              "<profile><player nickname=\"B\xc3\xb6\" password=\"q\"/></profile></profiles>");
  settings.profileFile = "ProfileConfig.xml";
  SceneUpdate scene(settings);
  EXPECT_EQ(SceneState::Done, RunToEnd(scene));
  EXPECT_EQ("", scene.ErrorReport());
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(std::string(kSceneServicePath) + "?key=v", requests[0].target);
  const std::string& bytes = requests[0].bytes;
  EXPECT_EQ("game=g&edition=e%20x&profiles=Ann,B%C3%B6&key=v", bytes.substr(bytes.find("\r\n\r\n") + 4));
  EXPECT_FALSE(Dir().Exists("quib/new"));
}

TEST_F(SceneUpdateTest, WithoutProfilesTheBodyEndsInTheEmptyProfileList) {
  EXPECT_EQ("game=g&edition=e&profiles=", SceneUpdate(Settings()).RequestBody());
}

// Stale and missing files are fetched into "new/", checked and moved over the old ones; lines
// naming a file outside the content folder are neither fetched nor written.
TEST_F(SceneUpdateTest, MismatchedFilesAreDownloadedCheckedAndMoved) {
  Place("quib/a.txt", "alpha");
  Place("quib/b.txt", "old beta");
  Dir().Write("outside.txt", "keep");
  ServeManifest(Line("a.txt", "alpha") + "\r" + Line("b.txt", "new beta") + "\r\n" + Line("c.exe", "gamma") +
                "\r\n" + server.Address() + "/f/..\\..\\outside.txt " + Md5("evil") + "\r\n" +
                server.Address() + "/f/C:outside.txt " + Md5("evil") + "\r\n" + server.Address() +
                "/f/.. x\r\n");
  server.Serve("/f/b.txt", Reply::WithLength("new beta"));
  server.Serve("/f/c.exe", Reply::WithLength("gamma"));
  SceneUpdate scene(Settings());
  std::vector<SceneState> states;
  while (!scene.Step()) states.push_back(scene.State());
  EXPECT_EQ(SceneState::Done, scene.State()) << scene.ErrorReport();
  EXPECT_EQ(2, scene.FetchTotal());
  EXPECT_EQ(2, scene.FetchIndex());
  EXPECT_EQ((std::vector<SceneState>{SceneState::FetchManifest, SceneState::ManifestRead, SceneState::Plan,
                                     SceneState::Download, SceneState::Download, SceneState::Move,
                                     SceneState::Done}),
            states);
  EXPECT_EQ("alpha", Installed("a.txt"));
  EXPECT_EQ("new beta", Installed("b.txt"));
  EXPECT_EQ("gamma", Installed("c.exe"));
  EXPECT_FALSE(Dir().Exists("quib/new/b.txt"));
  EXPECT_FALSE(Dir().Exists("quib/new/c.exe"));
  EXPECT_EQ("keep", Dir().Read("outside.txt"));
  auto paths = Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{kSceneServicePath, "/f/b.txt", "/f/c.exe"}), paths);
  const std::string log = Dir().Read("updater.log");
  EXPECT_NE(std::string::npos, log.find("|download file: " + Url("b.txt") + "\r\n")) << log;
  EXPECT_NE(std::string::npos,
            log.find("no plain file name, skipped: " + server.Address() + "/f/C:outside.txt"))
      << log;
}

TEST_F(SceneUpdateTest, CorrectFileLeftInNewIsMovedWithoutDownload) {
  Place("quib/b.txt", "old beta");
  Place("quib/new/b.txt", "new beta");
  ServeManifest(Line("b.txt", "new beta"));
  SceneUpdate scene(Settings());
  EXPECT_EQ(SceneState::Done, RunToEnd(scene));
  EXPECT_EQ(0, scene.FetchTotal());
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_EQ("new beta", Installed("b.txt"));
  EXPECT_FALSE(Dir().Exists("quib/new/b.txt"));
}

TEST_F(SceneUpdateTest, ReadingTheManifest) {
  SceneFileSet set("quib/", "quib/");
  SceneUpdate::ReadManifest(
      "h/x/one.txt 11\r\nh/x/two.txt 22\rh/x/a.XML 33\r\nh/x/b.xml 44\r\nh/x/one.txt 55\r\n\r\nh/x/nohash.txt"
      "\r/lead.txt 66\rnoslash.txt 77\rh/x/. 88\rh/x/ 99\rh/x/a\\b.txt 10\rh/\x01x/ctl.txt 12\rh/x/last.txt "
      "13",
      set);
  struct Case {
    const char* key;
    const char* url;  // nullptr: no entry under this key
    const char* hash;
  };
  // The first line of a key wins, every ".xml" shares one key, and names that are no plain file
  // name or lines that are not printable leave no entry.
  const Case cases[] = {
      {"one.txt", "h/x/one.txt", "11"},
      {"two.txt", "h/x/two.txt", "22"},
      {"banners.xml", "h/x/a.XML", "33"},
      {"nohash.txt", "h/x/nohash.txt", ""},
      {"last.txt", "h/x/last.txt", "13"},
      {"lead.txt", nullptr, nullptr},
      {"noslash.txt", nullptr, nullptr},
      {".", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"a\\b.txt", nullptr, nullptr},
      {"ctl.txt", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const SceneFileEntry* entry = set.Find(c.key);
    if (c.url == nullptr) {
      EXPECT_EQ(nullptr, entry) << c.key;
      continue;
    }
    ASSERT_NE(nullptr, entry) << c.key;
    EXPECT_EQ(c.url, entry->url) << c.key;
    EXPECT_EQ(c.hash, entry->hash) << c.key;
  }
  EXPECT_EQ(5, set.Count());
}

// A 404 ends a fetch at once; any other failure is tried again, ten times in all.
TEST_F(SceneUpdateTest, NotFoundEndsTheAttemptsOtherFailuresAreRetried) {
  Place("quib/a.txt", "old");
  ServeManifest(Line("a.txt", "alpha") + "\r\n" + Line("b.txt", "beta"));
  server.Serve("/f/a.txt", Reply::NotFound());
  server.Serve("/f/b.txt", Reply::CloseAtOnce());
  SceneUpdate scene(Settings());
  EXPECT_EQ(SceneState::Failed, RunToEnd(scene));
  const auto paths = Paths();
  EXPECT_EQ(1, std::count(paths.begin(), paths.end(), "/f/a.txt"));
  EXPECT_EQ(10, server.Connections() - 2);
  EXPECT_EQ("QUIB ERROR: update failed:\ndownload error: " + Url("a.txt") +
                "\n\rdownload error: " + Url("b.txt") + "\n\rFinal hash check failed.",
            scene.ErrorReport());
  EXPECT_EQ("old", Installed("a.txt"));
}

TEST_F(SceneUpdateTest, ManifestNotFoundIsReportedWithItsAddress) {
  server.Serve(kSceneServicePath, Reply::NotFound());
  SceneUpdate scene(Settings());
  EXPECT_EQ(SceneState::Failed, RunToEnd(scene));
  EXPECT_EQ(1u, server.Requests().size());
  EXPECT_EQ("QUIB ERROR: update failed:\nCould not get QUIB update info.\n\rDownload error: " +
                server.Address() + kSceneServicePath,
            scene.ErrorReport());
}

// Whatever the manifest's answer is, nothing in the content folder changes. The connection has no
// time-out of its own: a server that says nothing, or answers later than the wait allows, fails
// the attempt instead of holding the window.
TEST_F(SceneUpdateTest, UnusableManifestAnswersLeaveTheFolderAlone) {
  struct Case {
    const char* what;
    Reply reply;
    uint32_t waitMs;
    SceneState end;
    int attempts;
  };
  const std::string current = Scrambled(kKey, Line("a.txt", "old"));
  const std::string garbage = Scrambled("another key", Line("a.txt", "new") + "\r\n" + Line("b.txt", "x"));
  const Case cases[] = {
      {"stalls", Reply().Stall(), 100, SceneState::Failed, 10},
      {"answers after 600 ms", Reply().Pause(600).Send("HTTP/1.0 200 OK\r\n\r\n" + current), 100,
       SceneState::Failed, 10},
      {"answers within the wait", Reply().Pause(600).Send("HTTP/1.0 200 OK\r\n\r\n" + current), 5000,
       SceneState::Done, 1},
      {"scrambled with another key", Reply::WithLength(Scrambled(kKey, garbage)), 200, SceneState::Done, 1},
      {"empty", Reply::WithLength(""), 200, SceneState::Failed, 10},
      {"huge", Reply::WithLength(std::string(kMaxManifestBytes + 1, 'a')), 200, SceneState::Failed, 1},
      // Not read to its end: the attempt stops once it holds more than any manifest.
      {"huge and endless",
       Reply::Raw("HTTP/1.0 200 OK", std::string(kMaxManifestBytes + 100000, 'a')).Stall(), 200,
       SceneState::Failed, 1},
  };
  for (const Case& c : cases) {
    FixtureServer local;
    local.Serve(kSceneServicePath, c.reply);
    Place("quib/a.txt", "old");
    SceneSettings settings = Settings();
    settings.serviceUrl = local.Address() + kSceneServicePath;
    settings.attemptWaitMs = c.waitMs;
    SceneUpdate scene(settings);
    EXPECT_EQ(c.end, RunToEnd(scene)) << c.what;
    EXPECT_EQ(c.attempts, local.Connections()) << c.what;
    EXPECT_EQ("old", Installed("a.txt")) << c.what;
    EXPECT_FALSE(Dir().Exists("quib/new")) << c.what;
  }
}

// A silent file must not hold the owner's tick: every Step returns within its poll budget while
// the fetch waits, and the fetch still ends after its own attempts, as a failed download.
TEST_F(SceneUpdateTest, SilentFileLeavesEveryStepPromptAndEndsAfterItsAttempts) {
  ServeManifest(Line("a.txt", "alpha"));
  server.Serve("/f/a.txt", Reply().Stall());
  SceneSettings settings = Settings();
  settings.pollMs = 5;
  SceneUpdate scene(settings);
  int waitingSteps = 0;
  uint32_t longestStepMs = 0;
  const uint32_t begin = platform::TickCount();
  for (;;) {
    const uint32_t stepBegin = platform::TickCount();
    const bool over = scene.Step();
    longestStepMs = std::max(longestStepMs, platform::TickCount() - stepBegin);
    if (over || platform::TickCount() - begin >= 60000) break;
    if (scene.State() == SceneState::Download && scene.Fetching()) ++waitingSteps;
  }
  EXPECT_EQ(SceneState::Failed, scene.State());
  // Ten attempts that each wait 200 ms for a byte: one blocking Step would take two seconds.
  EXPECT_GT(waitingSteps, 20);
  EXPECT_LT(longestStepMs, settings.attemptWaitMs);
  const std::vector<std::string> paths = Paths();
  EXPECT_EQ(kSceneFetchAttempts, std::count(paths.begin(), paths.end(), "/f/a.txt"));
  EXPECT_EQ("QUIB ERROR: update failed:\ndownload error: " + Url("a.txt") + "\n\rFinal hash check failed.",
            scene.ErrorReport());
  EXPECT_FALSE(Dir().Exists("quib/a.txt"));
}

// A file that cannot take its place is reported; the others are still moved.
TEST_F(SceneUpdateTest, FileThatCannotBeMovedFailsTheRunAfterTheOthers) {
  Dir().Write("quib/a.txt/blocker", "");
  ServeManifest(Line("a.txt", "alpha") + "\r\n" + Line("b.txt", "beta"));
  server.Serve("/f/a.txt", Reply::WithLength("alpha"));
  server.Serve("/f/b.txt", Reply::WithLength("beta"));
  SceneUpdate scene(Settings());
  EXPECT_EQ(SceneState::Failed, RunToEnd(scene));
  EXPECT_EQ("QUIB ERROR: update failed:\nCould not move file: quib/new/a.txt to quib/a.txt",
            scene.ErrorReport());
  EXPECT_EQ("beta", Installed("b.txt"));
  EXPECT_TRUE(Dir().Exists("quib/new/a.txt"));
}

}  // namespace
}  // namespace korvalume

namespace korvalume {
namespace {

// The setting names a server, a whole http address or nothing; everything else is refused with
// its reason rather than turned into an address no request can reach.
TEST(SceneServiceSetting, AddressesAndRefusals) {
  const std::string service = kSceneServicePath;
  struct Case {
    const char* setting;
    SceneServiceKind kind;
    std::string url;  // the address of an Address, the start of the reason of a Refused
  } cases[] = {
      {"", SceneServiceKind::Off, ""},
      {"scene.example", SceneServiceKind::Address, "http://scene.example" + service},
      {"scene.example:8080", SceneServiceKind::Address, "http://scene.example:8080" + service},
      {"HTTP://h:81/x/y?q=1&r=2", SceneServiceKind::Address, "http://h:81/x/y?q=1&r=2"},
      {"http://h", SceneServiceKind::Address, "http://h" + service},
      {"http://h:65535?q=1", SceneServiceKind::Address, "http://h:65535" + service + "?q=1"},
      {"https://h/x", SceneServiceKind::Refused, "only http://"},
      {"ftp://h", SceneServiceKind::Refused, "only http://"},
      {"h:abc", SceneServiceKind::Refused, "no host or port"},
      {"h:0", SceneServiceKind::Refused, "no host or port"},
      {"h:65536", SceneServiceKind::Refused, "no host or port"},
      {"h:", SceneServiceKind::Refused, "no host or port"},
      {":80", SceneServiceKind::Refused, "no host or port"},
      {"http://", SceneServiceKind::Refused, "no host or port"},
      {"http:///x", SceneServiceKind::Refused, "no host or port"},
      {"user@h", SceneServiceKind::Refused, "no host or port"},
      {"[::1]:80", SceneServiceKind::Refused, "no host or port"},
      {"h/x", SceneServiceKind::Refused, "a path or query needs"},
      {"h?q=1", SceneServiceKind::Refused, "a path or query needs"},
      {"http://h/x#top", SceneServiceKind::Refused, "a fragment"},
      {"h x", SceneServiceKind::Refused, "a blank or control character"},
      {"h\r", SceneServiceKind::Refused, "a blank or control character"},
  };
  for (const Case& c : cases) {
    const SceneService parsed = ParseSceneService(c.setting);
    EXPECT_EQ(c.kind, parsed.kind) << c.setting;
    if (c.kind == SceneServiceKind::Address) {
      EXPECT_EQ(c.url, parsed.url) << c.setting;
    } else {
      EXPECT_EQ("", parsed.url) << c.setting;
    }
    if (c.kind == SceneServiceKind::Refused) {
      EXPECT_NE(std::string::npos, parsed.refusal.find("' refused (" + c.url))
          << c.setting << ": " << parsed.refusal;
      // The log line it becomes is one line.
      EXPECT_EQ(std::string::npos, parsed.refusal.find_first_of("\r\n")) << c.setting;
    }
  }
}

}  // namespace
}  // namespace korvalume
