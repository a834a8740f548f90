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
#include <climits>
#include <cstring>

namespace korvalume::platform {

namespace {

int Fd(intptr_t native) { return static_cast<int>(native); }

}  // namespace

int SocketTraits::Close(Native socket) {
  if (::close(Fd(socket)) == 0) return 0;
  return errno == EINTR ? 0 : errno;
}

bool SocketLayerStart() { return true; }

int SocketLayerEnd() { return 0; }

int LastSocketError() { return errno; }

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  address = 0;
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      address = in.sin_addr.s_addr;
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

bool TcpSocket::Create() {
  handle_.reset();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  handle_.reset(fd);
  return true;
}

bool TcpSocket::Connect(uint32_t address, int port) {
  if (!handle_) {
    errno = EBADF;
    return false;
  }
  if (port < 1 || port > 65535) {
    errno = EINVAL;
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = address;
  int rc;
  do {
    rc = ::connect(Fd(handle_.get()), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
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

int64_t TcpSocket::Send(const void* data, size_t size) {
  if (!handle_) {
    errno = EBADF;
    return -1;
  }
  ssize_t sent;
  do {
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
