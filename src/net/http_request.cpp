// HTTPRequest over one closing HTTPConnection, received on its own thread.
#include "net/http_request.h"

#include <algorithm>
#include <chrono>
#include <system_error>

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
                         const TransferLimits& limits)
    : connection_(std::make_unique<HTTPConnection>(false)), path_(path) {
  connection_->SetServer(host, port, path);
  connection_->SetProxy(proxyHost, proxyPort);
  connection_->SetLimits(limits);
  connection_->StartRequest(postData);
  failed_ = connection_->State() == ConnectionState::Failed;
  Publish();
  // Only a sent request has an answer to wait for; any other ends at its first poll.
  if (connection_->State() != ConnectionState::Sent) return;
  try {
    receiver_ = std::thread([this] { ReceiveAll(); });
  } catch (const std::system_error&) {
    // A system out of threads still gets its answer, stepped by the owner's polls instead.
  }
}

HTTPRequest::~HTTPRequest() {
  stop_.store(true, std::memory_order_relaxed);
  if (receiver_.joinable()) receiver_.join();
}

void HTTPRequest::Publish() {
  bytesReceived_.store(connection_->BytesReceived(), std::memory_order_relaxed);
  status_.store(connection_->StatusCode(), std::memory_order_relaxed);
  refusal_.store(connection_->Refused(), std::memory_order_relaxed);
}

void HTTPRequest::ReceiveAll() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const int32_t before = connection_->BytesReceived();
    const bool finished = connection_->Receive(response_);
    Publish();
    if (finished) break;
    if (connection_->BytesReceived() == before) connection_->WaitForData(kWaitSliceMs);
  }
  {
    std::lock_guard<std::mutex> guard(finishLock_);
    finished_ = true;
  }
  finishSignal_.notify_all();
}

bool HTTPRequest::Poll() {
  if (done_) return true;
  if (!receiver_.joinable()) {
    // Nothing was sent (the connection then reports its failure at once), or no thread could
    // be started: the owner's poll is the receiving step.
    done_ = connection_->Receive(response_);
    Publish();
    return done_;
  }
  {
    std::lock_guard<std::mutex> guard(finishLock_);
    if (!finished_) return false;
  }
  receiver_.join();
  done_ = true;
  return true;
}

bool HTTPRequest::WaitFinished(uint32_t timeoutMs) {
  if (done_) return true;
  if (receiver_.joinable()) {
    std::unique_lock<std::mutex> guard(finishLock_);
    finishSignal_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
    guard.unlock();
    return Poll();
  }
  const uint32_t begin = platform::TickCount();
  while (!Poll()) {
    const uint32_t spent = platform::TickCount() - begin;
    if (spent >= timeoutMs) return false;
    connection_->WaitForData(std::min(timeoutMs - spent, kWaitSliceMs));
  }
  return true;
}

bool HTTPRequest::Failed() const { return failed_; }

const uint8_t* HTTPRequest::Data() const { return !done_ || response_.empty() ? nullptr : response_.data(); }

int32_t HTTPRequest::Size() const { return done_ ? static_cast<int32_t>(response_.size()) : 0; }

const std::vector<uint8_t>& HTTPRequest::Response() const {
  static const std::vector<uint8_t> kNone;
  return done_ ? response_ : kNone;
}

HTTPConnection* HTTPRequest::Connection() const { return connection_.get(); }

int32_t HTTPRequest::Status() const { return status_.load(std::memory_order_relaxed); }

int32_t HTTPRequest::BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }

Refusal HTTPRequest::Refused() const { return refusal_.load(std::memory_order_relaxed); }

}  // namespace korvalume
