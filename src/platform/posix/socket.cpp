// Berkeley sockets behind the TCP client socket.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvalume::platform {

namespace {

// Resolves host names and runs one IPv4 TCP connection over a descriptor held in handle_. Create
// must come before Connect and the transfers; without a descriptor these fail with EBADF. Failures
// leave their reason in errno, which LastSocketError reads, so it has to be asked before other
// calls change it. Name lookup is the exception: it reports only success or not.
int Fd(intptr_t native) { return static_cast<int>(native); }

}  // namespace

int SocketTraits::Close(Native socket) {
  if (::close(Fd(socket)) == 0) return 0;
  // On Linux the descriptor is already released when close reports EINTR; closing again could hit
  // a number another thread has just been given.
  return errno == EINTR ? 0 : errno;
}

bool SocketLayerStart() { return true; }

int SocketLayerEnd() { return 0; }

int LastSocketError() { return errno; }

namespace {

// getaddrinfo for one IPv4 stream address; `flags` narrows it (AI_NUMERICHOST reads a dotted
// address without asking any resolver). EAI_* from getaddrinfo, or EAI_NONAME without an IPv4
// entry.
int LookUp(const std::string& host, int flags, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) return rc;
  int outcome = EAI_NONAME;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      address = in.sin_addr.s_addr;
      outcome = 0;
      break;
    }
  }
  freeaddrinfo(result);
  return outcome;
}

bool Resolvable(const std::string& host) { return !host.empty() && host.find('\0') == std::string::npos; }

}  // namespace

struct HostLookup::State {
  std::mutex mutex;
  std::condition_variable ended;
  LookupStatus status = LookupStatus::Pending;
  uint32_t address = 0;
};

HostLookup::HostLookup(const std::string& host) : state_(std::make_shared<State>()) {
  State& state = *state_;
  if (!Resolvable(host)) {
    state.status = LookupStatus::Failed;
    return;
  }
  uint32_t address = 0;
  const int numeric = LookUp(host, AI_NUMERICHOST, address);
  if (numeric == 0) {
    state.address = address;
    state.status = LookupStatus::Found;
    return;
  }
  // Only a name goes to the resolver; anything else that could not be read is no address.
  if (numeric != EAI_NONAME) {
    state.status = LookupStatus::Failed;
    return;
  }
  // The thread holds the state with its own reference, so an abandoned lookup costs nothing but
  // the thread, which ends when the resolver returns.
  auto run = [shared = state_, host] {
    uint32_t resolved = 0;
    const bool found = LookUp(host, 0, resolved) == 0;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->address = resolved;
    shared->status = found ? LookupStatus::Found : LookupStatus::Failed;
    shared->ended.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the lookup holds the caller instead, as a plain resolve would.
    run();
  }
}

HostLookup::~HostLookup() = default;

LookupStatus HostLookup::Wait(uint32_t timeoutMs, uint32_t& address) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [this] { return state_->status != LookupStatus::Pending; });
  if (state_->status == LookupStatus::Found) address = state_->address;
  return state_->status;
}

bool TcpSocket::Create() {
  handle_.reset();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  handle_.reset(fd);
  return true;
}

bool TcpSocket::SetNonBlocking() {
  if (!handle_) {
    errno = EBADF;
    return false;
  }
  int flags = ::fcntl(Fd(handle_.get()), F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(Fd(handle_.get()), F_SETFL, flags | O_NONBLOCK) == 0;
}

ConnectStatus TcpSocket::StartConnect(uint32_t address, int port) {
  if (!handle_) {
    errno = EBADF;
    return ConnectStatus::Failed;
  }
  if (port < 1 || port > 65535) {
    errno = EINVAL;
    return ConnectStatus::Failed;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = address;
  if (::connect(Fd(handle_.get()), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return ConnectStatus::Connected;
  // A signal during a non-blocking connect leaves the handshake running, as EINPROGRESS does.
  return errno == EINPROGRESS || errno == EINTR ? ConnectStatus::Pending : ConnectStatus::Failed;
}

ConnectStatus TcpSocket::WaitConnected(uint32_t timeoutMs) {
  if (!handle_) {
    errno = EBADF;
    return ConnectStatus::Failed;
  }
  pollfd entry{};
  entry.fd = Fd(handle_.get());
  entry.events = POLLOUT;
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  const int rc = ::poll(&entry, 1, timeout);
  if (rc == 0 || (rc < 0 && errno == EINTR)) return ConnectStatus::Pending;
  if (rc < 0) return ConnectStatus::Failed;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(Fd(handle_.get()), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return ConnectStatus::Failed;
  if (error != 0) {
    errno = error;
    return ConnectStatus::Failed;
  }
  return ConnectStatus::Connected;
}

int64_t TcpSocket::Send(const void* data, size_t size) {
  if (!handle_) {
    errno = EBADF;
    return -1;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE that could end the
    // process. Fewer bytes than asked may be sent.
    sent = ::send(Fd(handle_.get()), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return static_cast<int64_t>(sent);
}

ReceiveResult TcpSocket::Receive(void* buffer, size_t capacity) {
  ReceiveResult result;
  if (!handle_) {
    errno = EBADF;
    return result;
  }
  ssize_t got;
  do {
    got = ::recv(Fd(handle_.get()), buffer, capacity, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    result.status = ReceiveStatus::Data;
    result.size = static_cast<size_t>(got);
  } else if (got == 0) {
    // A zero-byte request also returns 0, so only a non-zero capacity proves that the peer has
    // finished sending.
    result.status = capacity == 0 ? ReceiveStatus::WouldBlock : ReceiveStatus::Closed;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    result.status = ReceiveStatus::WouldBlock;
  }
  return result;
}

WaitStatus TcpSocket::WaitReadable(uint32_t timeoutMs) {
  if (!handle_) {
    errno = EBADF;
    return WaitStatus::Error;
  }
  pollfd entry{};
  entry.fd = Fd(handle_.get());
  entry.events = POLLIN;
  const int timeout = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  const int rc = ::poll(&entry, 1, timeout);
  if (rc > 0) return WaitStatus::Ready;
  if (rc == 0 || errno == EINTR) return WaitStatus::TimedOut;
  return WaitStatus::Error;
}

int TcpSocket::Shutdown() {
  if (!handle_) {
    errno = EBADF;
    return -1;
  }
  // Ends both directions but keeps the descriptor, which Close still has to release.
  return ::shutdown(Fd(handle_.get()), SHUT_RDWR);
}

int TcpSocket::Close() {
  if (!handle_) return 0;
  int error = handle_.Close();
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace korvalume::platform
