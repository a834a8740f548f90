// Windows Sockets behind the TCP client socket; each socket starts and ends the layer itself.
#include "platform/socket.h"

#include <climits>
#include <cstring>

#include "platform/win32/windows_api.h"
// With WIN32_LEAN_AND_MEAN, windows.h leaves the socket headers out, so they may follow it.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace korvalume::platform {

namespace {

SOCKET Native(intptr_t socket) { return static_cast<SOCKET>(socket); }

int ClampedLength(size_t size) {
  return static_cast<int>(size > static_cast<size_t>(INT_MAX) ? INT_MAX : size);
}

}  // namespace

int SocketTraits::Close(Native socket) {
  if (::closesocket(platform::Native(socket)) == 0) return 0;
  return ::WSAGetLastError();
}

bool SocketLayerStart() {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(1, 0), &data) == 0;
}

int SocketLayerEnd() { return ::WSACleanup(); }

int LastSocketError() { return ::WSAGetLastError(); }

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  address = 0;
  if (host.empty() || host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      address = in.sin_addr.s_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(result);
  return found;
}

bool TcpSocket::Create() {
  handle_.reset();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  // Not inherited by the game or any other program started later.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  handle_.reset(static_cast<intptr_t>(s));
  return true;
}

bool TcpSocket::Connect(uint32_t address, int port) {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return false;
  }
  if (port < 1 || port > 65535) {
    ::WSASetLastError(WSAEINVAL);
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = ::htons(static_cast<u_short>(port));
  target.sin_addr.s_addr = address;
  return ::connect(Native(handle_.get()), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

bool TcpSocket::SetNonBlocking() {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return false;
  }
  u_long on = 1;
  return ::ioctlsocket(Native(handle_.get()), FIONBIO, &on) == 0;
}

int64_t TcpSocket::Send(const void* data, size_t size) {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  int sent = ::send(Native(handle_.get()), static_cast<const char*>(data), ClampedLength(size), 0);
  return sent == SOCKET_ERROR ? -1 : static_cast<int64_t>(sent);
}

ReceiveResult TcpSocket::Receive(void* buffer, size_t capacity) {
  ReceiveResult result;
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return result;
  }
  int got = ::recv(Native(handle_.get()), static_cast<char*>(buffer), ClampedLength(capacity), 0);
  if (got > 0) {
    result.status = ReceiveStatus::Data;
    result.size = static_cast<size_t>(got);
  } else if (got == 0) {
    result.status = capacity == 0 ? ReceiveStatus::WouldBlock : ReceiveStatus::Closed;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    result.status = ReceiveStatus::WouldBlock;
  }
  return result;
}

WaitStatus TcpSocket::WaitReadable(uint32_t timeoutMs) {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return WaitStatus::Error;
  }
  // select works with the 1.0 layer this socket starts; one socket never meets its set's limit.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(handle_.get()), &readable);
  fd_set failed = readable;
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
  const int rc = ::select(0, &readable, nullptr, &failed, &timeout);
  if (rc > 0) return WaitStatus::Ready;
  return rc == 0 ? WaitStatus::TimedOut : WaitStatus::Error;
}

int TcpSocket::Shutdown() {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return ::shutdown(Native(handle_.get()), SD_BOTH);
}

int TcpSocket::Close() {
  if (!handle_) return 0;
  int error = handle_.Close();
  if (error == 0) return 0;
  ::WSASetLastError(error);
  return -1;
}

}  // namespace korvalume::platform
