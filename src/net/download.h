// Download policy: system proxy, starting downloads of scheme-less URLs, the query, retries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/framework_string.h"
#include "net/download_url.h"
#include "net/http_request.h"
#include "platform/proxy_source.h"
#include "ui/job_state.h"
#include "updatedata/packet_archive.h"
#include "updatedata/version_file.h"

namespace korvalume {

/// Why a job stopped, as its owner tells the user.
enum class JobFailure : uint8_t {
  None,
  NoUrl,                // a download was started without a URL
  BadUrl,               // `detail` is a URL without "/"
  NoData,               // an answer without usable data (also left behind by a retried one)
  NoConnection,         // a version file or packet was awaited without a running request
  LocalFileMissing,     // `detail` is the local version file's path
  LocalFileUnreadable,  // the same
  NotDecrypted,         // the version file's signature does not check out
  NotUnzipped,          // the signed version file does not unpack
  VersionCheck,         // nothing to parse, or the chain of version files loops
  BadVersionFile,       // `versionFile` says where
  UnsafeUpdaterName,    // `detail` is the new updater's name, which would leave the folder
  UpdaterDownload,      // the new updater did not arrive, or not with its hash
  NothingToSave,        // a packet was to be saved without a request
  EmptyPacket,          // `detail` is the packet's file name
  PacketNotInstalled,   // `archive` says why, `detail` names the packet
  UpdaterNotSaved,      // `detail` is the name the new updater was to be saved under
  OlderVersion,         // the newest version file is older than the installed one; `detail` says both
  ManifestRefused,      // the version's manifest is missing, unreadable or does not fit; `detail` says which
};

/// What a job reports about its failure; the updater turns it into the user's text.
struct JobError {
  JobError() = default;
  JobError(JobFailure failure, std::string detail = {}) : failure(failure), detail(std::move(detail)) {}

  JobFailure failure = JobFailure::None;
  std::string detail;
  ArchiveError archive;
  VersionFileError versionFile;
  // A failure found after a retried answer without data keeps that answer's text in front,
  // because the two are reported as one message.
  bool afterNoData = false;

  bool operator==(const JobError&) const = default;
};

/// The fields of a job that the download policy works on.
struct DownloadFields {
  /// Job state; the policy sets Offline and Failed.
  JobState state = JobState::Created;
  /// The running download, or null.
  std::unique_ptr<HTTPRequest> request;
  /// Why the job failed; see JobError for what an earlier retry leaves here.
  JobError error;
  /// The last started download, kept for retries.
  DownloadUrl url;
  /// What every started download's answer is held to; a retry keeps them.
  TransferLimits limits;
  /// The system proxy; empty host and port 0 when none.
  std::string proxyHost;
  int32_t proxyPort = 0;
  /// The proxy is enabled; cleared once the retries go direct.
  bool useProxy = false;

  /// Replaces the error; one that adds to the earlier (`addsToEarlier`) keeps what a retried
  /// answer without data left in front.
  void SetError(JobError newError, bool addsToEarlier = false);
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
/// request) and returns the request. An empty URL or one without "/" fails the job (NoUrl,
/// BadUrl) and returns null.
HTTPRequest* StartDownload(DownloadFields& job, const FrameworkString& url);

/// Starts the stored URL again, as StartDownload does.
HTTPRequest* RestartDownload(DownloadFields& job);

/// Gives the packed machine description a version check sends as "d=", or nothing to send none.
/// It is asked on every query, with `wanted` set only for the one that carries it, so a
/// description that cannot be had is noticed (and logged by the source) on every request.
using SystemReportSource = std::function<std::optional<std::string>(bool wanted)>;

/// The URL with "?r=" and a RandomToken; with includeHardware and a description from `report`,
/// "&d=" and the description URL-encoded; with a non-empty installation id, "&i=" and the id.
/// Every call asks `report` (when set).
FrameworkString BuildQuery(const FrameworkString& url, bool includeHardware,
                           const std::optional<std::string>& installationId,
                           const SystemReportSource& report = {});

/// A fresh token: tick count, low and high half of the performance counter as "%x%x%x".
void RandomToken(FrameworkString& out);

/// What to do with a finished request.
enum class Verdict {
  Use,      // the body is the file
  Retried,  // the request is destroyed; start it again
  Stop,     // the job is offline or failed
};

/// Classifies a finished request. An answer without data is retried (and leaves NoData as
/// the error); a status-200 body that begins with "<!DOCTYPE" fails the job with NoData.
Verdict CheckResponse(DownloadFields& job, RetryBudget& budget = ProcessRetryBudget());

/// Consumes one retry of `budget`: after six the result is false ("offline" logged); from the
/// fourth on `useProxy` is cleared. Each retry is logged.
bool SpendRetry(RetryBudget& budget, bool& useProxy);

/// Consumes one retry: after six the job goes offline and the result is false; from the
/// fourth on the proxy is no longer used. Destroys the request.
bool Retry(DownloadFields& job, RetryBudget& budget = ProcessRetryBudget());

}  // namespace korvalume
