// HTTPRequest: one HTTP exchange, connected, sent and received on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_connection.h"
#include "platform/workers.h"

namespace korvalume {

/// One GET or form POST. The request starts at construction; the owner polls until Poll()
/// returns true and then reads Failed, Status, Data and Size. A retry is a new request.
///
/// The name lookup, the connect, the send and the receiving all run on a thread of the
/// request's own, so constructing a request never waits for the network: a host that drops the
/// handshake silently, or a slow resolver, would otherwise hold the owner's tick for the
/// system's time-out. The thread sleeps on the socket until bytes arrive: an owner that polls
/// once per 100 ms tick would otherwise leave a fast link idle between its polls, since the
/// system's receive buffer fills within milliseconds. The connection and the body belong to
/// that thread until it has finished; the owner sees only the running byte count, status and
/// refusal until then, and the whole result afterwards.
class HTTPRequest final {
 public:
  /// Configures a closing connection and starts it on the receiving thread, returning at once; a
  /// lookup, connect or send that fails ends the exchange, and Failed() says so once Poll() has
  /// seen it finished. An empty proxy host or port 0 means a direct connection. The connect and
  /// the answer are held to `limits`. With a `sink`, a status-200 body goes there as it arrives
  /// instead of into memory (see BodySink); the request keeps it until TakeSink.
  HTTPRequest(const std::string& host, int32_t port, const std::string& path, const std::string& postData,
              const std::string& proxyHost, int32_t proxyPort, const TransferLimits& limits = {},
              std::unique_ptr<BodySink> sink = nullptr);
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;
  /// Stops the receiving thread within a few milliseconds, also in the middle of a lookup or a
  /// connect, and destroys the connection, which closes its socket.
  ~HTTPRequest();

  /// Whether the exchange is finished (true on every later call too); never waits.
  bool Poll();
  /// Waits up to `timeoutMs` for the exchange to finish; true once it is.
  bool WaitFinished(uint32_t timeoutMs);
  /// The connect has been asked of the system (see HTTPConnection::SetDialedFlag); never
  /// waits. A server that accepts its connections in order sees requests dialled after this one
  /// after it.
  bool Dialed() const { return dialed_.load(std::memory_order_acquire); }
  /// No connection could be made or the request could not be sent; false until finished.
  bool Failed() const;
  /// Start of the body of a status-200 response; nullptr when the body is empty.
  const uint8_t* Data() const;
  /// Body length in bytes, also of a body that went to the sink.
  int64_t Size() const;
  /// A whole, non-empty status-200 body arrived: in memory (Data) or in the sink.
  bool HasBody() const { return Data() != nullptr || (BodyStored() && Size() > 0); }
  /// The whole status-200 body went to the sink.
  bool BodyStored() const;
  /// The body begins with these bytes (in memory or as the sink was given it).
  bool BodyBeginsWith(std::string_view prefix) const;
  /// The sink, once the exchange is finished; null before, or without one.
  const BodySink* Sink() const { return done_ ? sink_.get() : nullptr; }
  /// The finished exchange ended because the sink refused the body's bytes.
  bool SinkRefused() const { return done_ && connection_->SinkRefused(); }
  /// Hands the sink over once the exchange is finished; null before, or without one.
  std::unique_ptr<BodySink> TakeSink() { return done_ ? std::move(sink_) : nullptr; }
  /// The owned connection; while the exchange runs, only its settings (host, port, path,
  /// proxy) may be read.
  HTTPConnection* Connection() const;
  /// The response's status code; 0 when none was parsed.
  int32_t Status() const;
  /// Bytes received so far for the running response.
  int64_t BytesReceived() const;
  /// The running response's bytes in all once its head announced them; -1 until then or without.
  int64_t BytesExpected() const;
  /// Why this side ended the exchange early; None when it did not.
  Refusal Refused() const;

  const std::string& Path() const { return path_; }
  /// The body (empty unless a status-200 response arrived in full, and until Poll said so).
  const ByteBuffer& Response() const;
  /// Hands the body over, so a large one need not be copied; Data and Size then report none.
  ByteBuffer TakeResponse() { return done_ ? std::exchange(response_, {}) : ByteBuffer{}; }

 private:
  /// Opens the connection and sends; true when an answer is to be received.
  bool Send(const std::string& postData);
  /// The receiving thread: steps the connection, sleeping on the socket while nothing waits,
  /// until the exchange ends or the request is destroyed.
  void ReceiveAll();
  /// Makes the connection's running figures visible to the owner.
  void Publish();

  // Declared first: the connection writes into it until the receiving thread has ended.
  std::unique_ptr<BodySink> sink_;
  std::unique_ptr<HTTPConnection> connection_;
  std::string path_;
  ByteBuffer response_;
  // Written by whoever sends; the owner reads it once the exchange is finished.
  bool failed_ = false;
  // The owner's view: the receiving thread has ended and everything it wrote is visible.
  bool done_ = false;
  std::atomic<int64_t> bytesReceived_{0};
  std::atomic<int64_t> bytesExpected_{-1};
  std::atomic<int32_t> status_{0};
  std::atomic<Refusal> refusal_{Refusal::None};
  std::atomic<bool> stop_{false};
  std::atomic<bool> dialed_{false};
  // One worker of its own: the platform's threads, since not every compiler the program is
  // built with has standard ones. Null when no thread could be started.
  std::unique_ptr<platform::WorkerPool> receiver_;
};

}  // namespace korvalume
