// One download's answers against a loopback server: its own attempts, a 404 that ends them, and
// a poll that only looks.
#include "net/transfer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "support/current_folder.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

using testing::FixtureServer;
using testing::Reply;
using testing::SilentPort;

// An own count is the transfer's alone: spending it leaves the process's budget, which every
// later update download needs, untouched, and says nothing in the updater log.
TEST(TransferTest, OwnAttemptsEndItsDownloadsWithoutTheProcessBudget) {
  testing::TempDir dir;
  testing::CurrentFolder current{dir.Root()};
  const struct {
    const char* what;
    Reply reply;
    MissingRule missing;
    TransferAnswer end;
    int connections;
  } cases[] = {
      {"server error", Reply::ErrorPage(500), MissingRule::NotFound, TransferAnswer::Offline, 3},
      {"empty body", Reply::WithLength(""), MissingRule::NotFound, TransferAnswer::Offline, 3},
      {"not found", Reply::NotFound(), MissingRule::NotFound, TransferAnswer::Missing, 1},
      {"not found, retried", Reply::NotFound(), MissingRule::Retried, TransferAnswer::Offline, 3},
      {"forbidden is no 404", Reply::ErrorPage(403), MissingRule::NotFound, TransferAnswer::Offline, 3},
      {"the file", Reply::WithLength("body"), MissingRule::NotFound, TransferAnswer::Ready, 1},
  };
  for (const auto& c : cases) {
    FixtureServer server;
    server.Serve("/f", c.reply);
    const int32_t processRetries = ProcessRetryBudget().count;
    Transfer transfer(RetryRules::Own(3));
    TransferStart how;
    how.logStart = false;
    how.missing = c.missing;
    ASSERT_TRUE(transfer.Start(FrameworkString(server.Address() + "/f"), how)) << c.what;
    TransferAnswer answer = TransferAnswer::Pending;
    const uint32_t begin = platform::TickCount();
    while (platform::TickCount() - begin < 10000) {
      answer = transfer.Poll(5);
      if (answer == TransferAnswer::Retry) {
        ASSERT_TRUE(transfer.Restart()) << c.what;
      } else if (answer != TransferAnswer::Pending) {
        break;
      }
    }
    EXPECT_EQ(c.end, answer) << c.what;
    EXPECT_EQ(c.connections, server.Connections()) << c.what;
    EXPECT_EQ(processRetries, ProcessRetryBudget().count) << c.what;
    if (c.end == TransferAnswer::Offline) {
      EXPECT_EQ(OfflineCause::Retries, transfer.Cause()) << c.what;
    }
  }
  EXPECT_FALSE(dir.Exists("updater.log"));
}

// A poll with no budget only looks; the stall clock still ends a silent answer as an attempt.
TEST(TransferTest, PollWithoutBudgetOnlyLooksAndTheStallClockStillEndsTheAttempt) {
  FixtureServer server;
  server.Serve("/f", Reply().Stall());
  Transfer transfer(RetryRules::Own(1));
  transfer.SetStallTimeoutMs(300);
  TransferStart how;
  how.logStart = false;
  ASSERT_TRUE(transfer.Start(FrameworkString(server.Address() + "/f"), how));
  int pending = 0;
  uint32_t longest = 0;
  TransferAnswer answer = TransferAnswer::Pending;
  const uint32_t begin = platform::TickCount();
  while (answer == TransferAnswer::Pending && platform::TickCount() - begin < 10000) {
    const uint32_t pollBegin = platform::TickCount();
    answer = transfer.Poll(0);
    longest = std::max(longest, platform::TickCount() - pollBegin);
    if (answer == TransferAnswer::Pending) ++pending;
    platform::SleepMs(10);
  }
  EXPECT_EQ(TransferAnswer::Offline, answer);
  EXPECT_GT(pending, 5);
  // Far below the stall time: a poll that waited would have taken all of it at once.
  EXPECT_LT(longest, 150u);
}

// A host that drops the handshake holds neither the start nor any poll; the connect time ends
// the attempt as a failed one, before the stall clock would.
TEST(TransferTest, SilentHostHoldsNeitherStartNorPollAndEndsAtTheConnectTime) {
  SilentPort silent;
  ASSERT_TRUE(silent.Ready()) << "the loopback queue could not be filled";
  Transfer transfer(RetryRules::Own(1));
  TransferLimits limits;
  limits.connectMs = 800;
  transfer.SetLimits(limits);
  transfer.SetStallTimeoutMs(60000);
  TransferStart how;
  how.logStart = false;
  const uint32_t begin = platform::TickCount();
  ASSERT_TRUE(transfer.Start(FrameworkString("127.0.0.1:" + std::to_string(silent.Port()) + "/f"), how));
  const uint32_t started = platform::TickCount() - begin;
  uint32_t longest = 0;
  TransferAnswer answer = TransferAnswer::Pending;
  while (answer == TransferAnswer::Pending && platform::TickCount() - begin < 10000) {
    const uint32_t pollBegin = platform::TickCount();
    answer = transfer.Poll(20);
    longest = std::max(longest, platform::TickCount() - pollBegin);
  }
  const uint32_t took = platform::TickCount() - begin;
  EXPECT_LT(started, 300u) << "the start waited for the connect";
  EXPECT_LT(longest, 300u) << "a poll waited for the connect";
  EXPECT_EQ(TransferAnswer::Offline, answer);
  EXPECT_EQ(OfflineCause::Retries, transfer.Cause());
  EXPECT_GE(took, 750u);
  EXPECT_LT(took, 5000u);
}

// A body bound for a sink is told apart as one in memory is, and a sink that cannot take it ends
// the download at once: the same disk would refuse it on every attempt.
TEST(TransferTest, BodiesForASinkAreClassifiedOnce) {
  testing::TempDir dir;
  testing::CurrentFolder current{dir.Root()};
  class CountingSink final : public BodySink {
   public:
    explicit CountingSink(bool refuse) : refuse_(refuse) {}
    bool Take(const uint8_t* /*data*/, size_t /*size*/) override { return !refuse_; }

   private:
    bool refuse_;
  };
  const struct {
    const char* what;
    Reply reply;
    bool refuse;
    TransferAnswer end;
    int connections;
  } cases[] = {
      {"the file", Reply::WithLength("body"), false, TransferAnswer::Ready, 1},
      {"a web page", Reply::HtmlPage(), false, TransferAnswer::WebPage, 1},
      {"an empty body", Reply::WithLength(""), false, TransferAnswer::Offline, 3},
      {"a sink that refuses", Reply::WithLength("body"), true, TransferAnswer::NotStored, 1},
  };
  for (const auto& c : cases) {
    FixtureServer server;
    server.Serve("/f", c.reply);
    Transfer transfer(RetryRules::Own(3));
    TransferStart how;
    how.logStart = false;
    const bool refuse = c.refuse;
    how.bodySink = [refuse] { return std::make_unique<CountingSink>(refuse); };
    ASSERT_TRUE(transfer.Start(FrameworkString(server.Address() + "/f"), how)) << c.what;
    TransferAnswer answer = TransferAnswer::Pending;
    const uint32_t begin = platform::TickCount();
    while (platform::TickCount() - begin < 10000) {
      answer = transfer.Poll(5);
      if (answer == TransferAnswer::Retry) {
        ASSERT_TRUE(transfer.Restart()) << c.what;
      } else if (answer != TransferAnswer::Pending) {
        break;
      }
    }
    EXPECT_EQ(c.end, answer) << c.what;
    EXPECT_EQ(c.connections, server.Connections()) << c.what;
    if (answer == TransferAnswer::Ready) {
      EXPECT_TRUE(transfer.Request()->BodyStored()) << c.what;
      EXPECT_EQ(4, transfer.Request()->Size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvalume
