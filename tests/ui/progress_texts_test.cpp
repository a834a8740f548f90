// Status, rate and progress texts of the game update.
#include "ui/progress_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalume {
namespace {

// Checks the texts and fractions shown during a game update, first the formatting helpers on their
// own, then GameProgressStep, which turns a JobProgress snapshot into a ProgressUpdate. The step
// tests reuse one job and one lastShown across calls, so their order matters: each call depends on
// what the earlier ones left there. Narrow copies unit by unit, which suits only the ASCII texts
// compared here.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(ProgressTexts, PacketsStatusTruncatesKilobytes) {
  // 12800000 / 1024 is exactly 12500, while 1023 bytes in the next case round down to 0.
  EXPECT_EQ(u"Packets 3, 12500 KB", PacketsStatusText(u"Packets", 3, 12800000));
  EXPECT_EQ(u"P 1, 0 KB", PacketsStatusText(u"P", 1, 1023));
  // A packet between 2 and 4 GiB is counted as it is, not cut to 32 bits.
  EXPECT_EQ(u"P 1, 3145728 KB", PacketsStatusText(u"P", 1, int64_t{3} << 30));
}

TEST(ProgressTexts, VersionCheckShowsFollowNumberOnlyAboveZero) {
  EXPECT_EQ(u"Checking Version\n", VersionCheckStatusText(u"Checking Version", 0));
  EXPECT_EQ(u"Checking Version\n17", VersionCheckStatusText(u"Checking Version", 17));
}

// Off-by-one in the remaining time and the unit switch at 2000 B/s are the usual faults.
TEST(ProgressTexts, RemainingTimeAndRate) {
  struct Case {
    int done, total, sec;
    const char* expected;
  } cases[] = {
      {1000000, 4000000, 4, "Remaining 0:13\n244 KB/s"},   {0, 4000000, 4, "Remaining 0:00\n0 B/s"},
      {1500 * 2, 1500 * 2, 2, "Remaining 0:01\n1500 B/s"}, {2001, 2001 * 100, 1, "Remaining 1:40\n1 KB/s"},
      {1000, 1000 * 76, 1, "Remaining 1:16\n1000 B/s"},
  };
  for (const Case& c : cases) {
    // One second is added to the truncated quotient: 1000000 of 4000000 bytes in 4 s is 250000
    // B/s, the other 3000000 take 12 s, and 0:13 is shown. A finished download therefore still
    // shows 0:01, but one with no bytes yet shows 0:00.
    int r = RemainingSeconds(c.done, c.total, c.sec);
    // Whole bytes per second, with the divisor kept at 1 or more. 250000 / 1024 gives the 244 KB/s
    // expected above, while 1500 stays in B/s.
    int rate = c.done / (c.sec < 1 ? 1 : c.sec);
    EXPECT_EQ(c.expected, Narrow(RateText(u"Remaining", r, rate))) << c.done << "/" << c.total;
  }
}

TEST(ProgressTexts, MinutesAndSecondsFormatting) {
  struct Case {
    int seconds;
    const char* expected;
  } cases[] = {{75, "R 1:15\n0 B/s"}, {65, "R 1:05\n0 B/s"}, {5, "R 0:05\n0 B/s"}, {600, "R 10:00\n0 B/s"}};
  // Seconds are padded to two digits and minutes are not: 65 gives 1:05 and 600 gives 10:00.
  for (const Case& c : cases) EXPECT_EQ(c.expected, Narrow(RateText(u"R", c.seconds, 0))) << c.seconds;
}

TEST(ProgressTexts, RemainingNeverNegativeNorOverflowing) {
  EXPECT_EQ(0, RemainingSeconds(5000, 1000, 10));  // more done than the total
  // One byte in 2000000 s is a rate of 0 in whole bytes, and total times elapsed is 4e15, far
  // beyond 32 bits. The result must still be a positive int.
  int huge = RemainingSeconds(1, 2000000000, 2000000);
  EXPECT_GT(huge, 0);
  EXPECT_EQ(0, RemainingSeconds(-5, 100, 3));
}

TEST(ProgressTexts, ProgressFractionClamps) {
  // A total of zero or less gives 0 instead of a division.
  EXPECT_FLOAT_EQ(0.0f, ProgressFraction(10, 0));
  EXPECT_FLOAT_EQ(0.0f, ProgressFraction(10, -4));
  EXPECT_FLOAT_EQ(0.25f, ProgressFraction(1, 4));
  EXPECT_FLOAT_EQ(1.0f, ProgressFraction(9, 4));
  // Both operands need more than 31 bits, so narrowing them to int would spoil the ratio.
  EXPECT_FLOAT_EQ(0.75f, ProgressFraction(int64_t{3} << 30, int64_t{4} << 30));
}

TEST(GameProgressStep, RateChangesOncePerSecondAndNeverInTheFirst) {
  const ProgressTextSet texts{u"Checking Version", u"Packets", u"Remaining"};
  int32_t lastShown = 0;
  JobProgress job;
  job.state = JobState::DownloadingPacket;
  job.totalBytes = 4000000;
  job.doneBytes = 100;
  job.elapsedMs = 900;
  // 900 ms is still second 0, which equals the initial lastShown, so no rate is due.
  EXPECT_FALSE(GameProgressStep(job, texts, lastShown).hasRate);
  job.elapsedMs = 4100;
  job.doneBytes = 1000000;
  ProgressUpdate u = GameProgressStep(job, texts, lastShown);
  ASSERT_TRUE(u.hasRate);
  EXPECT_EQ("Remaining 0:13\n244 KB/s", Narrow(u.rateText));
  EXPECT_FLOAT_EQ(0.25f, u.progress);
  job.elapsedMs = 4900;
  // 4900 ms falls in second 4, already shown at 4100 ms, so the rate text waits for second 5.
  EXPECT_FALSE(GameProgressStep(job, texts, lastShown).hasRate);
}

TEST(GameProgressStep, StatusBySituation) {
  const ProgressTextSet texts{u"Checking Version", u"Packets", u"Remaining"};
  int32_t lastShown = 0;
  JobProgress job;
  job.state = JobState::FetchingVersion;
  job.followNumber = 3;
  ProgressUpdate u = GameProgressStep(job, texts, lastShown);
  ASSERT_EQ(1u, u.statusTexts.size());
  EXPECT_EQ(u"Checking Version\n3", u.statusTexts[0]);

  job.state = JobState::DownloadingPacket;
  job.stateChanged = true;
  job.queueEmpty = false;
  job.packetCount = 2;
  job.totalBytes = 4096;
  u = GameProgressStep(job, texts, lastShown);
  ASSERT_EQ(1u, u.statusTexts.size());
  EXPECT_EQ(u"Packets 2, 4 KB", u.statusTexts[0]);

  // Staying in the state, or entering it with nothing queued, leaves the status alone.
  job.stateChanged = false;
  EXPECT_TRUE(GameProgressStep(job, texts, lastShown).statusTexts.empty());
  job.stateChanged = true;
  job.queueEmpty = true;
  EXPECT_TRUE(GameProgressStep(job, texts, lastShown).statusTexts.empty());
}

}  // namespace
}  // namespace korvalume
