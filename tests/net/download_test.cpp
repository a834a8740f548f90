// Download policy: proxy settings, URL splitting, the query, response classes and retries.
#include "net/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "framework/text.h"
#include "platform/clock.h"
#include "support/captured_log.h"
#include "support/current_folder.h"
#include "support/fixture_server.h"
#include "support/posix_environment.h"
#include "support/temp_dir.h"
#include "support/url_decode.h"

namespace korvalume {
namespace {

using testing::FixtureServer;
using testing::Reply;

// Every test runs in its own folder, so "updater.log" lands there and can be read back.
class DownloadTest : public ::testing::Test {
 protected:
  std::string UpdaterLogText() const { return dir_.Read("updater.log"); }

  testing::TempDir dir_;
  testing::CurrentFolder current_{dir_.Root()};
};

bool Finish(HTTPRequest& request) {
  auto start = std::chrono::steady_clock::now();
  while (!request.Poll()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return false;
    platform::SleepMs(1);
  }
  return true;
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxySettingsTest, ServerTextsAsTheRegistryHoldsThem) {
  struct Case {
    bool enabled;
    bool hasServer;
    const char* server;
    bool result;
    const char* host;
    int port;
  };
  // The http entry of a list wins whatever its position and letter case; a bare address
  // gets the conventional proxy port; a disabled proxy is no proxy even with a server.
  const Case cases[] = {
      {true, true, "https=10.0.0.6:443;http=10.0.0.5:3128", true, "10.0.0.5", 3128},
      {true, true, "HTTP=10.0.0.5:3128;ftp=10.0.0.9:21", true, "10.0.0.5", 3128},
      {true, true, "ftp=10.0.0.9:21", true, "", 0},
      {true, true, "http=;https=10.0.0.6:443", true, "", 0},
      {true, true, "10.0.0.5", true, "10.0.0.5", 8080},
      {true, true, "proxy.lan:3128", true, "proxy.lan", 3128},
      {true, true, "http=proxy.lan", true, "proxy.lan", 8080},
      {true, true, "", true, "", 0},
      {true, false, "", true, "", 0},
      {false, true, "10.0.0.5:3128", false, "", 0},
  };
  for (const Case& c : cases) {
    platform::ProxySource source{c.enabled, c.hasServer, c.server};
    std::string host = "stale";
    int32_t port = -1;
    EXPECT_EQ(ReadProxySettingsFrom(source, host, port), c.result) << c.server;
    EXPECT_EQ(host, c.host) << c.server;
    EXPECT_EQ(port, c.port) << c.server;
  }
}

TEST(ProxySettingsTest, EnvironmentVariablesLoseSchemeCredentialsAndSlash) {
  const struct {
    const char* value;
    const char* server;
  } cases[] = {
      {"http://10.0.0.5:3128/", "10.0.0.5:3128"},
      {"10.0.0.5:3128", "10.0.0.5:3128"},
      {"http://user:secret@proxy.lan:8000/", "proxy.lan:8000"},
      {"http://proxy.lan/some/path", "proxy.lan"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ProxyServerFromUrl(c.value), c.server) << c.value;
#if defined(_WIN32)
  GTEST_SKIP() << "the proxy comes from the registry there, and http_proxy and HTTP_PROXY are one variable";
#endif

  std::string host;
  int32_t port = 0;
  {
    ScopedEnv lower("http_proxy", "http://user:pw@10.0.0.5:3128/");
    ScopedEnv upper("HTTP_PROXY", "http://10.0.0.9:1/");
    EXPECT_TRUE(ReadProxySettings(host, port));
    EXPECT_EQ(host, "10.0.0.5");
    EXPECT_EQ(port, 3128);
  }
  {
    ScopedEnv lower("http_proxy", "");
    ScopedEnv upper("HTTP_PROXY", "http://10.0.0.9/");
    EXPECT_TRUE(ReadProxySettings(host, port));
    EXPECT_EQ(host, "10.0.0.9");
    EXPECT_EQ(port, 8080);
  }
  {
    ScopedEnv lower("http_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", nullptr);
    EXPECT_FALSE(ReadProxySettings(host, port));
    EXPECT_EQ(host, "");
  }
}

TEST_F(DownloadTest, BadUrlsCreateNoRequest) {
  DownloadFields job;
  job.request = std::make_unique<HTTPRequest>("127.0.0.1", FixtureServer::ClosedPort(), "/", "", "", 0);
  EXPECT_EQ(StartDownload(job, FrameworkString("")), nullptr);
  EXPECT_EQ(job.state, JobState::Failed);
  EXPECT_EQ(job.error, JobError{JobFailure::NoUrl});
  EXPECT_EQ(job.request, nullptr) << "the old request must not survive a new start";

  DownloadFields bad;
  EXPECT_EQ(StartDownload(bad, FrameworkString("10.0.0.7")), nullptr);
  EXPECT_EQ(bad.state, JobState::Failed);
  EXPECT_EQ(bad.error, (JobError{JobFailure::BadUrl, "10.0.0.7"}));
  EXPECT_EQ(bad.request, nullptr);
  EXPECT_NE(UpdaterLogText().find("|download 10.0.0.7\r\n"), std::string::npos) << UpdaterLogText();
}

// Splitting is checked through a proxy on loopback, so nothing is sent to the hosts named.
TEST_F(DownloadTest, UrlsSplitIntoHostPortAndPath) {
  FixtureServer proxy;
  ASSERT_TRUE(proxy.Listening());
  proxy.SetHandler([](const testing::ReceivedRequest&) { return Reply::WithLength("x"); });
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* path;
    const char* target;
  } cases[] = {
      {"10.0.0.7:8080/a/b?x=1", "10.0.0.7", 8080, "/a/b?x=1", "http://10.0.0.7:8080/a/b?x=1"},
      {"10.0.0.7/a:b", "10.0.0.7", 80, "/a:b", "http://10.0.0.7/a:b"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    DownloadFields job;
    job.useProxy = true;
    job.proxyHost = "127.0.0.1";
    job.proxyPort = proxy.Port();
    HTTPRequest* request = StartDownload(job, FrameworkString(c.url));
    ASSERT_NE(request, nullptr) << c.url;
    EXPECT_EQ(request, job.request.get());
    EXPECT_EQ(job.url.text, c.url);
    EXPECT_EQ(request->Connection()->Host(), c.host) << c.url;
    EXPECT_EQ(request->Connection()->Port(), c.port) << c.url;
    EXPECT_EQ(request->Connection()->Path(), c.path) << c.url;
    ASSERT_TRUE(Finish(*request));
    ASSERT_TRUE(proxy.WaitForRequests(++seen));
    EXPECT_EQ(proxy.Requests().back().target, c.target);
  }
}

TEST_F(DownloadTest, ProxyIsPassedOnlyWhileEnabled) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::WithLength("direct"));
  DownloadFields job;
  job.useProxy = false;
  job.proxyHost = "127.0.0.1";
  job.proxyPort = FixtureServer::ClosedPort();
  HTTPRequest* request = StartDownload(job, FrameworkString(server.Address() + "/f"));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->Connection()->ProxyHost(), "");
  EXPECT_EQ(request->Connection()->ProxyPort(), 0);
  ASSERT_TRUE(Finish(*request));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/f");
}

using testing::UrlDecode;

TEST_F(DownloadTest, QueryCarriesTokenDescriptionAndInstallationId) {
  // Base64 punctuation, which must not reach the URL as it is.
  const std::string description = "QlpoOTFBWSZTWb+/x==";
  const SystemReportSource report = [&](bool wanted) {
    return wanted ? std::optional(description) : std::nullopt;
  };
  const std::string query = BuildQuery(FrameworkString("h:80/g/main.txt.bin"), true, "id+/=1", report).Str();
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(query, parts,
                               std::regex(R"(h:80/g/main\.txt\.bin\?r=([0-9a-f]+)&d=([^&]+)&i=id\+/=1)")))
      << query;
  const std::string d = parts[2];
  EXPECT_EQ(d.find_first_of("+/="), std::string::npos) << "Base64 punctuation must be percent-encoded: " << d;
  EXPECT_EQ(description, UrlDecode(d));

  EXPECT_TRUE(std::regex_match(BuildQuery(FrameworkString("h/x"), false, std::nullopt, report).Str(),
                               std::regex(R"(h/x\?r=[0-9a-f]+)")));
}

// The source is asked on every call, also for the requests that do not carry it (so it can log a
// description it cannot have each time); one that gives nothing leaves "d=" out.
TEST_F(DownloadTest, QueryAsksTheReportSourceEveryTime) {
  std::vector<bool> asked;
  const SystemReportSource nothing = [&](bool wanted) -> std::optional<std::string> {
    asked.push_back(wanted);
    return std::nullopt;
  };
  for (bool includeHardware : {true, false}) {
    const std::string query = BuildQuery(FrameworkString("h/x"), includeHardware, "", nothing).Str();
    EXPECT_TRUE(std::regex_match(query, std::regex(R"(h/x\?r=[0-9a-f]+)"))) << query;
  }
  EXPECT_EQ((std::vector<bool>{true, false}), asked);
  EXPECT_TRUE(std::regex_match(BuildQuery(FrameworkString("h/x"), true, "").Str(),
                               std::regex(R"(h/x\?r=[0-9a-f]+)")));
}

TEST(RandomTokenTest, LowerCaseHexThatChanges) {
  FrameworkString first;
  FrameworkString second;
  RandomToken(first);
  platform::SleepMs(2);
  RandomToken(second);
  EXPECT_TRUE(std::regex_match(first.Str(), std::regex("[0-9a-f]{3,24}"))) << first.Str();
  EXPECT_NE(first.Str(), second.Str());
}

struct ClassifyCase {
  const char* name;
  Reply reply;
  Verdict result;
  JobState state;
  bool noData;
  int retriesUsed;
};

TEST_F(DownloadTest, ResponsesAreUsedRetriedOrStopped) {
  constexpr JobState kFetching = JobState::FetchingVersion;
  const ClassifyCase cases[] = {
      {"file", Reply::WithLength("payload"), Verdict::Use, kFetching, false, 0},
      {"HTML page", Reply::HtmlPage(), Verdict::Stop, JobState::Failed, true, 0},
      {"doctype in small letters is data", Reply::WithLength("<!doctype html><p>"), Verdict::Use, kFetching,
       false, 0},
      {"404", Reply::NotFound(), Verdict::Retried, kFetching, true, 1},
      {"empty body", Reply::WithoutLength(""), Verdict::Retried, kFetching, true, 1},
      {"closed mid-body", Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc"), Verdict::Retried,
       kFetching, true, 1},
  };
  for (const ClassifyCase& c : cases) {
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(c.reply);
    DownloadFields job;
    job.state = kFetching;
    RetryBudget budget;
    ASSERT_NE(StartDownload(job, FrameworkString(server.Address() + "/v")), nullptr);
    ASSERT_TRUE(Finish(*job.request)) << c.name;
    EXPECT_EQ(CheckResponse(job, budget), c.result) << c.name;
    EXPECT_EQ(job.state, c.state) << c.name;
    EXPECT_EQ(job.error == JobError{JobFailure::NoData}, c.noData) << c.name;
    EXPECT_EQ(budget.count, c.retriesUsed) << c.name;
    EXPECT_EQ(job.request == nullptr, c.result == Verdict::Retried)
        << c.name << ": a retry destroys the request";
  }

  // No server at all: the request failed, which is retried like any other failure.
  DownloadFields job;
  RetryBudget budget;
  ASSERT_NE(
      StartDownload(job, FrameworkString("127.0.0.1:" + std::to_string(FixtureServer::ClosedPort()) + "/v")),
      nullptr);
  ASSERT_TRUE(Finish(*job.request));
  EXPECT_TRUE(job.request->Failed());
  EXPECT_EQ(CheckResponse(job, budget), Verdict::Retried);
  EXPECT_EQ(budget.count, 1);
}

TEST_F(DownloadTest, RetryBudgetGoesDirectThenOffline) {
  RetryBudget budget;
  DownloadFields job;
  job.useProxy = true;
  std::vector<bool> proxyAfter;
  for (int i = 0; i < 6; ++i) {
    job.request = std::make_unique<HTTPRequest>("127.0.0.1", FixtureServer::ClosedPort(), "/", "", "", 0);
    ASSERT_TRUE(Retry(job, budget)) << "retry " << i + 1;
    EXPECT_EQ(job.request, nullptr);
    proxyAfter.push_back(job.useProxy);
  }
  EXPECT_EQ(proxyAfter, (std::vector<bool>{true, true, true, false, false, false}));
  EXPECT_FALSE(Retry(job, budget)) << "the seventh failure";
  EXPECT_EQ(job.state, JobState::Offline);
  EXPECT_EQ(budget.count, 6);

  // The budget belongs to the process, not to the job: a new job starts where it stands.
  RetryBudget spent{3};
  DownloadFields fresh;
  fresh.useProxy = true;
  EXPECT_TRUE(Retry(fresh, spent));
  EXPECT_FALSE(fresh.useProxy);

  const std::string log = UpdaterLogText();
  EXPECT_NE(log.find("|retry with proxy\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|retry without proxy\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("|offline\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvalume
