// Transfer: starting, polling, classifying and retrying one download.
#include "net/transfer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "framework/log.h"
#include "platform/clock.h"

namespace korvalume {

bool IsWebPage(const HTTPRequest& request) {
  return request.Status() == 200 && request.BodyBeginsWith("<!DOCTYPE");
}

AnswerKind ClassifyFinished(const HTTPRequest& request) {
  if (request.Failed()) return AnswerKind::Failed;
  if (!request.HasBody()) return AnswerKind::NoData;
  if (request.Status() != 200) return AnswerKind::Failed;
  return IsWebPage(request) ? AnswerKind::WebPage : AnswerKind::Use;
}

bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs) {
  const uint32_t begin = platform::TickCount();
  const int64_t before = request.BytesReceived();
  if (request.WaitFinished(budgetMs)) return true;
  // On a fast link the last bytes of a large body arrive a few milliseconds after the wait
  // gave up, and the owner would see them only at its next tick, up to a tick later: a good
  // part of the whole transfer's time there. The longer wait keeps the step within the tick.
  const int64_t expected = request.BytesExpected();
  const int64_t received = request.BytesReceived();
  const int64_t moved = received - before;
  if (expected <= 0 || moved <= 0) return false;
  const int64_t spent = std::max<int64_t>(platform::TickCount() - begin, 1);
  const uint32_t more = budgetMs * 4 / 5;
  // Left bytes at the pace so far: left / (moved / spent) <= more.
  if ((expected - received) * spent > moved * int64_t{more}) return false;
  return request.WaitFinished(more);
}

Transfer::Transfer(RetryRules rules) : rules_(rules) {
  if (rules_.shared) useProxy_ = ReadProxySettings(proxyHost_, proxyPort_);
}

Transfer::~Transfer() = default;

void Transfer::ResetClocks() {
  stallBytes_ = 0;
  stallSinceTick_ = platform::TickCount();
  attemptTick_ = stallSinceTick_;
}

void Transfer::Open() {
  TransferLimits limits = limits_;
  limits.maxBodyBytes = how_.maxBodyBytes;
  const ServerAddress& server = url_.server;
  request_ = std::make_unique<HTTPRequest>(server.host, server.port, url_.target, how_.postData,
                                           useProxy_ ? proxyHost_ : std::string(), useProxy_ ? proxyPort_ : 0,
                                           limits, how_.bodySink ? how_.bodySink() : nullptr);
  ResetClocks();
}

bool Transfer::Start(const FrameworkString& url, const TransferStart& how) {
  request_.reset();
  how_ = how;
  attempts_ = 0;
  cause_ = OfflineCause::None;
  emptyAnswer_ = false;
  if (url.IsEmpty()) {
    startError_ = {JobFailure::NoUrl};
    return false;
  }
  std::optional<DownloadUrl> parsed = ParseDownloadUrl(url.View());
  url_ = parsed ? std::move(*parsed) : DownloadUrl{url.Str(), {}, {}};
  if (how_.logStart) UpdaterLog("download " + url.Str());
  if (!parsed) {
    startError_ = {JobFailure::BadUrl, url.Str()};
    return false;
  }
  Open();
  startTick_ = attemptTick_;
  return true;
}

bool Transfer::Restart() {
  // Only a URL that was split can be running; anything else takes the checks of a new start.
  if (url_.target.empty()) {
    const uint32_t firstTick = startTick_;
    const int32_t attempts = attempts_;
    const bool started = Start(FrameworkString(url_.text), how_);
    startTick_ = firstTick;
    attempts_ = attempts;
    return started;
  }
  request_.reset();
  if (how_.logStart) UpdaterLog("download " + url_.text);
  Open();
  return true;
}

void Transfer::Adopt(std::unique_ptr<HTTPRequest> request, DownloadUrl url, const TransferStart& how) {
  how_ = how;
  attempts_ = 0;
  cause_ = OfflineCause::None;
  emptyAnswer_ = false;
  url_ = std::move(url);
  request_ = std::move(request);
  ResetClocks();
  startTick_ = attemptTick_;
}

std::unique_ptr<HTTPRequest> Transfer::OpenBeside(const DownloadUrl& url, const TransferLimits& limits,
                                                  std::unique_ptr<BodySink> sink) const {
  return std::make_unique<HTTPRequest>(url.server.host, url.server.port, url.target, std::string(),
                                       useProxy_ ? proxyHost_ : std::string(), useProxy_ ? proxyPort_ : 0,
                                       limits, std::move(sink));
}

TransferAnswer Transfer::Poll(uint32_t budgetMs) {
  if (!request_) return TransferAnswer::Pending;
  HTTPRequest& request = *request_;
  const bool finished = PollWhileReceiving(request, budgetMs);
  const uint32_t now = platform::TickCount();
  const int64_t received = request.BytesReceived();
  const bool progressed = !finished && received != stallBytes_;
  if (progressed) {
    stallBytes_ = received;
    stallSinceTick_ = now;
  }
  // A server that goes silent mid-transfer counts as an answer without a body once this is
  // shorter than the connection's low-speed window.
  const bool overdue = how_.attemptMs > 0 && now - attemptTick_ >= how_.attemptMs;
  const bool stalled = !finished && ((!progressed && now - stallSinceTick_ >= stallTimeoutMs_) || overdue);
  if (stalled && how_.logStart) UpdaterLog("download stalled: " + url_.text);
  if (how_.countsSilence) {
    // Only the silence that is running or that ended an attempt counts: the gaps between the
    // bytes of a slow transfer that keeps moving never add up. A trickle below the low-speed
    // rule counts as silence all along.
    const uint32_t silence =
        request.Refused() == Refusal::TooSlow ? now - attemptTick_ : now - stallSinceTick_;
    const bool endedSilent = stalled || (finished && !request.HasBody());
    if (endedSilent) endedSilenceMs_ += silence;
    silenceMs_ = endedSilenceMs_ + (finished || stalled ? 0 : silence);
    if (silenceMs_ >= silenceBudgetMs_) {
      cause_ = OfflineCause::Silence;
      request_.reset();
      return TransferAnswer::Offline;
    }
  }
  if (how_.deadlineMs > 0 && platform::TickCount() - startTick_ >= static_cast<uint64_t>(how_.deadlineMs)) {
    cause_ = OfflineCause::Deadline;
    request_.reset();
    return TransferAnswer::Offline;
  }
  if (!finished && !stalled) return TransferAnswer::Pending;
  return Classify(finished);
}

TransferAnswer Transfer::Classify(bool finished) {
  const HTTPRequest& request = *request_;
  emptyAnswer_ = false;
  // Asking again for a file the server does not have only spends the retries every later
  // download of this process needs.
  if (!request.Failed()) {
    const int32_t status = request.Status();
    switch (how_.missing) {
      case MissingRule::Retried:
        break;
      case MissingRule::AnyRefusal:
        if (status == 403 || status == 404 || status == 410 || IsWebPage(request))
          return TransferAnswer::Missing;
        break;
      case MissingRule::NotFound:
        if (finished && status == 404) return TransferAnswer::Missing;
        break;
    }
  }
  if (how_.tooLongIsAnswer && request.Refused() == Refusal::TooLong) return TransferAnswer::TooLong;
  // Asked again, the same disk would refuse the same body.
  if (request.SinkRefused()) return TransferAnswer::NotStored;
  switch (ClassifyFinished(request)) {
    case AnswerKind::Use:
      return TransferAnswer::Ready;
    case AnswerKind::WebPage:
      return TransferAnswer::WebPage;
    case AnswerKind::NoData:
      emptyAnswer_ = true;
      break;
    case AnswerKind::Failed:
      break;
  }
  return SpendAttempt() ? TransferAnswer::Retry : TransferAnswer::Offline;
}

bool Transfer::SpendAttempt() {
  request_.reset();
  if (!rules_.shared) {
    if (++attempts_ >= rules_.ownAttempts) {
      cause_ = OfflineCause::Retries;
      return false;
    }
    return true;
  }
  if (!SpendRetry(*rules_.shared, useProxy_)) {
    cause_ = OfflineCause::Retries;
    return false;
  }
  return true;
}

}  // namespace korvalume
