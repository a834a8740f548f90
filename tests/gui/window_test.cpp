// The window on a private X server: what it shows, how it ends, its message boxes.
// GoogleTest first: the X headers define macros (None, Bool) that its templates use as names.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/win_application.h"
#include "gui/xvfb.h"
#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

using testing::Capture;
using testing::CurrentFolder;
using testing::TempDir;
using testing::TopWindow;
using testing::Xvfb;
using Colour = Capture::Colour;

using testing::kBlue;
using testing::kGrey;
using testing::kYellow;

// Plays the updater's part: counts ticks, runs a scripted step on some of them, and ends the
// loop on the button as the updater does.
class ScriptedOwner : public ApplicationOwner {
 public:
  explicit ScriptedOwner(WinApplication& app) : app_(app) { app.SetOwner(this); }
  void Tick() override {
    const int n = ++ticks;
    if (depth_ > 0) {
      ++nestedTicks;
      return;
    }
    ++depth_;
    if (onTick) onTick(n);
    --depth_;
  }
  void ButtonPressed() override {
    pressed = true;
    app_.StopTimer();
    app_.Quit();
  }

  std::atomic<int> ticks{0};
  std::atomic<int> nestedTicks{0};
  std::atomic<bool> pressed{false};
  std::function<void(int)> onTick;  // runs on the window's thread

 private:
  WinApplication& app_;
  int depth_ = 0;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XvfbInstalled())
      GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    // The test looks at the screen from a second thread with a connection of its own.
    XInitThreads();
    // The toolkit keeps its display for the whole process, so the tests of one process share
    // one server (each test runs in a process of its own under ctest).
    static std::unique_ptr<Xvfb> shared = std::make_unique<Xvfb>();
    server = shared.get();
    ASSERT_TRUE(server->Running()) << server->Problem();
    setenv("DISPLAY", server->Name().c_str(), 1);
    folder.emplace(dir.Root());
    Application::SetWindowEnabled(true);
  }
  void TearDown() override {
    if (user.joinable()) user.join();
  }

  Display* X() const { return server->Connection(); }

  // The mapped windows with the updater's title, oldest first.
  std::vector<TopWindow> Windows() const {
    std::vector<TopWindow> found;
    for (const TopWindow& w : testing::TopWindows(X())) {
      if (w.title == kWindowTitle) found.push_back(w);
    }
    return found;
  }
  std::optional<TopWindow> AwaitWindows(size_t count) const {
    std::optional<TopWindow> newest;
    testing::WaitFor([&] {
      const auto windows = Windows();
      if (windows.size() != count) return false;
      newest = windows.back();
      return true;
    });
    return newest;
  }

  TempDir dir;
  std::optional<CurrentFolder> folder;
  Xvfb* server = nullptr;
  std::thread user;  // what the player does while the window's loop runs
};

TEST_F(WindowTest, ShowsPictureTextsAndBarAndEndsOnlyThroughTheButton) {
  dir.Write("updater.bmp", testing::ScrambledHeaderPicture());
  WinApplication app;
  ScriptedOwner owner(app);
  ASSERT_TRUE(app.Initialize(1, "", nullptr, "en"));
  ASSERT_TRUE(app.HasPicture());
  EXPECT_TRUE(dir.Exists("tmp.bmp"));
  app.SetStatusText(u"Please wait, the update is progressing...\nPackets 1, 292 KB");
  app.SetRateText(u"Remaining 0:13\n244 KB/s");
  app.SetButtonText(u"Skip");
  app.SetProgress(0.4f);
  const WindowLayout layout = app.Layout();

  std::atomic<bool> escapeKeptIt{false};
  user = std::thread([&] {
    const std::optional<TopWindow> window = AwaitWindows(1);
    if (!window) return;
    const int wx = window->x;
    const int wy = window->y;
    const LayoutRect& bar = layout.bar;
    const int middle = wy + bar.y + bar.h / 2;
    Capture shot;
    // The picture is the last child drawn: with it and the bar on the screen, the frame is whole.
    testing::WaitFor([&] {
      shot = testing::CaptureScreen(X(), wx, wy, window->width, window->height);
      return shot.At(wx + bar.x + 5, middle) == kGrey && shot.At(wx + 11, wy + 11) == kBlue;
    });
    EXPECT_EQ(320, window->width);
    EXPECT_EQ(230, window->height);
    const Colour background = shot.At(wx + 3, wy + window->height - 3);
    // The picture fills its place, left half blue and right half yellow, and nothing beside it.
    EXPECT_EQ(kBlue, shot.At(wx + 11, wy + 11));
    EXPECT_EQ(kYellow, shot.At(wx + 309, wy + 69));
    EXPECT_EQ(background, shot.At(wx + 5, wy + 40));
    EXPECT_EQ(background, shot.At(wx + 160, wy + 75));
    // Inside the sunken edge the bar is grey up to 40 % of its width, then background.
    const int inner = wx + bar.x + Fl::box_dx(FL_DOWN_BOX);
    const int edge = inner + static_cast<int>(static_cast<float>(bar.w - Fl::box_dw(FL_DOWN_BOX)) * 0.4f);
    EXPECT_EQ(kGrey, shot.At(inner, middle));
    EXPECT_EQ(kGrey, shot.At(edge - 1, middle));
    EXPECT_EQ(background, shot.At(edge, middle));
    EXPECT_EQ(background, shot.At(wx + bar.x + bar.w - 5, middle));
    EXPECT_NE(background, shot.At(wx + bar.x, wy + bar.y)) << "the sunken edge";
    // Text in the status and rate areas and on the button: many pixels that are not background.
    for (const LayoutRect* r : {&layout.status, &layout.rate}) {
      EXPECT_GT(shot.CountOther(wx + r->x, wy + r->y, r->w, r->h, background), 100) << r->y;
    }
    // Escape over the window leaves it open and ticking.
    const int ticks = owner.ticks;
    testing::PressKey(X(), wx + 160, wy + 100, XK_Escape);
    testing::WaitFor([&] { return owner.ticks > ticks + 5; });
    escapeKeptIt = Windows().size() == 1;
    const LayoutRect& b = layout.button;
    testing::ClickAt(X(), wx + b.x + b.w / 2, wy + b.y + b.h / 2);
  });
  EXPECT_EQ(0, app.Run());
  user.join();
  EXPECT_TRUE(escapeKeptIt);
  EXPECT_TRUE(owner.pressed);
  EXPECT_FALSE(app.WindowOpen());
  EXPECT_NE(std::string::npos, dir.Read("updater.log").find("|Main message loop\r\n"));
  EXPECT_NE(std::string::npos, dir.Read("updater.log").find("|Exit Programm\r\n"));
}

TEST_F(WindowTest, CloseBoxEndsTheLoopWithoutTheButtonAndStopsTheTicks) {
  dir.Write("updater.bmp", std::string("BM but broken"));
  WinApplication app;
  ScriptedOwner owner(app);
  ASSERT_TRUE(app.Initialize(1, "", nullptr, "en"));
  EXPECT_FALSE(app.HasPicture());
  user = std::thread([&] {
    const std::optional<TopWindow> window = AwaitWindows(1);
    if (!window) return;
    EXPECT_EQ(160, window->height);
    testing::WaitFor([&] { return owner.ticks >= 2; });
    testing::SendClose(X(), window->id);
  });
  EXPECT_EQ(0, app.Run());
  user.join();
  EXPECT_FALSE(owner.pressed);
  const int ticks = owner.ticks;
  Fl::wait(0.3);
  Fl::wait(0.3);
  EXPECT_EQ(ticks, owner.ticks);
  EXPECT_TRUE(Windows().empty());
}

TEST_F(WindowTest, MessageBoxesWaitForTheUserWhileTheTimerRuns) {
  WinApplication app;
  ScriptedOwner owner(app);
  ASSERT_TRUE(app.Initialize(1, "", nullptr, "en"));
  std::vector<std::string> returned;  // window thread only; read after Run
  owner.onTick = [&](int n) {
    if (n != 2) return;
    app.ShowMessage(FrameworkString("Error\nThe update server sent nothing usable."), true);
    returned.push_back("error box");
    app.ShowMessage(FrameworkString("A report without the error sign."), false);
    returned.push_back("plain box");
    app.Quit();
  };
  int redInErrorBox = -1;
  int redInPlainBox = -1;
  user = std::thread([&] {
    auto box = AwaitWindows(2);
    if (!box) return;
    auto redPixels = [&](const TopWindow& w) {
      const Capture shot = testing::CaptureScreen(X(), w.x, w.y, w.width, w.height);
      int red = 0;
      for (size_t i = 0; i + 2 < shot.rgb.size(); i += 3)
        red += shot.rgb[i] > 180 && shot.rgb[i + 1] < 60 ? 1 : 0;
      return red;
    };
    testing::WaitFor([&] { return (redInErrorBox = redPixels(*box)) > 100; }, 3000);
    // Ticks keep coming while the box waits; the owner has to ignore them.
    const int nested = owner.nestedTicks;
    testing::WaitFor([&] { return owner.nestedTicks > nested + 3; });
    testing::PressKey(X(), box->x + box->width / 2, box->y + box->height / 2, XK_Return);
    // The second box follows the first, without the sign; it goes through its close box.
    testing::WaitFor([&] {
      const auto windows = Windows();
      return windows.size() == 2 && windows.back().id != box->id;
    });
    box = Windows().back();
    // Counted once the box is painted: its text and button are dark on the background.
    testing::WaitFor([&] {
      const Capture shot = testing::CaptureScreen(X(), box->x, box->y, box->width, box->height);
      return shot.CountOther(box->x, box->y, box->width, box->height, shot.At(box->x + 2, box->y + 2)) > 100;
    });
    redInPlainBox = redPixels(*box);
    testing::SendClose(X(), box->id);
  });
  EXPECT_EQ(0, app.Run());
  user.join();
  EXPECT_GT(redInErrorBox, 100);
  EXPECT_EQ(0, redInPlainBox);
  EXPECT_GT(owner.nestedTicks, 3);
  EXPECT_EQ((std::vector<std::string>{"error box", "plain box"}), returned);
}

TEST(WindowReports, GoToTheUpdaterLogUntilTheWindowIsEnabled) {
  TempDir dir;
  CurrentFolder inside(dir.Root());
  WinApplication app;
  // One-shot modes run before the mark is set: their reports must not wait for a click.
  Application::SetWindowEnabled(false);
  errno = ENOENT;
  app.LastErrorMessage(u"cannot write here");
  EXPECT_NE(std::string::npos, dir.Read("updater.log").find("|LastErrorMessage()\r\n"));
  EXPECT_NE(std::string::npos,
            dir.Read("updater.log").find("|No such file or directory\ncannot write here\r\n"))
      << dir.Read("updater.log");
  errno = ENOENT;
  std::u16string text = u"cannot open";
  app.AppendLastError(text);
  EXPECT_EQ(u"cannot open\nNo such file or directory", text);
  const std::u16string longText(1500, u'x');
  EXPECT_EQ(1024, app.Print(u"%s", longText));
  EXPECT_NE(std::string::npos, dir.Read("updater.log").find("|" + std::string(1024, 'x') + "\r\n"));
}

}  // namespace
}  // namespace korvalume
