// Download policy: proxy settings, URL splitting, the request query and the retry budget.
#include "net/download.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "framework/log.h"
#include "framework/text.h"
#include "net/transfer.h"
#include "platform/clock.h"

namespace korvalume {

// Decides how a job's download starts, what its answer is worth and whether it may be tried again.
// StartDownload splits the URL and leaves the running request in the job; once that has finished,
// CheckResponse sorts the answer. On Retried the request is already destroyed, and RestartDownload
// builds a new one from the stored URL. The retry count is shared by the whole process unless the
// caller passes another budget.
void DownloadFields::SetError(JobError newError, bool addsToEarlier) {
  // The old error has to be read before the next line overwrites it.
  newError.afterNoData = addsToEarlier && error.failure == JobFailure::NoData;
  error = std::move(newError);
}

RetryBudget& ProcessRetryBudget() {
  static RetryBudget budget;
  return budget;
}

bool ReadProxySettingsFrom(const platform::ProxySource& source, std::string& proxyHost, int32_t& proxyPort) {
  proxyHost.clear();
  proxyPort = 0;
  if (!source.enabled) return false;
  if (!source.hasServer) return true;
  std::string address = source.server;
  if (address.find('=') != std::string::npos) {
    std::string chosen;
    size_t start = 0;
    // After a trailing ";" start equals the size, which substr still accepts and answers with an
    // empty entry.
    while (start <= address.size()) {
      size_t end = address.find(';', start);
      std::string entry = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t equals = entry.find('=');
      if (equals != std::string::npos && FrameworkString(entry.substr(0, equals)).ToLower() == "http") {
        chosen = entry.substr(equals + 1);
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // A list without an http entry leaves the address empty, which counts as enabled but without a
    // host.
    address = chosen;
  }
  if (address.empty()) return true;
  ServerAddress proxy = SplitHostPort(address, 8080);
  proxyHost = std::move(proxy.host);
  proxyPort = proxy.port;
  return true;
}

bool ReadProxySettings(std::string& proxyHost, int32_t& proxyPort) {
  return ReadProxySettingsFrom(platform::ReadProxySource(), proxyHost, proxyPort);
}

namespace {

HTTPRequest* OpenRequest(DownloadFields& job) {
  const ServerAddress& server = job.url.server;
  job.request = std::make_unique<HTTPRequest>(server.host, server.port, job.url.target, std::string(),
                                              job.useProxy ? job.proxyHost : std::string(),
                                              job.useProxy ? job.proxyPort : 0, job.limits);
  return job.request.get();
}

}  // namespace

HTTPRequest* StartDownload(DownloadFields& job, const FrameworkString& url) {
  job.request.reset();
  if (url.IsEmpty()) {
    job.state = JobState::Failed;
    job.SetError({JobFailure::NoUrl});
    return nullptr;
  }
  std::optional<DownloadUrl> parsed = ParseDownloadUrl(url.View());
  // A URL that could not be split is kept as bare text with an empty target, the mark by which
  // RestartDownload sends it through the full checks again.
  job.url = parsed ? std::move(*parsed) : DownloadUrl{url.Str(), {}, {}};
  UpdaterLog("download " + url.Str());
  if (!parsed) {
    job.state = JobState::Failed;
    job.SetError({JobFailure::BadUrl, url.Str()});
    return nullptr;
  }
  return OpenRequest(job);
}

HTTPRequest* RestartDownload(DownloadFields& job) {
  // Only a URL that was split can be running; anything else takes the checks of a new start.
  if (job.url.target.empty()) return StartDownload(job, FrameworkString(job.url.text));
  job.request.reset();
  UpdaterLog("download " + job.url.text);
  return OpenRequest(job);
}

void RandomToken(FrameworkString& out) {
  const uint64_t counter = static_cast<uint64_t>(platform::PerformanceCounter());
  char text[40];
  // The parts are not padded, so the length varies; three 32-bit values need at most 24 digits,
  // well within the buffer.
  std::snprintf(text, sizeof text, "%x%x%x", static_cast<unsigned>(platform::TickCount()),
                static_cast<unsigned>(counter & 0xFFFFFFFFu), static_cast<unsigned>(counter >> 32));
  out = FrameworkString(text);
}

FrameworkString BuildQuery(const FrameworkString& url, bool includeHardware,
                           const std::optional<std::string>& installationId,
                           const SystemReportSource& report) {
  FrameworkString token;
  RandomToken(token);
  std::string query = url.Str() + "?r=" + token.Str();
  const std::optional<std::string> description = report ? report(includeHardware) : std::nullopt;
  if (includeHardware && description) query += "&d=" + UrlEncode(*description).Str();
  if (installationId && !installationId->empty()) query += "&i=" + *installationId;
  return FrameworkString(query);
}

Verdict CheckResponse(DownloadFields& job, RetryBudget& budget) {
  if (job.request != nullptr) {
    switch (ClassifyFinished(*job.request)) {
      case AnswerKind::Use:
        return Verdict::Use;
      case AnswerKind::WebPage:
        // A web page came back instead of the file; asking again would only bring it again.
        job.SetError({JobFailure::NoData});
        job.state = JobState::Failed;
        return Verdict::Stop;
      case AnswerKind::NoData:
        job.SetError({JobFailure::NoData});
        break;
      case AnswerKind::Failed:
        break;
    }
  }
  return Retry(job, budget) ? Verdict::Retried : Verdict::Stop;
}

bool SpendRetry(RetryBudget& budget, bool& useProxy) {
  if (budget.count >= 6) {
    UpdaterLog("offline");
    return false;
  }
  if (budget.count >= 3) useProxy = false;
  ++budget.count;
  UpdaterLog(useProxy ? "retry with proxy" : "retry without proxy");
  return true;
}

bool Retry(DownloadFields& job, RetryBudget& budget) {
  if (!SpendRetry(budget, job.useProxy)) {
    job.state = JobState::Offline;
    return false;
  }
  job.request.reset();
  return true;
}

}  // namespace korvalume
