// Windows Sockets behind the TCP client socket; each socket starts and ends the layer itself.
#include "platform/socket.h"

#include <climits>
#include <cstring>
#include <memory>

#include "platform/win32/windows_api.h"
// With WIN32_LEAN_AND_MEAN, windows.h leaves the socket headers out, so they may follow it.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace korvalume::platform {

namespace {

// Wraps the Winsock calls of an IPv4 TCP client: ResolveIPv4 turns a host name into an address,
// Create makes the socket, Connect takes that address, and Send and Receive then move bytes until
// Shutdown and Close. SocketLayerStart has to succeed before the rest. Handles are kept as
// intptr_t and cast back to SOCKET for each call. When a socket method fails, the reason stays in
// the thread's Winsock error, which LastSocketError reads.
SOCKET Native(intptr_t socket) { return static_cast<SOCKET>(socket); }

// Winsock takes lengths as int, so a larger size is cut to INT_MAX. A call may therefore move less
// than was asked, and the caller has to continue from the returned count.
int ClampedLength(size_t size) {
  return static_cast<int>(size > static_cast<size_t>(INT_MAX) ? INT_MAX : size);
}

}  // namespace

int SocketTraits::Close(Native socket) {
  if (::closesocket(platform::Native(socket)) == 0) return 0;
  return ::WSAGetLastError();
}

// Winsock counts successful starts, so each one needs its own SocketLayerEnd.
bool SocketLayerStart() {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(1, 0), &data) == 0;
}

int SocketLayerEnd() { return ::WSACleanup(); }

int LastSocketError() { return ::WSAGetLastError(); }

namespace {

// getaddrinfo for one IPv4 stream address; `flags` narrows it (AI_NUMERICHOST reads a dotted
// address without asking any resolver). The call's error, or EAI_NONAME without an IPv4 entry.
int LookUp(const std::string& host, int flags, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) return rc;
  int outcome = EAI_NONAME;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr &&
        entry->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ai_addr, sizeof in);
      address = in.sin_addr.s_addr;
      outcome = 0;
      break;
    }
  }
  ::freeaddrinfo(result);
  return outcome;
}

bool Resolvable(const std::string& host) { return !host.empty() && host.find('\0') == std::string::npos; }

}  // namespace

struct HostLookup::State {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE ended = CONDITION_VARIABLE_INIT;
  LookupStatus status = LookupStatus::Pending;
  uint32_t address = 0;
  std::string host;

  void Run() {
    uint32_t resolved = 0;
    bool found = false;
    // The socket layer stays started for the thread's own call, whatever the caller ends meanwhile.
    if (SocketLayerStart()) {
      found = LookUp(host, 0, resolved) == 0;
      SocketLayerEnd();
    }
    AcquireSRWLockExclusive(&lock);
    address = resolved;
    status = found ? LookupStatus::Found : LookupStatus::Failed;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&ended);
  }

  static DWORD WINAPI Thread(LPVOID parameter) {
    // The thread's own reference: an abandoned lookup's state lives until the resolver returns.
    std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(parameter));
    (*self)->Run();
    return 0;
  }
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
  state.host = host;
  auto* reference = new std::shared_ptr<State>(state_);
  HANDLE thread = CreateThread(nullptr, 0, &State::Thread, reference, 0, nullptr);
  if (thread == nullptr) {
    delete reference;
    // No thread to spare: the lookup holds the caller instead, as a plain resolve would.
    state.Run();
    return;
  }
  CloseHandle(thread);
}

HostLookup::~HostLookup() = default;

LookupStatus HostLookup::Wait(uint32_t timeoutMs, uint32_t& address) {
  State& state = *state_;
  AcquireSRWLockExclusive(&state.lock);
  const DWORD begin = GetTickCount();
  while (state.status == LookupStatus::Pending) {
    const DWORD spent = GetTickCount() - begin;
    if (spent >= timeoutMs) break;
    SleepConditionVariableSRW(&state.ended, &state.lock, timeoutMs - spent, 0);
  }
  const LookupStatus status = state.status;
  if (status == LookupStatus::Found) address = state.address;
  ReleaseSRWLockExclusive(&state.lock);
  return status;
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

bool TcpSocket::SetNonBlocking() {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return false;
  }
  u_long on = 1;
  return ::ioctlsocket(Native(handle_.get()), FIONBIO, &on) == 0;
}

ConnectStatus TcpSocket::StartConnect(uint32_t address, int port) {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return ConnectStatus::Failed;
  }
  if (port < 1 || port > 65535) {
    ::WSASetLastError(WSAEINVAL);
    return ConnectStatus::Failed;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = ::htons(static_cast<u_short>(port));
  target.sin_addr.s_addr = address;
  if (::connect(Native(handle_.get()), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
    return ConnectStatus::Connected;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStatus::Pending : ConnectStatus::Failed;
}

ConnectStatus TcpSocket::WaitConnected(uint32_t timeoutMs) {
  if (!handle_) {
    ::WSASetLastError(WSAENOTSOCK);
    return ConnectStatus::Failed;
  }
  // A connect that ends well makes the socket writable; one that fails shows in the
  // exception set.
  const SOCKET s = Native(handle_.get());
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  fd_set failed = writable;
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<long>(timeoutMs % 1000) * 1000;
  const int rc = ::select(0, nullptr, &writable, &failed, &timeout);
  if (rc == 0) return ConnectStatus::Pending;
  if (rc == SOCKET_ERROR) return ConnectStatus::Failed;
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return ConnectStatus::Failed;
  if (FD_ISSET(s, &failed) || error != 0) {
    ::WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
    return ConnectStatus::Failed;
  }
  return ConnectStatus::Connected;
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
    // recv gives 0 both when the peer has closed and when no bytes were asked for. With a capacity
    // of 0 it says nothing about the peer, so that case must not be reported as Closed.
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
  // Closing without a socket counts as success, so a repeated Close does no harm, whereas Shutdown
  // fails with WSAENOTSOCK.
  if (!handle_) return 0;
  int error = handle_.Close();
  if (error == 0) return 0;
  ::WSASetLastError(error);
  return -1;
}

}  // namespace korvalume::platform
