// Minimal HTTP/1.0 client over a non-blocking socket, polled from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/byte_buffer.h"
#include "platform/socket.h"

namespace korvalume {

/// Where a connection stands.
enum class ConnectionState { Closed, Open, Sent, Failed };

/// What an exchange must keep to; one that breaks a limit ends without a body. A zero turns a
/// limit off.
struct TransferLimits {
  /// Longest wait for the name lookup and the connect of one socket together: a host that drops
  /// the handshake silently (or a resolver that does not answer) would otherwise hold the
  /// request for the system's own time-out of minutes, while a reachable one answers within a
  /// few round trips.
  uint32_t connectMs = 15000;
  /// Longest wait from the sent request to the first byte of the answer: a server that accepts
  /// and says nothing for this long is not going to answer, and any working server, even over a
  /// slow mobile link, answers within a few seconds.
  uint32_t firstByteMs = 15000;
  /// Fewer bytes than this rate over one window counts as a stall: a byte a second would never
  /// finish a packet, while any link worth using moves far more.
  uint32_t lowSpeedBytesPerSecond = 1024;
  /// The window the rate is averaged over, long enough that a short hiccup of a working link
  /// is not taken for a stall.
  uint32_t lowSpeedWindowMs = 30000;
  /// Longest body accepted, refused as soon as the answer passes it; 0 sets no limit beyond
  /// the connection's own.
  int64_t maxBodyBytes = 0;
};

/// Why an exchange was ended by the client.
enum class Refusal {
  None,
  TooLong,      // the body passed its limit (or announced that it would)
  NoFirstByte,  // nothing arrived before the first-byte deadline
  TooSlow,      // the answer fell below the low-speed rule
};

/// Where a body too large to hold in memory goes as it arrives. Called on whatever thread steps
/// the connection, in order, with the body's bytes only (no head, no chunk framing).
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// Takes the body's next bytes; false ends the exchange without a body.
  virtual bool Take(const uint8_t* data, size_t size) = 0;
};

/// HTTP over one TCP socket. Responses are framed by Content-Length, by the chunked coding or
/// by the server closing. Every failure ends the exchange without a body; nothing is thrown.
class HTTPConnection final {
 public:
  /// Bytes read by one poll step at most.
  static constexpr size_t kReceiveChunk = 65536;
  /// A head (status line and headers) longer than this is not a response we can use.
  static constexpr size_t kMaxHeadBytes = 65536;

  /// A closed connection. keepOpen keeps the socket open after an exchange for the next one.
  explicit HTTPConnection(bool keepOpen);
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;
  /// Closes the socket as Close does.
  ~HTTPConnection();

  /// Stores the server and the request target (path plus query, beginning with "/"), and
  /// forgets any proxy.
  void SetServer(const std::string& host, int32_t port, const std::string& path);
  /// Stores the proxy; an empty host or a port of 0 means none.
  void SetProxy(const std::string& proxyHost, int32_t proxyPort);
  /// Sends one request (a form POST when postData is not empty); false when it could not be
  /// started (a request is outstanding, or no connection could be made). Opening the socket
  /// waits for the name lookup and the connect, up to the limits' connect time each time.
  bool StartRequest(const std::string& postData);
  /// A flag that, once set, ends a running lookup or connect within a few milliseconds as a
  /// failure, without log lines: the owner has given up on the exchange. Null for none.
  void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
  /// A flag set once the connect to the server (or proxy) has been asked of the system, before
  /// it is waited for: connections dialled one after another once this is set reach a server
  /// in that order, without waiting for a round trip each. Null for none.
  void SetDialedFlag(std::atomic<bool>* dialed) { dialed_ = dialed; }
  /// One poll step; true when the exchange is finished. `body` receives the body of a
  /// complete status-200 response and is left alone otherwise; with a sink it stays empty and
  /// the body went to the sink (see Sunk).
  bool Receive(ByteBuffer& body);
  /// Waits up to `timeoutMs` for the running exchange's next bytes or the server's close, so
  /// a caller can sleep on the socket between steps instead of asking it again and again.
  /// Returns at once without an open socket: the next step then finishes.
  void WaitForData(uint32_t timeoutMs);
  /// Closes the connection.
  void Close();
  /// Status code of the last parsed response; 0 when none.
  int32_t StatusCode() const { return status_; }
  /// Bytes received so far for the running response, headers included.
  int64_t BytesReceived() const;
  /// The bytes the running response will have in all, headers included, once its head has
  /// announced the body's length; -1 before that and for a body without one.
  int64_t BytesExpected() const;
  /// From the next exchange on, a status-200 body goes to `sink` (null: into memory, as
  /// before), which lifts the limit of what memory holds; the sink must outlive the exchanges.
  void SetBodySink(BodySink* sink) { sink_ = sink; }
  /// The last exchange's whole body went to the sink: this many bytes.
  bool Sunk() const { return sunk_; }
  int64_t SunkBytes() const { return sunkBytes_; }
  /// The last exchange ended because the sink refused bytes.
  bool SinkRefused() const { return sinkRefused_; }
  /// The first bytes (up to 16) the sink was given in the last exchange.
  const std::string& SunkHead() const { return sunkHead_; }
  /// The limits for the next and the running exchange.
  void SetLimits(const TransferLimits& limits) { limits_ = limits; }
  /// Why the last exchange was ended by this side; None when it was not.
  Refusal Refused() const { return refusal_; }

  const std::string& Host() const { return host_; }
  int32_t Port() const { return port_; }
  const std::string& ProxyHost() const { return proxyHost_; }
  int32_t ProxyPort() const { return proxyPort_; }
  const std::string& Path() const { return path_; }

  /// Opens the socket to the proxy (when one is set, useProxy is true and it has not failed
  /// before) or to the server. False on any failure, logged on the "net" channel; a failed
  /// connect to the proxy marks the proxy failed for the life of this connection. A lookup or
  /// connect past the connect time fails as one the system gave up on.
  bool SocketOpen(bool useProxy);
  /// Sends the bytes with one send call; false unless all of them were accepted.
  bool SocketSend(const std::string& bytes);
  /// Shuts down and closes the socket; logs each failing step. Always 0.
  int SocketClose();

  ConnectionState State() const { return state_; }
  bool ProxyFailed() const { return proxyFailed_; }

 private:
  enum class Parse { Incomplete, Complete, Malformed, TooLong };

  bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }
  /// The next wait of a lookup or connect that began at `beginTick`: a short slice, so a stop is
  /// seen soon, and never past the connect time; 0 once that has passed or a stop was asked.
  uint32_t NextConnectWait(uint32_t beginTick) const;
  bool ReceiveStep(ByteBuffer& body);
  Parse ParseResponse();
  Parse ParseHead();
  Parse WalkChunks();
  bool ExtractBody(ByteBuffer& body);
  /// Room for at least one more receive, by doubling up to ReceiveCeiling.
  void GrowReceived();
  size_t ReceiveCeiling() const;
  /// What a body at its limit needs with sound framing; at most ReceiveCeiling.
  size_t SoundCeiling() const;
  void ResetResponse();
  /// Forgets the received bytes (and the head cut from them).
  void DropReceived();
  std::string RequestText(const std::string& postData) const;
  /// Whether the waiting exchange has run out of time; updates the low-speed window.
  Refusal CheckPace();
  /// A chunked body's framing has outgrown its limit.
  bool TooMuchFraming() const;
  /// A status-200 body on its way to the sink: hands on what has arrived and drops it.
  Parse StreamBody();
  bool Sink(const uint8_t* data, size_t size);
  /// Ends the exchange without a body for the given reason; always true (finished).
  bool Refuse(Refusal why);

  std::string host_;
  int32_t port_ = 0;
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  std::string path_;
  ConnectionState state_ = ConnectionState::Closed;
  platform::TcpSocket socket_;
  bool layerStarted_ = false;
  ByteBuffer received_;
  // Head bytes already cut from the front of received_ (a framed body keeps only itself).
  int32_t droppedHead_ = 0;
  // Body bytes (and chunk framing) handed to the sink and dropped from received_.
  int64_t streamed_ = 0;
  bool keepOpen_;
  bool proxyFailed_ = false;
  int32_t status_ = 0;
  bool complete_ = false;
  int32_t headerLength_ = 0;
  int64_t contentLength_ = 0;
  int32_t chunked_ = 0;

  // Parse progress kept between poll steps, so each byte of the head and of the chunk
  // framing is examined once.
  bool headComplete_ = false;
  bool hasContentLength_ = false;
  bool chunkedMalformed_ = false;
  size_t chunkWalk_ = 0;
  int64_t chunkSum_ = 0;

  BodySink* sink_ = nullptr;
  bool sunk_ = false;
  bool sinkFailed_ = false;
  bool sinkRefused_ = false;  // sinkFailed_ as the exchange ended, kept past the reset
  int64_t sunkBytes_ = 0;
  int64_t chunkLeft_ = 0;     // data still due of the chunk being streamed
  bool chunkEndDue_ = false;  // its CR LF is still to come
  std::string sunkHead_;

  TransferLimits limits_;
  const std::atomic<bool>* stop_ = nullptr;
  std::atomic<bool>* dialed_ = nullptr;
  Refusal refusal_ = Refusal::None;
  // Pace of the running exchange: when the request left, bytes of the answer so far, and the
  // start of the low-speed window with the byte count it began at.
  uint32_t sentTick_ = 0;
  int64_t answerBytes_ = 0;
  uint32_t windowTick_ = 0;
  int64_t windowBytes_ = 0;
};

}  // namespace korvalume
