// Transfer: one download with its limits, proxy, retry budget and stall clocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/framework_string.h"
#include "net/download.h"
#include "net/download_url.h"
#include "net/http_request.h"

namespace korvalume {

/// What a download has come to; each finished answer is classified once, into one of these.
enum class TransferAnswer : uint8_t {
  Pending,    // still running
  Ready,      // a status-200 body the caller can use
  Missing,    // the server has no such file, as the start's MissingRule tells it
  WebPage,    // a status-200 web page instead of the file; asking again would bring it again
  TooLong,    // with `tooLongIsAnswer`: the body passed its limit
  NotStored,  // the start's body sink could not take the body: the disk, not the server, failed
  Retry,      // an attempt is spent: the request is gone, the caller starts it again
  Offline,    // the retries, the silence budget or the deadline are spent; OfflineCause says which
};

/// Why a transfer answered Offline.
enum class OfflineCause : uint8_t {
  None,
  Retries,   // the retry budget is spent ("offline" is logged)
  Silence,   // the silence budget is spent
  Deadline,  // the download's deadline has passed
};

/// Which answers tell that the server has no such file.
enum class MissingRule : uint8_t {
  Retried,     // none: every answer without the file is retried
  AnyRefusal,  // 403 (as private buckets and many CDNs answer), 404, 410 or a web page
  NotFound,    // a finished answer of status 404 alone
};

/// How one download is started; a restart keeps it.
struct TransferStart {
  int64_t maxBodyBytes = 0;  // 0: no limit of its own
  std::string postData;      // non-empty: a form POST
  bool logStart = true;      // "download <url>" on every start
  /// Which answers say the server has no such file; they are not retried.
  MissingRule missing = MissingRule::Retried;
  bool tooLongIsAnswer = false;
  /// Milliseconds one attempt may take, however it moves; 0 sets none. An attempt past it ends
  /// as one without a body.
  uint32_t attemptMs = 0;
  /// Milliseconds from this start to the answer, restarts included; 0 sets none.
  int64_t deadlineMs = 0;
  /// Where each attempt's status-200 body goes (a new sink per attempt); none: into memory.
  std::function<std::unique_ptr<BodySink>()> bodySink;
  /// Time without progress of this download counts against the silence budget.
  bool countsSilence = false;
};

/// What an attempt costs. The shared budget is the process's: six retries for every download of
/// every job, the proxy left from the fourth on, each logged. An own count is this transfer's
/// alone: up to that many attempts of each download, silent, never through a proxy.
struct RetryRules {
  RetryBudget* shared = &ProcessRetryBudget();
  int32_t ownAttempts = 0;

  static RetryRules Own(int32_t attempts) { return {nullptr, attempts}; }
};

/// One download at a time. It never waits longer than the budget a poll is given, and a poll
/// with a budget of 0 only looks. The request receives on its own thread whether or not anyone
/// polls.
class Transfer final {
 public:
  /// Reads the system proxy when the rules are the shared budget's; an own count goes direct.
  explicit Transfer(RetryRules rules = {});
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  /// Starts a GET (or POST) of a scheme-less URL; false with StartError() set when the URL is
  /// empty or has no "/". Destroys the running request first.
  bool Start(const FrameworkString& url, const TransferStart& how);
  /// The same download again, after a Retry.
  bool Restart();
  /// Takes over a request already running for `url`, as if it had been started now.
  void Adopt(std::unique_ptr<HTTPRequest> request, DownloadUrl url, const TransferStart& how);
  /// Waits up to `budgetMs` for the running download and classifies it; Pending while it runs.
  /// Without a request, Pending too: the caller checks Request() first.
  TransferAnswer Poll(uint32_t budgetMs);
  /// Destroys the running request.
  void Reset() { request_.reset(); }

  HTTPRequest* Request() const { return request_.get(); }
  const DownloadUrl& Url() const { return url_; }
  const JobError& StartError() const { return startError_; }
  OfflineCause Cause() const { return cause_; }
  /// The last classified answer came without data; the job keeps NoData as its error.
  bool EmptyAnswer() const { return emptyAnswer_; }

  /// Deadlines and the low-speed rule of every request; the body limit is set per start.
  void SetLimits(const TransferLimits& limits) { limits_ = limits; }
  const TransferLimits& Limits() const { return limits_; }
  void SetStallTimeoutMs(uint32_t milliseconds) { stallTimeoutMs_ = milliseconds; }
  void SetSilenceBudgetMs(uint32_t milliseconds) { silenceBudgetMs_ = milliseconds; }
  /// Silence counted so far against the budget, the running attempt's included.
  uint32_t SilenceMs() const { return silenceMs_; }

  bool UseProxy() const { return useProxy_; }
  const std::string& ProxyHost() const { return proxyHost_; }
  int32_t ProxyPort() const { return proxyPort_; }
  /// A request of `url` with this transfer's proxy (while it is used) and `limits`, for a
  /// download started beside this one; its body goes to `sink` when one is given.
  std::unique_ptr<HTTPRequest> OpenBeside(const DownloadUrl& url, const TransferLimits& limits,
                                          std::unique_ptr<BodySink> sink = nullptr) const;

 private:
  void Open();
  void ResetClocks();
  /// `finished`: the exchange ended; otherwise it stalled or ran out of its attempt's time.
  TransferAnswer Classify(bool finished);
  /// Spends one attempt; false (and Offline) once the budget is spent.
  bool SpendAttempt();

  RetryRules rules_;
  int32_t attempts_ = 0;  // with an own count: attempts of the running download
  std::unique_ptr<HTTPRequest> request_;
  DownloadUrl url_;
  TransferStart how_;
  TransferLimits limits_;
  std::string proxyHost_;
  int32_t proxyPort_ = 0;
  bool useProxy_ = false;
  JobError startError_;
  OfflineCause cause_ = OfflineCause::None;
  bool emptyAnswer_ = false;

  uint32_t stallTimeoutMs_ = 60000;
  uint32_t silenceBudgetMs_ = UINT32_MAX;
  int64_t stallBytes_ = 0;
  uint32_t stallSinceTick_ = 0;
  uint32_t attemptTick_ = 0;
  uint32_t startTick_ = 0;
  // Silence that ended attempts counting against the budget, and that plus the running one.
  uint32_t endedSilenceMs_ = 0;
  uint32_t silenceMs_ = 0;
};

/// Waits for the request to finish, at most `budgetMs` milliseconds; true once it is finished.
/// The request receives on its own thread whether or not anyone waits, so a caller ticking
/// every 100 ms loses nothing between its steps; the wait only keeps back-to-back steps from
/// spinning. An answer that, at the pace of this wait, ends within `budgetMs * 4 / 5` more is
/// waited for that much longer, so its end is not left to be seen at the next tick.
bool PollWhileReceiving(HTTPRequest& request, uint32_t budgetMs);

/// A status-200 body that begins with "<!DOCTYPE": a web page where a file was asked for.
bool IsWebPage(const HTTPRequest& request);

/// A finished answer as the download policy sees it, before any retry is spent.
enum class AnswerKind : uint8_t {
  Use,      // a status-200 body
  WebPage,  // see IsWebPage
  NoData,   // an answer without a body
  Failed,   // no exchange, or a status that is not 200
};
AnswerKind ClassifyFinished(const HTTPRequest& request);

}  // namespace korvalume
