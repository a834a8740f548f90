// In-process HTTP fixture server on an ephemeral loopback port, answering from scripts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvalume::testing {

/// A scripted answer: the steps run in order on the connection, which is closed afterwards
/// unless the script ends with Stall().
class Reply {
 public:
  struct Step {
    enum class Kind { Send, Pause, Stall, Repeat, File } kind = Kind::Send;
    std::string bytes;  // File: the path
    int milliseconds = 0;
  };

  /// Sends the bytes with one write.
  Reply& Send(std::string bytes);
  /// Sends the bytes in writes of `pieceSize` bytes with a pause between them.
  Reply& SendInPieces(const std::string& bytes, size_t pieceSize, int pauseMs = 1);
  /// Sends the file's content as it is on disk when the step runs, a piece at a time: for bodies
  /// too large to hold.
  Reply& SendFile(std::string path);
  /// Waits before the next step.
  Reply& Pause(int milliseconds);
  /// Keeps the connection open, sending nothing, until the client closes or the server stops.
  Reply& Stall();
  /// Sends the bytes again and again, pausing `pauseMs` between the writes, until the client
  /// closes or the server stops: an answer that never ends.
  Reply& Repeat(std::string bytes, int pauseMs = 0);

  /// "HTTP/1.0 <status> <reason>" with a Content-Length and the body.
  static Reply WithLength(const std::string& body, int status = 200);
  /// "HTTP/1.0 200 OK" with the file's size as Content-Length (or `length`, when not negative),
  /// then the file's content.
  static Reply FileWithLength(const std::string& path, int64_t length = -1);
  /// Status 200 without Content-Length; the server closes after the body.
  static Reply WithoutLength(const std::string& body);
  /// Status 200 with "Transfer-Encoding: chunked", one chunk per entry, then the zero chunk.
  static Reply Chunked(const std::vector<std::string>& chunks);
  /// 404 with a short HTML body.
  static Reply NotFound();
  /// The status (401, 403, 404, 410, 500 have their reason phrase) with a short HTML body, as a
  /// web server or a storage bucket refuses a request.
  static Reply ErrorPage(int status);
  /// Status 200 carrying an HTML error page, as a misconfigured server sends it.
  static Reply HtmlPage();
  /// Accepts and closes at once without a byte.
  static Reply CloseAtOnce();
  /// The given head lines (without the blank line), the blank line, then the body.
  static Reply Raw(const std::string& head, const std::string& body);

  const std::vector<Step>& Steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

/// One request as the server read it.
struct ReceivedRequest {
  std::string bytes;   // exactly as received: head, blank line and body
  std::string method;  // "GET", "POST"
  std::string target;  // as on the request line (path and query, or the absolute form)
  std::string path;    // target without the query (and without scheme and host)
  std::string query;   // text after "?" ("" when none)
};

/// Listens on 127.0.0.1 on a port the system picks. Each connection is served on its own
/// thread: the request is read in full (head, and a body of its Content-Length), recorded, and
/// answered by the first matching source: the queue of Enqueue()d replies, then Serve() routes
/// by path, then the handler, then 404.
class FixtureServer {
 public:
  FixtureServer();
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  /// False when the listening socket could not be set up (the test should fail then).
  bool Listening() const { return listener_ >= 0; }
  int Port() const { return port_; }
  /// "127.0.0.1:<port>".
  std::string Address() const;

  /// Answers the next connection that finds the queue non-empty.
  void Enqueue(Reply reply);
  /// Answers every request for this path (query ignored) while the queue is empty.
  void Serve(const std::string& path, Reply reply);
  /// Answers what neither queue nor routes answer.
  void SetHandler(std::function<Reply(const ReceivedRequest&)> handler);

  /// Every request received so far, in arrival order.
  std::vector<ReceivedRequest> Requests() const;
  /// Waits until at least `count` requests arrived; false on time-out.
  bool WaitForRequests(size_t count, int timeoutMs = 5000) const;
  /// Connections accepted so far (also those that never sent a full request).
  int Connections() const;

  /// Stops accepting, ends stalled connections and joins every thread. Idempotent.
  void Stop();

  /// A loopback port that was free a moment ago, for a server the test starts itself.
  static int UnusedPort();

  /// A loopback port that refuses every connection for the rest of the process: it stays
  /// bound without listening, so no other test's server can be given it meanwhile.
  static int ClosedPort();

 private:
  void AcceptLoop();
  void ServeConnection(int fd, int sequence);
  Reply Choose(const ReceivedRequest& request);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  std::map<std::string, Reply> routes_;
  std::function<Reply(const ReceivedRequest&)> handler_;
  // In the order their connections were accepted, not the order their workers read them: a
  // client that opens its connections one after another is seen asking in that order even
  // when it keeps several running at once.
  std::vector<ReceivedRequest> requests_;
  std::vector<int> requestSequence_;  // the accept number of each of requests_
  std::vector<int> open_;
  int connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

/// A loopback port whose handshakes are never answered, as a host behind a firewall that drops
/// them: it listens with a backlog of none, never accepts, and its queue is filled at once, so
/// the system drops every later connect's handshake without a word. Needs no network and no
/// privileges.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  /// False when the queue could not be seen full (the test cannot rely on the silence then).
  bool Ready() const { return ready_; }
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

}  // namespace korvalume::testing
