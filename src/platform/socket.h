// IPv4 TCP client socket: blocking resolve and connect, then non-blocking send and receive, and a
// wait with a deadline for the next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// Resolves a host name or dotted address to its first IPv4 address (network byte order);
/// false when the name cannot be resolved or has no IPv4 address.
bool ResolveIPv4(const std::string& host, uint32_t& address);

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

  /// Connects, blocking with the system's own time-out. A port outside 1..65535 fails
  /// without any connection attempt.
  bool Connect(uint32_t address, int port);

  /// Switches to non-blocking mode; false on failure.
  bool SetNonBlocking();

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
