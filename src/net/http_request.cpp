// HTTPRequest over one closing HTTPConnection, received on its own thread.
#include "net/http_request.h"

#include <algorithm>

#include "platform/clock.h"

namespace korvalume {

namespace {

// How long the receiving thread sleeps on a silent socket before it looks again at the
// connection's deadlines and at whether the request is still wanted; short enough that
// destroying a request never holds its owner noticeably.
constexpr uint32_t kWaitSliceMs = 10;

}  // namespace

HTTPRequest::HTTPRequest(const std::string& host, int32_t port, const std::string& path,
                         const std::string& postData, const std::string& proxyHost, int32_t proxyPort,
                         const TransferLimits& limits, std::unique_ptr<BodySink> sink)
    : sink_(std::move(sink)), connection_(std::make_unique<HTTPConnection>(false)), path_(path) {
  connection_->SetServer(host, port, path);
  connection_->SetBodySink(sink_.get());
  connection_->SetProxy(proxyHost, proxyPort);
  connection_->SetLimits(limits);
  connection_->SetStopFlag(&stop_);
  connection_->SetDialedFlag(&dialed_);
  receiver_ = std::make_unique<platform::WorkerPool>(1);
  if (receiver_->Threads() == 0) {
    // A system out of threads still gets its answer: the request goes out here, holding the
    // owner for the connect, and the owner's polls are the receiving steps.
    receiver_.reset();
    Send(postData);
    return;
  }
  receiver_->Post([this, postData] {
    if (!stop_.load(std::memory_order_relaxed) && Send(postData)) ReceiveAll();
  });
}

bool HTTPRequest::Send(const std::string& postData) {
  connection_->StartRequest(postData);
  failed_ = connection_->State() == ConnectionState::Failed;
  Publish();
  return connection_->State() == ConnectionState::Sent;
}

HTTPRequest::~HTTPRequest() {
  stop_.store(true, std::memory_order_relaxed);
  receiver_.reset();
}

void HTTPRequest::Publish() {
  bytesReceived_.store(connection_->BytesReceived(), std::memory_order_relaxed);
  bytesExpected_.store(connection_->BytesExpected(), std::memory_order_relaxed);
  status_.store(connection_->StatusCode(), std::memory_order_relaxed);
  refusal_.store(connection_->Refused(), std::memory_order_relaxed);
}

void HTTPRequest::ReceiveAll() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const int64_t before = connection_->BytesReceived();
    const bool finished = connection_->Receive(response_);
    Publish();
    if (finished) break;
    if (connection_->BytesReceived() == before) connection_->WaitForData(kWaitSliceMs);
  }
}

bool HTTPRequest::Poll() {
  if (done_) return true;
  if (!receiver_) {
    // No thread could be started: the owner's poll is the receiving step (and an exchange that
    // never went out ends at the first).
    done_ = connection_->Receive(response_);
    Publish();
    return done_;
  }
  // Once the pool has nothing pending, everything the receiving task wrote is ours to read.
  if (receiver_->Pending() != 0) return false;
  receiver_.reset();
  done_ = true;
  return true;
}

bool HTTPRequest::WaitFinished(uint32_t timeoutMs) {
  if (done_) return true;
  const uint32_t begin = platform::TickCount();
  while (!Poll()) {
    const uint32_t spent = platform::TickCount() - begin;
    if (spent >= timeoutMs) return false;
    if (receiver_) {
      // The socket belongs to the receiving thread: look again shortly, so the owner learns of
      // the finish within a millisecond or so.
      platform::SleepMs(1);
    } else {
      connection_->WaitForData(std::min(timeoutMs - spent, kWaitSliceMs));
    }
  }
  return true;
}

bool HTTPRequest::Failed() const { return done_ && failed_; }

const uint8_t* HTTPRequest::Data() const { return !done_ || response_.empty() ? nullptr : response_.data(); }

int64_t HTTPRequest::Size() const {
  if (!done_) return 0;
  return connection_->Sunk() ? connection_->SunkBytes() : static_cast<int64_t>(response_.size());
}

bool HTTPRequest::BodyStored() const {
  return done_ && connection_->Sunk() && connection_->StatusCode() == 200;
}

bool HTTPRequest::BodyBeginsWith(std::string_view prefix) const {
  if (!done_) return false;
  if (connection_->Sunk()) return std::string_view(connection_->SunkHead()).starts_with(prefix);
  return response_.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), response_.begin());
}

const ByteBuffer& HTTPRequest::Response() const {
  static const ByteBuffer kNone;
  return done_ ? response_ : kNone;
}

HTTPConnection* HTTPRequest::Connection() const { return connection_.get(); }

int32_t HTTPRequest::Status() const { return status_.load(std::memory_order_relaxed); }

int64_t HTTPRequest::BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }

int64_t HTTPRequest::BytesExpected() const { return bytesExpected_.load(std::memory_order_relaxed); }

Refusal HTTPRequest::Refused() const { return refusal_.load(std::memory_order_relaxed); }

}  // namespace korvalume
