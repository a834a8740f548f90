// HTTPConnection and HTTPRequest against the loopback fixture server.
#include "net/http_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http_request.h"
#include "platform/clock.h"
#include "support/captured_log.h"
#include "support/fixture_server.h"

namespace korvalume {
namespace {

using namespace std::string_literals;
using testing::CapturedLog;
using testing::FixtureServer;
using testing::Reply;
using testing::SilentPort;

// Exchanges single requests with a scripted server on loopback and checks both sides: the exact
// bytes the server received, and the body, status and flags the client ends with. Typically a test
// sets the server's replies, constructs an HTTPRequest, which sends at once, and hands it to
// PollToEnd, which copies what the request reports into an Outcome. Failed stands for a request
// that could not be sent; a bad or cut-off answer instead finishes with Data null and Failed
// false. A stalled reply keeps its connection open, so finishing then proves that the client ended
// the exchange.
struct Outcome {
  bool finished = false;
  bool failed = false;
  int status = 0;
  // Kept apart from body, because an empty string alone would not tell a null Data() from a body
  // of no bytes.
  bool dataNull = true;
  std::string body;
};

// Polls until the request finishes or the deadline passes (a hang is a failure, not a wait).
Outcome PollToEnd(HTTPRequest& request, int deadlineMs = 10000) {
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  // The assignment keeps the last Poll() result, so finished stays false when the deadline breaks
  // the loop. Poll() runs before the clock is read, so even a very short deadline gets one try.
  while (!(out.finished = request.Poll())) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(deadlineMs)) break;
    platform::SleepMs(1);
  }
  // Read on both ways out of the loop, so after a time-out the outcome still shows how far the
  // request got.
  out.failed = request.Failed();
  out.status = request.Status();
  out.dataNull = request.Data() == nullptr;
  if (request.Data() != nullptr)
    out.body.assign(reinterpret_cast<const char*>(request.Data()), request.Size());
  return out;
}

TEST(HTTPRequestTest, SendsExactlyTheExpectedRequestBytes) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  // A handler rather than a queue: it answers every request the same way, so the table can grow
  // without adding replies.
  server.SetHandler([](const testing::ReceivedRequest&) { return Reply::WithLength("ok"); });
  const std::string self = "127.0.0.1:" + std::to_string(server.Port());
  // Already form-encoded; the expected bytes below carry it unchanged, so a second encoding of '&'
  // or '+' would fail the comparison.
  const std::string form = "a=1&b=hello+world";  // 17 bytes
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string path;
    std::string post;
    bool viaProxy;
    std::string expected;
  };
  // Port 80 never appears; any other port appears in the Host header and the absolute target.
  const Case cases[] = {
      {"direct GET", "127.0.0.1", server.Port(), "/g/pc/live/main.txt.bin?r=1a&i=7", "", false,
       "GET /g/pc/live/main.txt.bin?r=1a&i=7 HTTP/1.0\r\nHost: " + self + "\r\n\r\n"},
      {"proxy GET port 80", "updates.korvalume.example", 80, "/a/b?x=1", "", true,
       "GET http://updates.korvalume.example/a/b?x=1 HTTP/1.0\r\nHost: updates.korvalume.example\r\n\r\n"},
      {"proxy GET port 8080", "updates.korvalume.example", 8080, "/a", "", true,
       "GET http://updates.korvalume.example:8080/a HTTP/1.0\r\nHost: "
       "updates.korvalume.example:8080\r\n\r\n"},
      {"direct POST", "127.0.0.1", server.Port(), "/Service/update.asmx/GetUpdateFile", form, false,
       "POST /Service/update.asmx/GetUpdateFile HTTP/1.0\r\nHost: " + self +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n\r\n" + form},
      {"proxy POST port 80", "scene.korvalume.example", 80, "/s", form, true,
       "POST http://scene.korvalume.example/s HTTP/1.0\r\nHost: scene.korvalume.example\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 17\r\n\r\n" +
           form},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    // In the proxy cases the fixture server plays the proxy, so the example host names need no
    // lookup and the server records just what a proxy would be sent.
    HTTPRequest request(c.host, c.port, c.path, c.post, c.viaProxy ? "127.0.0.1" : "",
                        c.viaProxy ? server.Port() : 0);
    Outcome out = PollToEnd(request);
    // The count runs on over all cases. Waiting for the next number makes sure that back() below
    // is this case's request and not the previous one.
    ASSERT_TRUE(server.WaitForRequests(++seen)) << c.name;
    // The whole request is compared as one string, so an extra header, another header order or a
    // missing blank line fails as well.
    EXPECT_EQ(server.Requests().back().bytes, c.expected) << c.name;
    EXPECT_EQ(out.body, "ok") << c.name;
  }
}

TEST(HTTPConnectionTest, KeepOpenPostSpeaksHttp11) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::WithLength("ok"));
  // The argument true asks for a connection that stays open, which changes the request line to
  // HTTP/1.1; the HTTPRequest cases above all send HTTP/1.0.
  HTTPConnection connection(true);
  connection.SetServer("127.0.0.1", server.Port(), "/p");
  ASSERT_TRUE(connection.StartRequest("k=v"));
  // Nothing has polled yet, so the first request counts as outstanding even if its answer has
  // already arrived. The refused call must not disturb the bytes checked below.
  EXPECT_FALSE(connection.StartRequest("k=v")) << "a second request while one is outstanding";
  // No PollToEnd runs here to wait for an answer, so without this the request list could still be
  // empty when element 0 is read.
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests()[0].bytes,
            "POST /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\n\r\nk=v");
}

TEST(HTTPRequestTest, RefusingProxyFallsBackToDirectWithAbsoluteTarget) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::WithLength("payload"));
  // A port nobody listens on, so the connection to the proxy is refused and the client has to turn
  // to the server itself.
  const int deadProxy = FixtureServer::ClosedPort();
  HTTPRequest request("127.0.0.1", server.Port(), "/f?r=1", "", "127.0.0.1", deadProxy);
  Outcome out = PollToEnd(request);
  EXPECT_FALSE(out.failed);
  // The failed proxy is remembered on the connection while the request as a whole does not count
  // as failed.
  EXPECT_TRUE(request.Connection()->ProxyFailed());
  EXPECT_EQ(out.body, "payload");
  ASSERT_EQ(server.Requests().size(), 1u);
  // The absolute target is settled by the proxy setting and is not rewritten for the direct try,
  // so the server sees a form normally meant for proxies.
  EXPECT_EQ(server.Requests()[0].target, "http://127.0.0.1:" + std::to_string(server.Port()) + "/f?r=1");
}

TEST(HTTPRequestTest, ProxyWithoutHostOrPortIsNeverContacted) {
  FixtureServer server;
  FixtureServer proxy;
  ASSERT_TRUE(server.Listening() && proxy.Listening());
  server.SetHandler([](const testing::ReceivedRequest&) { return Reply::WithLength("x"); });
  {
    // Port 0: the proxy is skipped, yet its host alone fixes the absolute form.
    HTTPRequest request("127.0.0.1", server.Port(), "/a", "", "127.0.0.1", 0);
    EXPECT_EQ(PollToEnd(request).body, "x");
  }
  {
    // The opposite half is missing here: a port without a host. The proxy is skipped again, but
    // with no proxy host the target keeps its short form, "/b".
    HTTPRequest request("127.0.0.1", server.Port(), "/b", "", "", proxy.Port());
    EXPECT_EQ(PollToEnd(request).body, "x");
  }
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].target, "http://127.0.0.1:" + std::to_string(server.Port()) + "/a");
  EXPECT_EQ(server.Requests()[1].target, "/b");
  // Counts connections, not requests, so even a connect that sent nothing would show up.
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST(HTTPRequestTest, ServerDownFailsAndFinishes) {
  const int port = FixtureServer::ClosedPort();
  HTTPRequest request("127.0.0.1", port, "/x", "", "", 0);
  Outcome out = PollToEnd(request);
  EXPECT_TRUE(out.finished);
  EXPECT_TRUE(out.failed) << "the failure must still show once the exchange is finished";
  EXPECT_TRUE(out.dataNull);
}

// A host that drops the handshake must not hold whoever starts the request: the connect runs
// on the request's thread and ends at the connect time as an exchange without a connection; a
// silent proxy is left for the server after that time; and a request given up in the middle of
// a connect (here one left to the system's time-out of minutes) goes at once.
TEST(HTTPRequestTest, SilentHostHoldsNobodyAndEndsAtTheConnectTime) {
  SilentPort silent;
  ASSERT_TRUE(silent.Ready()) << "the loopback queue could not be filled";
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  TransferLimits limits;
  limits.connectMs = 1500;
  {
    CapturedLog log;
    const auto begin = Clock::now();
    HTTPRequest request("127.0.0.1", silent.Port(), "/x", "", "", 0, limits);
    EXPECT_LT(Clock::now() - begin, milliseconds(500)) << "construction waited for the connect";
    EXPECT_FALSE(request.Poll());
    EXPECT_FALSE(request.Failed()) << "no failure is known while the connect runs";
    const Outcome out = PollToEnd(request);
    const auto took = Clock::now() - begin;
    EXPECT_TRUE(out.finished);
    EXPECT_TRUE(out.failed);
    EXPECT_TRUE(out.dataNull);
    EXPECT_GE(took, milliseconds(1400)) << "it ended before the connect time, so not for silence";
    EXPECT_LT(took, milliseconds(6000));
    EXPECT_NE(log.Text().find("net|HTTPConnection::SocketOpen: Error, could not connect to socket"),
              std::string::npos)
        << log.Text();
  }
  {
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(Reply::WithLength("payload"));
    HTTPRequest request("127.0.0.1", server.Port(), "/f", "", "127.0.0.1", silent.Port(), limits);
    const Outcome out = PollToEnd(request);
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.body, "payload");
    EXPECT_TRUE(request.Connection()->ProxyFailed());
  }
  limits.connectMs = 0;
  auto pending = std::make_unique<HTTPRequest>("127.0.0.1", silent.Port(), "/y", "", "", 0, limits);
  platform::SleepMs(100);
  EXPECT_FALSE(pending->Poll());
  const auto begin = Clock::now();
  pending.reset();
  EXPECT_LT(Clock::now() - begin, milliseconds(1000)) << "destroying waited for the connect";
}

TEST(HTTPRequestTest, LineBreakInPathSendsNothing) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  // Sent as it stands, the CR LF would end the request line early and turn the rest of the path
  // into a header and a second request. The request must be refused before it connects, hence the
  // check for zero connections.
  HTTPRequest request("127.0.0.1", server.Port(), "/a HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET /b", "", "", 0);
  Outcome out = PollToEnd(request);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HTTPRequestTest, NotFoundFinishesWithoutBodyAndLogsTheCode) {
  // Declared ahead of the request so that it is already capturing when the response code is
  // logged.
  CapturedLog log;
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::NotFound());
  HTTPRequest request("127.0.0.1", server.Port(), "/missing", "", "", 0);
  Outcome out = PollToEnd(request);
  EXPECT_TRUE(out.finished);
  // The exchange itself worked, so the error code shows only in the status and in the missing
  // body.
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.status, 404);
  EXPECT_TRUE(out.dataNull);
  EXPECT_EQ(request.Size(), 0);
  EXPECT_NE(log.Text().find("net|HTTPConnection: HTTP Response code 404"), std::string::npos) << log.Text();
}

// Closing after a normal exchange, whoever closes first, is not a network error.
TEST(HTTPRequestTest, CleanExchangesLogNoErrors) {
  CapturedLog log;
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  // The three replies are used in this order, one per request, and must match the list of expected
  // bodies below. The first ends when the server closes.
  server.Enqueue(Reply::WithoutLength("closed by the server"));
  // The stall keeps the server's side open, so here the client must stop at Content-Length and
  // close first.
  server.Enqueue(Reply::WithLength("closed by us").Stall());
  server.Enqueue(Reply::Chunked({"chunked"}));
  for (const char* expected : {"closed by the server", "closed by us", "chunked"}) {
    HTTPRequest request("127.0.0.1", server.Port(), "/c", "", "", 0);
    EXPECT_EQ(PollToEnd(request).body, expected);
  }
  EXPECT_FALSE(log.Contains("net|")) << log.Text();
}

TEST(HTTPRequestTest, PollingAfterDoneKeepsTheBody) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::WithLength("stable"));
  HTTPRequest request("127.0.0.1", server.Port(), "/s", "", "", 0);
  ASSERT_EQ(PollToEnd(request).body, "stable");
  // Once finished, Poll() has to keep returning true without reading again or dropping the buffer
  // that Data() points to.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(request.Poll());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.Data()), request.Size()), "stable");
  EXPECT_EQ(request.Status(), 200);
}

// Content-Length 0 says nothing; such a response, like one without a length, ends only
// when the server closes.
TEST(HTTPRequestTest, ZeroLengthCompletesOnlyWhenTheServerCloses) {
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  // Raw adds the blank line after the head itself, so the head is given without its last CR LF
  // pairs.
  Reply reply = Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 0", "");
  server.Enqueue(reply.Stall());
  HTTPRequest request("127.0.0.1", server.Port(), "/z", "", "", 0);
  // Waiting first means that the 200 ms below are spent with the request already at the server,
  // not on connecting.
  ASSERT_TRUE(server.WaitForRequests(1));
  // This deadline is meant to run out: the head is complete, but a length of 0 must not end the
  // exchange.
  Outcome early = PollToEnd(request, 200);
  EXPECT_FALSE(early.finished);
  // Stopping the server closes the stalled connection, which is the end the same request has been
  // waiting for. It then finishes with status 200 and, as no body bytes came, null data.
  server.Stop();
  Outcome out = PollToEnd(request);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.dataNull);
}

// Status 0 means that no valid status line was read. Status 200 with hasBody false means that the
// status was accepted but the rest of the head or the body was not.
struct FramingCase {
  const char* name;
  Reply reply;
  int status;
  bool hasBody;
  std::string body;
};

// Each case is a server answer and what the request must end with. Answers that the client
// can judge by themselves are followed by a stall, so the test also shows that the exchange
// ends without waiting for the server to close.
TEST(HTTPRequestTest, ResponseFramingAndBadServers) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  // Grows past 2 MiB (2 << 20 = 2,097,152 bytes) without ever holding a blank line. As its case
  // stalls, the client can finish only by giving up on the size of the head.
  std::string endlessHead = "HTTP/1.0 200 OK\r\n";
  while (endlessHead.size() < (2u << 20)) endlessHead += "X-Filler: " + std::string(100, 'f') + "\r\n";
  // Takes and returns the reply by value, so each case owns its own copy.
  auto stalled = [](Reply r) { return r.Stall(); };
  auto raw = [](const std::string& head, const std::string& body) { return Reply::Raw(head, body); };

  // Some values are chosen to look right after a wrong conversion. 4294967301 cut to 32 bits is 5,
  // the exact length of "hello"; 36893488147419103232 is 2^65 and becomes 0 in 64 bits;
  // 123456789abcdef01 has 17 hexadecimal digits, one more than 64 bits hold; 80000000 is 2^31, one
  // above the largest int32_t. In the split case the size arrives as "0" and then "05", together
  // 5, so a lone 0 must not be taken for the last chunk.
  const FramingCase cases[] = {
      {"length, one byte per piece",
       Reply().SendInPieces("HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 1), 200, true,
       "hello world"},
      {"length, then stall", stalled(Reply::WithLength("abc")), 200, true, "abc"},
      {"chunked across polls",
       Reply().SendInPieces(chunkedHead + "\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n0\r\n\r\n", 3), 200, true,
       "hello "},
      {"chunked, stall after the zero chunk", stalled(Reply::Chunked({"ab", std::string(300, 'c')})), 200,
       true, "ab" + std::string(300, 'c')},
      {"chunk size with leading zeros split after the first 0",
       Reply().Send(chunkedHead + "\r\n\r\n0").Pause(50).Send("05\r\nhello\r\n0\r\n\r\n").Stall(), 200, true,
       "hello"},
      {"chunked wins over Content-Length", raw(chunkedHead + "\r\nContent-Length: 3", "2\r\nok\r\n0\r\n\r\n"),
       200, true, "ok"},
      {"no length: body ends at close", Reply::WithoutLength("until the end"), 200, true, "until the end"},
      {"header names are case sensitive", raw("HTTP/1.0 200 OK\r\ncontent-length: 3", "hello"), 200, true,
       "hello"},
      {"same Content-Length twice", raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 5", "hello"),
       200, true, "hello"},
      {"body longer than announced", stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: 3", "hello")), 200, true,
       "hel"},
      {"HTML is still data here", raw("HTTP/1.0 200 OK\r\nContent-Length: 15", "<!DOCTYPE html>"), 200, true,
       "<!DOCTYPE html>"},
      {"404", Reply::NotFound(), 404, false, ""},
      {"500 with body, stall", stalled(Reply::WithLength("oops", 500)), 500, false, ""},
      {"close at once", Reply::CloseAtOnce(), 0, false, ""},
      {"close mid-body", Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf"), 200, false, ""},
      {"close mid-head", Reply().Send("HTTP/1.0 200 OK\r\nContent-Le"), 200, false, ""},
      {"chunked cut off", raw(chunkedHead, "a\r\n0123"), 200, false, ""},
      {"chunked cut off before the zero chunk", raw(chunkedHead, "2\r\nok\r\n"), 200, false, ""},
      {"negative Content-Length", stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: -5", "hello")), 200, false,
       ""},
      {"Content-Length not a number", stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: crap", "hello")), 200,
       false, ""},
      {"Content-Length with letters after it", stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: 5x", "hello")),
       200, false, ""},
      {"Content-Length beyond 32 bits",
       stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: 36893488147419103232", "hello")), 200, false, ""},
      {"Content-Length 2^32 + 5", stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: 4294967301", "hello")), 200,
       false, ""},
      {"two different Content-Lengths",
       stalled(raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6", "hello!")), 200, false, ""},
      {"chunk size not hexadecimal", stalled(raw(chunkedHead, "zz\r\nhello\r\n0\r\n\r\n")), 200, false, ""},
      {"chunk size overflows", stalled(raw(chunkedHead, "123456789abcdef01\r\nx\r\n0\r\n\r\n")), 200, false,
       ""},
      {"chunk data not followed by CR LF", stalled(raw(chunkedHead, "2\r\nokXY0\r\n\r\n")), 200, false, ""},
      {"chunk larger than a body can be", stalled(raw(chunkedHead, "80000000\r\n")), 200, false, ""},
      {"garbage status line", stalled(raw("HTPT/1.1 200 OK\r\nContent-Length: 2", "ok")), 0, false, ""},
      {"status line cut short", stalled(raw("HTTP/1.1 2\r\nContent-Length: 2", "ok")), 0, false, ""},
      {"head that never ends", stalled(Reply().Send(endlessHead)), 200, false, ""},
      {"NUL byte in the head", stalled(raw("HTTP/1.0 200 OK\r\nX-A: a\0b\r\nContent-Length: 2"s, "ok")), 200,
       false, ""},
      {"stray CR in the head", stalled(raw("HTTP/1.0 200 OK\r\nX-A: a\rb\r\nContent-Length: 2", "ok")), 200,
       false, ""},
      {"bare LF line ends", stalled(Reply().Send("HTTP/1.0 200 OK\nContent-Length: 2\n\nok")), 0, false, ""},
  };
  for (const FramingCase& c : cases) {
    // A new server for each case, so a reply left unused or a connection still stalled cannot
    // reach the next one.
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(c.reply);
    HTTPRequest request("127.0.0.1", server.Port(), "/file", "", "", 0);
    Outcome out = PollToEnd(request);
    EXPECT_TRUE(out.finished) << c.name;
    // Holds for the broken answers too: a bad server shows as missing data, not as Failed().
    EXPECT_FALSE(out.failed) << c.name;
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(!out.dataNull, c.hasBody) << c.name;
    EXPECT_EQ(out.body, c.body) << c.name;
    // Checked for the stalled cases as well, where the server keeps its side open and only the
    // client can have closed.
    EXPECT_EQ(request.Connection()->State(), ConnectionState::Closed) << c.name;
  }
}

// Answers that break a limit end the exchange without a body while the server still sends
// or waits (every refused answer ends in a stall, so waiting for it would never end); answers
// at the limit, or above the low-speed rule, arrive whole.
TEST(HTTPRequestTest, LimitsEndAnExchangeEarly) {
  constexpr int64_t kLimit = 4096;
  TransferLimits body;
  body.maxBodyBytes = kLimit;
  TransferLimits pace;
  pace.firstByteMs = 100;
  pace.lowSpeedBytesPerSecond = 1024;
  pace.lowSpeedWindowMs = 300;
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string endlessChunks = chunkedHead;
  std::string framing = chunkedHead;
  for (int i = 0; i < 100; ++i) {
    endlessChunks += "400\r\n" + std::string(1024, 'c') + "\r\n";
    framing += "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  }
  const std::string slowLength = "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    TransferLimits limits;
    Refusal refusal;
    std::string body;
  } cases[] = {
      {"endless chunked body", Reply().Send(endlessChunks).Stall(), body, Refusal::TooLong, ""},
      {"endless body without length",
       Reply().Send("HTTP/1.0 200 OK\r\n\r\n" + std::string(100000, 'b')).Stall(), body, Refusal::TooLong,
       ""},
      {"announced length above the limit",
       Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 2000000000", "abc").Stall(), body, Refusal::TooLong,
       ""},
      {"chunks drowned in their framing", Reply().Send(framing).Stall(), body, Refusal::TooLong, ""},
      {"length at the limit", Reply::WithLength(std::string(kLimit, 'a')), body, Refusal::None,
       std::string(kLimit, 'a')},
      {"chunks at the limit", Reply::Chunked({std::string(kLimit / 2, 'a'), std::string(kLimit / 2, 'b')}),
       body, Refusal::None, std::string(kLimit / 2, 'a') + std::string(kLimit / 2, 'b')},
      {"no length, at the limit", Reply::WithoutLength(std::string(kLimit, 'n')), body, Refusal::None,
       std::string(kLimit, 'n')},
      {"accepts and stays silent", Reply().Stall(), pace, Refusal::NoFirstByte, ""},
      {"one byte every 50 ms", Reply().SendInPieces(slowLength + std::string(2000, 's'), 1, 50), pace,
       Refusal::TooSlow, ""},
      {"steady above the rate", Reply().SendInPieces(slowLength + std::string(2000, 's'), 64, 20), pace,
       Refusal::None, std::string(2000, 's')},
  };
  for (const Case& c : cases) {
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(c.reply);
    HTTPRequest request("127.0.0.1", server.Port(), "/file", "", "", 0, c.limits);
    Outcome out = PollToEnd(request);
    EXPECT_TRUE(out.finished) << c.name;
    EXPECT_EQ(c.refusal, request.Refused()) << c.name;
    EXPECT_EQ(c.body.empty(), out.dataNull) << c.name;
    EXPECT_TRUE(out.body == c.body) << c.name;
    EXPECT_EQ(request.Connection()->State(), ConnectionState::Closed) << c.name;
  }
}

TEST(HTTPRequestTest, LargeBodyArrivesWhole) {
  std::string body;
  // Counting numbers differ along the whole body, so a block that is lost, repeated or out of
  // place changes the text, which a body of one repeated letter would hide.
  for (int i = 0; body.size() < 3'000'000; ++i) body += std::to_string(i) + ",";
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::WithLength(body));
  HTTPRequest request("127.0.0.1", server.Port(), "/big", "", "", 0);
  Outcome out = PollToEnd(request, 30000);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(out.body.size(), body.size());
  // Not EXPECT_EQ, which would print both texts of three million characters on a mismatch.
  EXPECT_TRUE(out.body == body);
}

// The answer keeps arriving while its owner does not poll, as between the ticks of the window,
// and the body shows only once a poll has seen the exchange finished. Chunks of many sizes
// move down over their framing, so each must land right after the one before.
TEST(HTTPRequestTest, ReceivesBetweenPolls) {
  std::vector<std::string> chunks;
  std::string body;
  for (size_t i = 0; body.size() < 3'000'000; ++i) {
    chunks.push_back(std::string(1 + i * 7919 % 4000, static_cast<char>('a' + i % 26)));
    body += chunks.back();
  }
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::Chunked(chunks));
  HTTPRequest request("127.0.0.1", server.Port(), "/chunks", "", "", 0);
  EXPECT_EQ(nullptr, request.Data());
  EXPECT_TRUE(request.Response().empty());
  ASSERT_TRUE(request.WaitFinished(30000));
  EXPECT_TRUE(request.Poll());
  EXPECT_EQ(200, request.Status());
  EXPECT_TRUE(request.Response() == ByteBuffer(body.begin(), body.end()));
}

// The progress display reads the running count, head included, also once the head has been
// cut from the buffer; the announced total counts the head the same way.
TEST(HTTPRequestTest, BytesReceivedCountsHeadAndBodySoFar) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 1000";
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::Raw(head, std::string(400, 'x')).Stall());
  HTTPRequest request("127.0.0.1", server.Port(), "/slow", "", "", 0);
  const int32_t expected = static_cast<int32_t>(head.size() + 4 + 400);
  const auto start = std::chrono::steady_clock::now();
  while (request.BytesReceived() < expected &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    EXPECT_FALSE(request.Poll());
    platform::SleepMs(1);
  }
  EXPECT_EQ(expected, request.BytesReceived());
  EXPECT_EQ(static_cast<int32_t>(head.size() + 4 + 1000), request.BytesExpected());
  EXPECT_FALSE(request.Poll());
  EXPECT_EQ(0, request.Size());
}

// What a sink is handed: the body alone, in order, however the answer is framed or cut into
// pieces.
class StringSink final : public BodySink {
 public:
  explicit StringSink(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool Take(const uint8_t* data, size_t size) override {
    if (text.size() + size > failAfter_) return false;
    text.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string text;

 private:
  size_t failAfter_;
};

// A body on its way to a sink goes through the same framing, limits and refusals as one held in
// memory, and only a whole status-200 body counts as stored.
TEST(HTTPRequestTest, BodyGoesToTheSinkAsItArrives) {
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked";
  std::vector<std::string> chunks;
  std::string many;
  for (size_t i = 0; many.size() < 300'000; ++i) {
    chunks.push_back(std::string(1 + i * 7919 % 4000, static_cast<char>('a' + i % 26)));
    many += chunks.back();
  }
  TransferLimits limited;
  limited.maxBodyBytes = 10;
  struct Case {
    const char* name;
    Reply reply;
    TransferLimits limits;
    size_t failAfter;
    bool stored;
    std::string body;  // what the request reports stored
    Refusal refusal;
  } cases[] = {
      {"length, three bytes a write",
       Reply().SendInPieces("HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 3),
       {},
       SIZE_MAX,
       true,
       "hello world",
       Refusal::None},
      {"body longer than announced",
       Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 3", "hello").Stall(),
       {},
       SIZE_MAX,
       true,
       "hel",
       Refusal::None},
      {"no length: ends at close",
       Reply::WithoutLength("until the end"),
       {},
       SIZE_MAX,
       true,
       "until the end",
       Refusal::None},
      {"chunks across writes",
       Reply().SendInPieces(chunkedHead + "\r\n\r\n5\r\nhello\r\n1;ext=1\r\n \r\n0\r\n\r\n", 3),
       {},
       SIZE_MAX,
       true,
       "hello ",
       Refusal::None},
      {"many chunks of many sizes", Reply::Chunked(chunks), {}, SIZE_MAX, true, many, Refusal::None},
      {"chunked cut off", Reply::Raw(chunkedHead, "a\r\n0123"), {}, SIZE_MAX, false, "", Refusal::None},
      {"chunk data not followed by CR LF",
       Reply::Raw(chunkedHead, "2\r\nokXY0\r\n\r\n").Stall(),
       {},
       SIZE_MAX,
       false,
       "",
       Refusal::None},
      {"close mid-body",
       Reply().Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf"),
       {},
       SIZE_MAX,
       false,
       "",
       Refusal::None},
      {"404 page stays out of the sink", Reply::NotFound(), {}, SIZE_MAX, false, "", Refusal::None},
      {"announced above the limit",
       Reply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 11", "hello world").Stall(), limited, SIZE_MAX, false,
       "", Refusal::TooLong},
      {"chunks beyond the limit", Reply::Chunked({"hello", "world", "!"}), limited, SIZE_MAX, false, "",
       Refusal::TooLong},
      {"no length beyond the limit", Reply::WithoutLength("hello world"), limited, SIZE_MAX, false, "",
       Refusal::TooLong},
      {"at the limit", Reply::Chunked({"hello", "world"}), limited, SIZE_MAX, true, "helloworld",
       Refusal::None},
      {"sink refuses the bytes", Reply::WithLength("hello world"), {}, 4, false, "", Refusal::None},
  };
  for (const Case& c : cases) {
    FixtureServer server;
    ASSERT_TRUE(server.Listening());
    server.Enqueue(c.reply);
    HTTPRequest request("127.0.0.1", server.Port(), "/file", "", "", 0, c.limits,
                        std::make_unique<StringSink>(c.failAfter));
    const Outcome out = PollToEnd(request);
    EXPECT_TRUE(out.finished) << c.name;
    EXPECT_TRUE(out.dataNull) << c.name;
    EXPECT_EQ(c.stored, request.BodyStored()) << c.name;
    EXPECT_EQ(c.stored, request.HasBody()) << c.name;
    EXPECT_EQ(c.refusal, request.Refused()) << c.name;
    std::unique_ptr<BodySink> sink = request.TakeSink();
    ASSERT_NE(nullptr, sink) << c.name;
    if (c.stored) {
      EXPECT_EQ(static_cast<int64_t>(c.body.size()), request.Size()) << c.name;
      EXPECT_TRUE(static_cast<StringSink&>(*sink).text == c.body) << c.name;
      EXPECT_EQ(c.body.starts_with("hello"), request.BodyBeginsWith("hello")) << c.name;
    }
  }
}

// A body that goes to a sink is not bounded by what memory holds: its announced length may pass
// 32 bits, and the running counts follow it.
TEST(HTTPRequestTest, SinkTakesLengthsBeyond32Bits) {
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 4294967301";
  FixtureServer server;
  ASSERT_TRUE(server.Listening());
  server.Enqueue(Reply::Raw(head, std::string(400, 'x')).Stall());
  HTTPRequest request("127.0.0.1", server.Port(), "/huge", "", "", 0, {}, std::make_unique<StringSink>());
  const int64_t expected = static_cast<int64_t>(head.size() + 4 + 400);
  const auto start = std::chrono::steady_clock::now();
  while (request.BytesReceived() < expected &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    EXPECT_FALSE(request.Poll());
    platform::SleepMs(1);
  }
  EXPECT_EQ(expected, request.BytesReceived());
  EXPECT_EQ(static_cast<int64_t>(head.size() + 4) + 4294967301, request.BytesExpected());
  EXPECT_FALSE(request.Poll());
}

}  // namespace
}  // namespace korvalume
