// Fixture HTTP server: BSD sockets (Winsock on Windows), one thread per connection, scripted
// answers.
#include "support/fixture_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace korvalume::testing {

// Builds scripted HTTP answers as lists of steps and plays them back over loopback sockets. An
// acceptor thread polls the listening socket and gives each accepted connection a worker, which
// reads one request, records it, gets a reply from Choose, runs its steps and closes. These
// threads and the test's own calls share the queue, routes, handler, request list and open
// descriptors under mutex_. Shutdown has a fixed order: raise stopping_, join the acceptor, join
// the workers, close the listener. On Windows the server parts are empty stubs.
Reply& Reply::Send(std::string bytes) {
  steps_.push_back({Step::Kind::Send, std::move(bytes), 0});
  return *this;
}

// A pieceSize of 0 is raised to 1, since the loop would otherwise never advance. Ten bytes with
// pieceSize 4 become 4 bytes, pause, 4 bytes, pause, 2 bytes; empty input adds no step.
Reply& Reply::SendInPieces(const std::string& bytes, size_t pieceSize, int pauseMs) {
  pieceSize = std::max<size_t>(1, pieceSize);
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    if (at > 0 && pauseMs > 0) Pause(pauseMs);
    Send(bytes.substr(at, pieceSize));
  }
  return *this;
}

Reply& Reply::SendFile(std::string path) {
  steps_.push_back({Step::Kind::File, std::move(path), 0});
  return *this;
}

Reply Reply::FileWithLength(const std::string& path, int64_t length) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (length < 0) length = error ? 0 : static_cast<int64_t>(size);
  Reply reply;
  reply.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
  reply.SendFile(path);
  return reply;
}

Reply& Reply::Pause(int milliseconds) {
  steps_.push_back({Step::Kind::Pause, {}, milliseconds});
  return *this;
}

Reply& Reply::Stall() {
  steps_.push_back({Step::Kind::Stall, {}, 0});
  return *this;
}

Reply& Reply::Repeat(std::string bytes, int pauseMs) {
  steps_.push_back({Step::Kind::Repeat, std::move(bytes), pauseMs});
  return *this;
}

namespace {

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

Reply Reply::WithLength(const std::string& body, int status) {
  return Raw(
      "HTTP/1.0 " + std::to_string(status) + " " + Reason(status) +
          "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()),
      body);
}

Reply Reply::WithoutLength(const std::string& body) {
  // With no length in the head, the close of the connection is the only mark of where the body
  // ends.
  return Raw("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream", body);
}

Reply Reply::Chunked(const std::vector<std::string>& chunks) {
  static const char* kHex = "0123456789abcdef";
  std::string body;
  for (const std::string& chunk : chunks) {
    std::string size;
    // Builds the size in hex from the lowest digit up, putting each new digit in front: 26 gives
    // "a" (26 % 16 = 10), then "1a". A size of 0 leaves the string empty.
    for (size_t n = chunk.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    if (size.empty()) continue;  // an empty chunk would end the body early
    body += size + "\r\n" + chunk + "\r\n";
  }
  body += "0\r\n\r\n";
  // Chunked coding belongs to HTTP/1.1, so this head does not use 1.0 as the other ready-made
  // replies do.
  return Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", body);
}

Reply Reply::NotFound() { return ErrorPage(404); }

Reply Reply::ErrorPage(int status) {
  const std::string line = std::to_string(status) + " " + Reason(status);
  const std::string body = "<html><body>" + line + "</body></html>";
  return Raw(
      "HTTP/1.0 " + line + "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()),
      body);
}

Reply Reply::HtmlPage() {
  const std::string body =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n<html><head><title>Error</title></head>"
      "<body>Service unavailable</body></html>\n";
  return Raw("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()),
             body);
}

// A reply without steps: the worker still reads and records the request, then closes because there
// is nothing to run.
Reply Reply::CloseAtOnce() { return Reply(); }

Reply Reply::Raw(const std::string& head, const std::string& body) {
  Reply reply;
  reply.Send(head + "\r\n\r\n" + body);
  return reply;
}

std::string FixtureServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FixtureServer::Enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FixtureServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

void FixtureServer::SetHandler(std::function<Reply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<ReceivedRequest> FixtureServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The wait releases mutex_, so workers can record meanwhile. The count covers the server's whole
// life, so requests that came before the call are included.
bool FixtureServer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() >= count; });
}

int FixtureServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

Reply FixtureServer::Choose(const ReceivedRequest& request) {
  std::function<Reply(const ReceivedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      Reply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    if (auto route = routes_.find(request.path); route != routes_.end()) return route->second;
    handler = handler_;
  }
  return handler ? handler(request) : Reply::NotFound();
}

namespace {

#if defined(_WIN32)
// Socket handles are kept as int: Windows guarantees a handle's value fits in 32 bits.
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSocketFlags = 0;
using socklen_t = int;
using ssize_t = int;
int Poll(pollfd* fds, unsigned long count, int timeout) { return ::WSAPoll(fds, count, timeout); }
void CloseSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int NewSocket() {
  // Winsock is started once per process and stays up until it ends.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int Accept(int listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
void SetNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}
bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
int Poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
void CloseSocket(int fd) { ::close(fd); }
int NewSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int Accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
void SetNonBlocking(int) {}
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
#endif

pollfd Waiting(int fd, short events) {
  pollfd waiting{};
  waiting.fd = fd;
  waiting.events = events;
  return waiting;
}

pollfd Readable(int fd) { return Waiting(fd, POLLIN); }

// Fills method, target, path and query from the request line.
void SplitRequestLine(ReceivedRequest& request) {
  std::string line = request.bytes.substr(0, request.bytes.find("\r\n"));
  auto space = line.find(' ');
  // A line without a space leaves the other fields empty; the request is still recorded and
  // answered.
  if (space == std::string::npos) return;
  request.method = line.substr(0, space);
  auto second = line.find(' ', space + 1);
  request.target =
      line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
  std::string rest = request.target;
  if (rest.starts_with("http://")) {
    auto slash = rest.find('/', 7);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  auto question = rest.find('?');
  request.path = rest.substr(0, question);
  request.query = question == std::string::npos ? "" : rest.substr(question + 1);
}

size_t DeclaredBodyLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Header names are case-insensitive, hence the lowered copy. The leading line break makes the
  // name match only at the start of a line, so "X-Content-Length:" is not taken for it.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  size_t value = 0;
  // 17 is the length of the searched text including its line break. Once the value reaches 2^24 no
  // more digits are read, so a long number cannot overflow.
  for (size_t i = at + 17; i < lower.size() && value < (1u << 24); ++i) {
    if (lower[i] == ' ') continue;
    if (lower[i] < '0' || lower[i] > '9') break;
    value = value * 10 + static_cast<size_t>(lower[i] - '0');
  }
  return value;
}

// Connection sockets do not block: a blocking send to a client that stopped reading is not
// woken by shutdown() everywhere (Wine keeps it waiting), which would hang the server's stop.
bool SendAll(int fd, const std::string& bytes, const std::function<bool()>& stopping) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, static_cast<int>(bytes.size() - sent), kNoSignal);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || !WouldBlock() || stopping()) return false;
    pollfd waiting = Waiting(fd, POLLOUT);
    Poll(&waiting, 1, 20);
  }
  return true;
}

}  // namespace

FixtureServer::FixtureServer() {
  int fd = NewSocket();
  if (fd < 0) return;
#if !defined(_WIN32)
  // On Windows this option would let another socket take the port while it is in use.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(fd);
    return;
  }
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FixtureServer::~FixtureServer() { Stop(); }

void FixtureServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Unblocks workers stuck in a send to a client that stopped reading.
    for (int fd : open_) ::shutdown(fd, kShutBoth);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  if (listener_ >= 0) CloseSocket(listener_);
  listener_ = -1;
}

void FixtureServer::AcceptLoop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting = Readable(listener_);
    if (Poll(&waiting, 1, 20) <= 0) continue;
    int fd = Accept(listener_);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      CloseSocket(fd);
      return;
    }
    // Small scripted writes must reach the client as separate pieces.
    SetNonBlocking(fd);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    const int sequence = connections_++;
    open_.push_back(fd);
    workers_.emplace_back([this, fd, sequence] { ServeConnection(fd, sequence); });
  }
}

void FixtureServer::ServeConnection(int fd, int sequence) {
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Read the head, then as much body as it announces.
  ReceivedRequest request;
  size_t headEnd = std::string::npos;
  size_t want = 0;
  char buffer[4096];
  while (!stopping()) {
    if (headEnd != std::string::npos && request.bytes.size() >= headEnd + want) break;
    pollfd waiting = Readable(fd);
    if (Poll(&waiting, 1, 20) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && WouldBlock()) continue;
    if (n <= 0) break;
    request.bytes.append(buffer, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      auto blank = request.bytes.find("\r\n\r\n");
      if (blank != std::string::npos) {
        headEnd = blank + 4;
        want = DeclaredBodyLength(request.bytes.substr(0, headEnd));
      } else if (request.bytes.size() > (1u << 20)) {
        break;
      }
    }
  }
  bool complete = headEnd != std::string::npos && request.bytes.size() >= headEnd + want;
  if (complete) {
    SplitRequestLine(request);
    {
      std::lock_guard lock(mutex_);
      const auto later = std::upper_bound(requestSequence_.begin(), requestSequence_.end(), sequence);
      requests_.insert(requests_.begin() + (later - requestSequence_.begin()), request);
      requestSequence_.insert(later, sequence);
    }
    arrived_.notify_all();
    Reply reply = Choose(request);
    for (const Reply::Step& step : reply.Steps()) {
      if (stopping()) break;
      if (step.kind == Reply::Step::Kind::Send) {
        if (!SendAll(fd, step.bytes, stopping)) break;
      } else if (step.kind == Reply::Step::Kind::File) {
        std::ifstream file(step.bytes, std::ios::binary);
        std::string piece(size_t{1} << 20, '\0');
        bool sent = static_cast<bool>(file);
        while (sent && file) {
          file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
          const auto got = static_cast<size_t>(file.gcount());
          if (got == 0) break;
          sent = SendAll(fd, got == piece.size() ? piece : piece.substr(0, got), stopping);
        }
        if (!sent) break;
      } else if (step.kind == Reply::Step::Kind::Pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
      } else if (step.kind == Reply::Step::Kind::Repeat) {
        // A client that closes makes the send fail (or the server stops it).
        while (SendAll(fd, step.bytes, stopping)) {
          if (step.milliseconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
        }
        break;
      } else {
        // Stall: hold the connection until the client goes away or the server stops.
        while (!stopping()) {
          pollfd waiting = Readable(fd);
          if (Poll(&waiting, 1, 20) <= 0) continue;
          const auto n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n == 0 || (n < 0 && !WouldBlock())) break;
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  CloseSocket(fd);
}

namespace {

// A socket bound to an ephemeral loopback port, not listening; -1 and port 0 on failure.
int BindEphemeral(int* port) {
  *port = 0;
  int fd = NewSocket();
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    CloseSocket(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int FixtureServer::UnusedPort() {
  int port = 0;
  const int fd = BindEphemeral(&port);
  if (fd >= 0) CloseSocket(fd);
  return port;
}

int FixtureServer::ClosedPort() {
  // The socket stays open until the process ends, so the port keeps refusing.
  static const int port = [] {
    int bound = 0;
    BindEphemeral(&bound);
    return bound;
  }();
  return port;
}

namespace {

// Starts a non-blocking connect; false when it failed at once.
bool StartConnect(int fd, int port) {
#if defined(_WIN32)
  SetNonBlocking(fd);
#else
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
#if defined(_WIN32)
  return WouldBlock();
#else
  return errno == EINPROGRESS;
#endif
}

}  // namespace

SilentPort::SilentPort() {
  int fd = BindEphemeral(&port_);
  if (fd < 0) return;
  listener_ = fd;
  if (::listen(fd, 0) != 0) return;
  // Connects complete while the queue has room; the first one left waiting shows it full. A
  // system that grants more room than asked gets a few more fillers.
  for (int i = 0; i < 64 && !ready_; ++i) {
    const int filler = NewSocket();
    if (filler < 0) return;
    fillers_.push_back(filler);
    if (!StartConnect(filler, port_)) return;
    pollfd waiting = Waiting(filler, POLLOUT);
    ready_ = Poll(&waiting, 1, 300) == 0;
  }
}

SilentPort::~SilentPort() {
  for (int filler : fillers_) CloseSocket(filler);
  if (listener_ >= 0) CloseSocket(listener_);
}

}  // namespace korvalume::testing
