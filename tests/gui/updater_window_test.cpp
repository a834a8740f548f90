// The updater program with its window on a private X server, driven as a player would.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "e2e/run_updater.h"
#include "framework/settings.h"
#include "gui/win_application.h"
#include "gui/xvfb.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::FixtureServer;
using testing::Reply;
using testing::ShellQuote;
using testing::TempDir;
using testing::TopWindow;
using testing::Xvfb;

const std::string kBin = KORVALUME_BIN_DIR;
const std::string kVersionDir = "/g/" + PlatformFolder() + "/live/e/";

int Shell(const fs::path& folder, const std::string& command) {
  const int status = std::system(("cd " + ShellQuote(folder.string()) + " && " + command).c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

// A game folder with the updater, its header picture and a game that notes its start; the
// updater runs in the background while the test looks at the screen.
class UpdaterWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XvfbInstalled())
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(server.Listening());
    game = work.Root() / "game";
    fs::create_directories(game);
    fs::copy_file(kBin + "/updater", game / "updater");
    work.Write("game/updater.bmp", testing::ScrambledHeaderPicture());
    work.Write("start-game", "#!/bin/sh\necho started >game-started\n");
    ASSERT_EQ(0, Shell(work.Root(), "chmod +x start-game"));
    work.Write("plain.cfg", "-language en\n-edition e\n-game g\n-execute " + work.Path("start-game") + "\n");
    ASSERT_EQ(0, Publish("scramble config.bin plain.cfg game/config.bin"));
  }
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }

  int Publish(const std::string& arguments) {
    return Shell(work.Root(), ShellQuote(kBin + "/updater-publish") + " " + arguments + " >/dev/null");
  }

  // Release 1 adds a file of random bytes that no compression shrinks; its packet trickles
  // out in pieces of 4 KB every 100 ms, so the download takes several seconds.
  void ServeSlowRelease() {
    ASSERT_EQ(0, Publish("keygen key"));
    publicKey = work.Read("key.pub");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
    std::mt19937 random(7);
    std::string noise(200 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    work.Write("r1/VERSION", "1");
    work.Write("r1/data/noise.bin", noise);
    const std::string address = server.Address();
    ASSERT_EQ(0, Publish("first-version game/updater " + address + "/bin/updater v0"));
    fs::create_directories(work.Root() / "srv/p");
    ASSERT_EQ(
        0, Shell(work.Root(), ShellQuote(kBin + "/updater") +
                                  " -release 1 -language en -edition e -game g -old_version v0 -old_hashes h0"
                                  " -new_version v1 -new_hashes h1 -source r1 -target srv/p -tag demo -url " +
                                  address + "/p -platform pc >/dev/null"));
    ASSERT_EQ(0, Publish("sign key v0 v0.txt.bin"));
    ASSERT_EQ(0, Publish("sign key v1 v1.txt.bin"));
    ASSERT_EQ(0, Publish("sign key v1.manifest v1.manifest.bin"));
    server.Serve(kVersionDir + "v0.txt.bin", Reply::WithLength(work.Read("v0.txt.bin")));
    server.Serve(kVersionDir + "_main.txt.bin", Reply::WithLength(work.Read("v1.txt.bin")));
    server.Serve(kVersionDir + "_main.manifest.bin", Reply::WithLength(work.Read("v1.manifest.bin")));
    for (const auto& entry : fs::directory_iterator(work.Root() / "srv/p")) {
      const std::string body = work.Read("srv/p/" + entry.path().filename().string());
      const std::string head =
          "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      server.Serve("/p/" + entry.path().filename().string(),
                   Reply().Send(head).SendInPieces(body, 4096, 100));
    }
  }

  // Starts the updater in the background with the display and what `environment` adds.
  void Start(const std::string& environment) {
    const std::string command =
        "KORVALUME_SCENE_SERVICE=127.0.0.1:9 KORVALUME_BUGREPORT=127.0.0.1:9 "
        "KORVALUME_UPDATE_SERVER=" +
        server.Address() + " KORVALUME_PUBLIC_KEY=" + ShellQuote(publicKey) +
        " XDG_RUNTIME_DIR=" + ShellQuote(work.Path()) + " " + environment +
        " timeout 60 ./updater >../out.txt 2>../err.txt";
    runner = std::thread([this, command] { exitCode = Shell(game, command); });
  }
  int Wait() {
    runner.join();
    return exitCode;
  }
  std::string Log() const { return work.Read("game/updater.log"); }

  // The mapped windows with the updater's title, oldest first.
  std::vector<TopWindow> Windows() const {
    std::vector<TopWindow> found;
    for (const TopWindow& w : testing::TopWindows(xvfb.Connection())) {
      if (w.title == kWindowTitle) found.push_back(w);
    }
    return found;
  }
  std::optional<TopWindow> AwaitWindows(size_t count, int timeoutMs = 20000) const {
    std::optional<TopWindow> newest;
    testing::WaitFor(
        [&] {
          const auto windows = Windows();
          if (windows.size() != count) return false;
          newest = windows.back();
          return true;
        },
        timeoutMs);
    return newest;
  }

  Xvfb xvfb;
  FixtureServer server;
  TempDir work;
  fs::path game;
  std::string publicKey;
  std::thread runner;
  int exitCode = -1;
};

// Set KORVALUME_SCREENSHOT to a file name to keep the window's picture as PNG.
TEST_F(UpdaterWindow, ShowsTheSlowUpdateAndItsButtonStartsTheGame) {
  ASSERT_TRUE(xvfb.Running()) << xvfb.Problem();
  ServeSlowRelease();
  Start("DISPLAY=" + xvfb.Name() + " KORVALUME_UI=window");
  const std::optional<TopWindow> window = AwaitWindows(1);
  ASSERT_TRUE(window) << Log();
  ASSERT_EQ(230, window->height);
  const int wx = window->x;
  const int wy = window->y;
  // Layout of a window with a picture: status 10,80 300×50; bar 10,130 300×30; rate 10,190.
  const int barMiddle = wy + 145;
  Capture shot;
  Capture::Colour background;
  const bool partlyFilled = testing::WaitFor([&] {
    shot = testing::CaptureScreen(xvfb.Connection(), wx, wy, window->width, window->height);
    background = shot.At(wx + 3, wy + window->height - 3);
    // The rate text appears once the download is past its first second.
    // A quarter of the bar filled: the picture in the README shows some progress.
    return shot.At(wx + 12 + 74, barMiddle) == testing::kGrey && shot.At(wx + 305, barMiddle) == background &&
           shot.CountOther(wx + 10, wy + 190, 145, 30, background) > 100 &&
           shot.At(wx + 20, wy + 20) == testing::kBlue;
  });
  ASSERT_TRUE(partlyFilled) << Log();
  EXPECT_EQ(testing::kBlue, shot.At(wx + 20, wy + 20));
  EXPECT_EQ(testing::kYellow, shot.At(wx + 300, wy + 60));
  EXPECT_GT(shot.CountOther(wx + 10, wy + 80, 300, 50, background), 200) << "two lines of status text";
  EXPECT_NE(std::string::npos, Log().find("|state 6\r\n"));
  if (const char* keep = std::getenv("KORVALUME_SCREENSHOT")) {
    EXPECT_TRUE(testing::SavePng(shot, keep)) << keep;
  }

  testing::ClickAt(xvfb.Connection(), wx + 165 + 72, wy + 205);
  EXPECT_EQ(0, Wait()) << work.Read("err.txt");
  // The update was abandoned where it stood: the game started, its new file never arrived.
  EXPECT_EQ("started\n", work.Read("game/game-started"));
  EXPECT_FALSE(work.Exists("game/data/noise.bin"));
  EXPECT_EQ(std::string::npos, work.Read("out.txt").find("set versionhash")) << work.Read("out.txt");
  EXPECT_EQ(std::string::npos, Log().find("|Status: GAME_UPDATE_DONE\r\n"));
}

TEST_F(UpdaterWindow, FailedUpdateWaitsForItsMessageBoxThenStartsTheGame) {
  ASSERT_TRUE(xvfb.Running()) << xvfb.Problem();
  server.Serve(kVersionDir + "_main.txt.bin", Reply::WithLength("no signed version file"));
  // No KORVALUME_UI: the window is taken because the display opens.
  Start("DISPLAY=" + xvfb.Name());
  const std::optional<TopWindow> box = AwaitWindows(2);
  ASSERT_TRUE(box) << Log();
  // While the box waits the timer keeps ticking, and not one tick steps the flow on.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const std::string during = Log();
  EXPECT_NE(std::string::npos, during.find("|Status: GAME_UPDATE\r\n"));
  EXPECT_EQ(std::string::npos, during.find("|Status: GAME_UPDATE_DONE\r\n")) << during;
  EXPECT_FALSE(work.Exists("game/game-started"));
  const Capture shot = testing::CaptureScreen(xvfb.Connection(), box->x, box->y, box->width, box->height);
  int red = 0;
  for (size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
    red += shot.rgb[i] > 180 && shot.rgb[i + 1] < 60 ? 1 : 0;
  EXPECT_GT(red, 100) << "the error sign";

  testing::PressKey(xvfb.Connection(), box->x + box->width / 2, box->y + box->height / 2, XK_Return);
  EXPECT_EQ(0, Wait()) << work.Read("err.txt");
  EXPECT_EQ("started\n", work.Read("game/game-started"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("|Status: GAME_UPDATE_DONE\r\n"));
  EXPECT_NE(std::string::npos, log.find("|Status: QUIT\r\n"));
  EXPECT_LT(log.find("|Error\n"), log.find("|Status: GAME_UPDATE_DONE\r\n"));
}

TEST_F(UpdaterWindow, WithoutDisplayTheConsoleRunsUnlessTheWindowIsForced) {
  server.Serve(kVersionDir + "_main.txt.bin", Reply::WithLength("no signed version file"));
  Start("DISPLAY=:1999 KORVALUME_UI=window");
  EXPECT_EQ(4, Wait());
  EXPECT_NE(std::string::npos, work.Read("err.txt").find("cannot open the display \":1999\""))
      << work.Read("err.txt");
  EXPECT_NE(std::string::npos, Log().find("|InitInstance failed\r\n"));
  EXPECT_NE(std::string::npos, Log().find("|return error RETURN_INIT\r\n"));
  EXPECT_FALSE(work.Exists("game/game-started"));

  // Unforced, the same run goes to the console: its message is printed, and the game starts.
  Start("DISPLAY=:1999");
  EXPECT_EQ(0, Wait()) << work.Read("err.txt");
  EXPECT_NE(std::string::npos, work.Read("out.txt").find("Error\n")) << work.Read("out.txt");
  EXPECT_EQ("started\n", work.Read("game/game-started"));
}

}  // namespace
}  // namespace korvalume
