// The console shell: its tick loop, the process-wide pointer and what reaches standard output.
#include "ui/application.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/captured_log.h"

namespace korvalume {
namespace {

// Drives the shell with an owner that quits by itself, then checks the captured log, standard
// output and progress values. The owner's Tick is the only way out of the second Run, so its count
// shows how often the loop turned. Each Application lives in a local scope, since Current() is
// expected to be null before and after it.
class CountingOwner : public ApplicationOwner {
 public:
  explicit CountingOwner(Application& app) : app_(app) {}
  void Tick() override {
    if (++ticks == 3) app_.Quit();
  }
  void ButtonPressed() override {}
  int ticks = 0;

 private:
  Application& app_;
};

TEST(Application, RunTicksTheOwnerUntilQuit) {
  EXPECT_EQ(Application::Current(), nullptr);
  {
    korvalume::testing::CapturedLog log;
    Application app;
    EXPECT_EQ(Application::Current(), &app);
    // Without an owner nothing could end the loop; Run must not hang.
    EXPECT_EQ(app.Run(), 0);

    CountingOwner owner(app);
    app.SetOwner(&owner);
    ASSERT_TRUE(app.Initialize(1, "prog", nullptr, FrameworkString("de")));
    EXPECT_FALSE(app.QuitRequested());
    EXPECT_EQ(app.Language().Str(), "de");
    EXPECT_EQ(app.Run(), 0);
    // Quit comes from inside the third tick, so a count of 3 also shows that no further tick
    // followed.
    EXPECT_EQ(owner.ticks, 3);
    EXPECT_TRUE(log.Contains("||Application Initialization\r\n")) << log.Text();
    EXPECT_TRUE(log.Contains("||Application Run\r\n")) << log.Text();

    // Initialize clears an earlier Quit, so the shell can run again.
    app.Initialize(1, "prog", nullptr, FrameworkString("en"));
    EXPECT_FALSE(app.QuitRequested());
  }
  EXPECT_EQ(Application::Current(), nullptr);
}

TEST(Application, ConsoleOutputAndProgress) {
  Application app;
  ::testing::internal::CaptureStdout();
  app.SetStatusText(u"Gr\u00fc\u00dfe");
  app.SetRateText(u"1 KB/s");
  app.SetButtonText(u"not shown");
  app.ShowMessage(FrameworkString("Another Updater is still running. Exiting..."), true);
  EXPECT_EQ(app.Print(u"%s %i", "not shown", 3), 0);
  // Button text and Print must leave no trace here. The literal is split after \x9F because a
  // following "e" would be read as one more hex digit.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Gr\xC3\xBC\xC3\x9F"
            "e\n1 KB/s\nAnother Updater is still running. Exiting...\n");

  // NaN fails every ordered comparison, so a plain range check could let it through; it is
  // expected to become 0.
  struct {
    float in;
    float out;
  } cases[] = {{0.5f, 0.5f},
               {-1.0f, 0.0f},
               {1.5f, 1.0f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& c : cases) {
    app.SetProgress(c.in);
    EXPECT_EQ(app.Progress(), c.out) << c.in;
  }
}

// The window's class is named after the game and its edition, cut to what the system's
// 260-character buffer holds.
TEST(Application, WindowClassNameNamesGameAndEdition) {
  Application app;
  EXPECT_EQ(u"KorvalumeUpdater--", app.WindowClassName());
  app.SetGameNames(FrameworkString("Stra\xc3\x9f"
                                   "e"),
                   FrameworkString("gold"));
  EXPECT_EQ(u"KorvalumeUpdater-Stra\u00dfe-gold", app.WindowClassName());
  app.SetGameNames(FrameworkString(std::string(300, 'x').c_str()), FrameworkString("e"));
  EXPECT_EQ(u"KorvalumeUpdater-" + std::u16string(242, u'x'), app.WindowClassName());
}

}  // namespace
}  // namespace korvalume
