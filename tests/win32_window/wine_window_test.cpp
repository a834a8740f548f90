// The Windows window under Wine on a private X server, looked at and pressed from the Linux side.
// Needs KORVALUME_WINE (the Wine loader, with WINEPREFIX set) and KORVALUME_WINDOWS_BIN (the
// folder with window_probe.exe); scripts/test-windows.sh sets both.
// GoogleTest first: the X headers define macros (None, Bool) that its templates use as names.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/xvfb.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::Xvfb;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

std::string Quote(const std::string& text) { return "'" + text + "'"; }

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* wine = std::getenv("KORVALUME_WINE");
    const char* bin = std::getenv("KORVALUME_WINDOWS_BIN");
    if (wine == nullptr || bin == nullptr)
      GTEST_SKIP() << "KORVALUME_WINE and KORVALUME_WINDOWS_BIN are not set";
    wine_ = wine;
    probe_ = std::string(bin) + "/window_probe.exe";
    ASSERT_TRUE(xvfb_.Running()) << xvfb_.Problem();
    folder_ = fs::temp_directory_path() / ("wine-window-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::vector<uint8_t> picture = testing::ScrambledHeaderPicture();
    std::ofstream(folder_ / "updater.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  }
  void TearDown() override {
    if (runner_.joinable()) runner_.join();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Starts the probe in the background and waits until it has noted where its window is.
  void Start(const std::string& mode) {
    const std::string command = "cd " + Quote(folder_.string()) + " && DISPLAY=" + xvfb_.Name() +
                                " timeout 60 " + Quote(wine_) + " " + Quote(probe_) + " " + mode +
                                " >out.txt 2>err.txt";
    runner_ = std::thread([this, command] { exitCode_ = std::system(command.c_str()); });
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(folder_ / "layout.txt"); }, 40000))
        << Read(folder_ / "err.txt");
    std::istringstream in(Read(folder_ / "layout.txt"));
    in >> originX_ >> originY_ >> hasPicture_ >> picture_.x >> picture_.y >> picture_.w >> picture_.h >>
        status_.x >> status_.y >> status_.w >> status_.h >> bar_.x >> bar_.y >> bar_.w >> bar_.h >>
        button_.x >> button_.y >> button_.w >> button_.h >> fill_.r >> fill_.g >> fill_.b;
    ASSERT_TRUE(in) << Read(folder_ / "layout.txt");
  }
  int Wait() {
    runner_.join();
    return exitCode_;
  }
  std::string Output() const { return Read(folder_ / "out.txt"); }
  Capture Shot(const Rect& r) const {
    return testing::CaptureScreen(xvfb_.Connection(), originX_ + r.x, originY_ + r.y, r.w, r.h);
  }
  // The probe's window as the X server sees it, or none.
  std::optional<testing::TopWindow> Window(size_t index = 0) const {
    std::vector<testing::TopWindow> found;
    for (const testing::TopWindow& w : testing::TopWindows(xvfb_.Connection())) {
      if (w.title == "Korvalume Smart Updater") found.push_back(w);
    }
    if (index < found.size()) return found[index];
    return std::nullopt;
  }

  Xvfb xvfb_;
  std::string wine_;
  std::string probe_;
  fs::path folder_;
  std::thread runner_;
  int exitCode_ = -1;
  int originX_ = 0, originY_ = 0, hasPicture_ = 0;
  Rect picture_, status_, bar_, button_;
  Capture::Colour fill_;  // the system's colour of grey text
};

TEST_F(WineWindow, ShowsPictureTextsAndHalfFilledBarAndTheButtonEndsTheLoop) {
  Start("");
  ASSERT_EQ(1, hasPicture_);
  // Painting follows the window's mapping, each control on its own: wait until the bar's fill
  // and the picture are both there.
  const Rect fill{bar_.x + 3, bar_.y + 3, bar_.w / 2 - 6, bar_.h - 6};
  const int px = originX_ + picture_.x;
  const int py = originY_ + picture_.y;
  ASSERT_TRUE(testing::WaitFor([&] {
    const Capture c = Shot(fill);
    return c.Count(c.x, c.y, c.width, c.height, fill_) == c.width * c.height &&
           Shot(picture_).At(px + 10, py + 10) == testing::kBlue;
  }));
  const Capture whole = testing::CaptureScreen(xvfb_.Connection(), originX_, originY_, 320, 240);
  testing::SavePng(whole, (folder_ / "shot.png").string());
  EXPECT_EQ(testing::kBlue, whole.At(px + 10, py + 10));
  EXPECT_EQ(testing::kBlue, whole.At(px + picture_.w / 2 - 5, py + picture_.h - 5));
  EXPECT_EQ(testing::kYellow, whole.At(px + picture_.w / 2 + 5, py + 10));
  EXPECT_EQ(testing::kYellow, whole.At(px + picture_.w - 2, py + picture_.h - 2));
  // The unfilled half of the bar holds no fill colour.
  const int bx = originX_ + bar_.x;
  const int by = originY_ + bar_.y;
  EXPECT_EQ(0, whole.Count(bx + bar_.w / 2 + 4, by + 3, bar_.w / 2 - 8, bar_.h - 6, fill_));
  // The status text is drawn: its area holds more than the background colour.
  const Capture::Colour background = whole.At(originX_ + 2, originY_ + status_.y + 2);
  EXPECT_GT(whole.CountOther(originX_ + status_.x, originY_ + status_.y, status_.w, status_.h, background),
            20);
  EXPECT_NE(fill_, background);

  testing::ClickAt(xvfb_.Connection(), originX_ + button_.x + button_.w / 2,
                   originY_ + button_.y + button_.h / 2);
  EXPECT_EQ(0, Wait());
  EXPECT_EQ("button pressed\nloop ended with 0\n", Output());
}

TEST_F(WineWindow, EscapeKeepsTheWindowAndTheCloseBoxEndsTheLoopWithoutThePress) {
  Start("");
  std::optional<testing::TopWindow> window;
  ASSERT_TRUE(testing::WaitFor([&] { return (window = Window()).has_value(); }));
  testing::PressKey(xvfb_.Connection(), originX_ + status_.x + 5, originY_ + status_.y + 5, XK_Escape);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(Window().has_value());
  EXPECT_EQ("", Output());

  testing::SendClose(xvfb_.Connection(), window->id);
  EXPECT_EQ(0, Wait());
  EXPECT_EQ("loop ended with 0\n", Output());
}

TEST_F(WineWindow, ErrorBoxIsModalAndTheLoopGoesOnAfterIt) {
  Start("message");
  std::optional<testing::TopWindow> box;
  ASSERT_TRUE(testing::WaitFor([&] { return (box = Window(1)).has_value(); }, 20000));
  // The timer keeps running beneath the box.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  testing::PressKey(xvfb_.Connection(), box->x + box->width / 2, box->y + box->height / 2, XK_Return);
  ASSERT_TRUE(testing::WaitFor([&] { return Output().find("message closed") != std::string::npos; }));
  int nested = 0;
  ASSERT_EQ(1, std::sscanf(Output().c_str(), "message closed, ticks during it: %d", &nested)) << Output();
  EXPECT_GT(nested, 0);

  testing::ClickAt(xvfb_.Connection(), originX_ + button_.x + button_.w / 2,
                   originY_ + button_.y + button_.h / 2);
  EXPECT_EQ(0, Wait());
  EXPECT_NE(std::string::npos, Output().find("button pressed\nloop ended with 0\n")) << Output();
}

}  // namespace
}  // namespace korvalume
