// Download policy: system proxy, starting downloads of scheme-less URLs, the query, retries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/framework_string.h"
#include "net/http_request.h"
#include "platform/proxy_source.h"

namespace korvalume {

/// The fields of a job that the download policy works on.
struct DownloadFields {
  /// Job state; the policy sets 1 (offline) and 9 (error).
  int32_t state = 0;
  /// The running download, or null.
  std::unique_ptr<HTTPRequest> request;
  /// Text shown to the user when the job fails.
  std::u16string errorText;
  /// The complete URL of the last started download, kept for retries.
  FrameworkString url;
  /// The system proxy; empty host and port 0 when none.
  std::string proxyHost;
  int32_t proxyPort = 0;
  /// The proxy is enabled; cleared once the retries go direct.
  bool useProxy = false;
};

/// The process-wide count of retries; it only grows, and every download of every job draws on it.
struct RetryBudget {
  int32_t count = 0;
};

/// The budget of this process.
RetryBudget& ProcessRetryBudget();

/// Reads the system proxy: false when none is enabled; true with an empty host when it is
/// enabled without a usable http address. A bare address gets port 8080.
bool ReadProxySettings(std::string& proxyHost, int32_t& proxyPort);

/// ReadProxySettings from a given source: per-protocol lists ("https=a:1;http=b:2") give the
/// first entry whose protocol in small letters is "http".
bool ReadProxySettingsFrom(const platform::ProxySource& source, std::string& proxyHost, int32_t& proxyPort);

/// Starts a GET of a scheme-less URL ("host[:port]/path?query"), through the proxy while
/// useProxy is set. Stores the URL and the new request in the fields (destroying the old
/// request) and returns the request. An empty URL or one without "/" sets state 9 with the
/// error text and returns null.
HTTPRequest* StartDownload(DownloadFields& job, const FrameworkString& url);

/// The URL with "?r=" and a RandomToken; with includeHardware and a HardwareInfo, "&d=" and its
/// URL-encoded packed description; with a non-empty installation id, "&i=" and the id. Every call
/// looks up the HardwareInfo, which logs "HardwareInfo is NULL!" when there is none.
FrameworkString BuildQuery(const FrameworkString& url, bool includeHardware,
                           const std::optional<std::string>& installationId);

/// A fresh token: tick count, low and high half of the performance counter as "%x%x%x".
void RandomToken(FrameworkString& out);

/// Classifies a finished request: 0 use the response, 1 retried (the request is destroyed;
/// start it again), 2 stop (the state is set). A status-200 body that begins with
/// "<!DOCTYPE" stops the job with the "no data" text.
int CheckResponse(DownloadFields& job, RetryBudget& budget = ProcessRetryBudget());

/// Consumes one retry: after six the job goes offline (state 1) and the result is false;
/// from the fourth on the proxy is no longer used. Destroys the request.
bool Retry(DownloadFields& job, RetryBudget& budget = ProcessRetryBudget());

}  // namespace korvalume
