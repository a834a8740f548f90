// IPv4 TCP client socket: a name lookup that can be given up, a non-blocking connect, send and
// receive, and waits with a deadline for the connect and the next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/handle.h"

namespace korvalume::platform {

/// Native socket handles (a descriptor on POSIX, a SOCKET on Windows); -1 holds nothing.
struct SocketTraits {
  using Native = intptr_t;
  static constexpr Native Invalid() { return -1; }
  /// Closes the socket; 0 on success, else the native error code.
  static int Close(Native socket);
};

/// Starts the socket layer for one socket (Windows Sockets 1.0); false when it cannot be
/// started. POSIX has nothing to start and always succeeds.
bool SocketLayerStart();

/// Ends one successful SocketLayerStart; 0 on success, else the layer's return value.
int SocketLayerEnd();

/// The socket layer's most recent error code (errno / WSAGetLastError).
int LastSocketError();

/// Where a name lookup stands.
enum class LookupStatus {
  Found,    // the address is there
  Failed,   // the name cannot be resolved or has no IPv4 address
  Pending,  // the system's resolver is still at it
};

/// One name lookup that the caller can wait for in slices and give up on. The system's resolver
/// can hold a call for many seconds and nothing cuts it short, so a name is looked up on a thread
/// of its own that an abandoned lookup leaves to finish (and clean up) by itself. A dotted
/// address is read at once, without a thread; when no thread can be started the lookup runs on
/// the caller.
class HostLookup {
 public:
  /// Starts looking `host` (a name or a dotted address) up; an empty one, or one holding a NUL,
  /// fails at once.
  explicit HostLookup(const std::string& host);
  /// Never waits for the resolver.
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  /// Waits up to `timeoutMs` for the lookup to end; `address` (network byte order) is set once
  /// it is Found.
  LookupStatus Wait(uint32_t timeoutMs, uint32_t& address);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Outcome of a connect that may still be under way.
enum class ConnectStatus {
  Connected,  // the connection stands
  Pending,    // the handshake is still running
  Failed,     // refused, unreachable or given up by the system; LastSocketError() tells which
};

/// Outcome of one receive call.
enum class ReceiveStatus {
  Data,        // `size` bytes arrived
  WouldBlock,  // nothing there yet
  Closed,      // the peer closed its side; no more data will come
  Error,       // any other failure; LastSocketError() tells which
};

struct ReceiveResult {
  ReceiveStatus status = ReceiveStatus::Error;
  size_t size = 0;
};

/// Outcome of waiting for a socket to become readable.
enum class WaitStatus {
  Ready,     // a receive would not block: data, the peer's close or an error waits
  TimedOut,  // nothing happened within the time (or a signal cut the wait short)
  Error,     // the wait itself failed; LastSocketError() tells which
};

/// One IPv4 TCP client socket. Every operation on a socket that was not created fails.
class TcpSocket {
 public:
  TcpSocket() = default;
  TcpSocket(TcpSocket&&) noexcept = default;
  TcpSocket& operator=(TcpSocket&&) noexcept = default;

  /// Creates the stream socket; false (nothing held) on failure.
  bool Create();

  /// Switches to non-blocking mode; false on failure.
  bool SetNonBlocking();

  /// Starts connecting a non-blocking socket: Connected when the system finished at once,
  /// Pending while the handshake runs (WaitConnected tells the end), Failed otherwise. A port
  /// outside 1..65535 fails without any connection attempt.
  ConnectStatus StartConnect(uint32_t address, int port);

  /// Waits up to `timeoutMs` for a started connect to end; Pending when it has not. Asked once
  /// the connect has ended, it tells that end only the first time.
  ConnectStatus WaitConnected(uint32_t timeoutMs);

  /// One send call; the number of bytes the system accepted, or -1 on failure. A peer that
  /// has gone away yields -1, never a signal.
  int64_t Send(const void* data, size_t size);

  /// One receive call of at most `capacity` bytes.
  ReceiveResult Receive(void* buffer, size_t capacity);

  /// Waits until a receive would not block or `timeoutMs` milliseconds have passed.
  WaitStatus WaitReadable(uint32_t timeoutMs);

  /// Shuts both directions down; 0 on success, else the call's return value (-1).
  int Shutdown();

  /// Closes the socket; 0 on success or when nothing was held, else -1.
  int Close();

  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  ScopedHandle<SocketTraits> handle_;
};

}  // namespace korvalume::platform
