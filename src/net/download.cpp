// Download policy: proxy settings, URL splitting, the request query and the retry budget.
#include "net/download.h"

#include <algorithm>
#include <cstdio>

#include "framework/log.h"
#include "framework/text.h"
#include "platform/clock.h"
#include "supervision/hardware_info.h"
#include "ui/text_tables.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

// Leading decimal digits of the text; 0 when there are none, clamped to the 32-bit range.
int32_t DecimalPrefix(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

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
    while (start <= address.size()) {
      size_t end = address.find(';', start);
      std::string entry = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t equals = entry.find('=');
      if (equals != std::string::npos && Lower(entry.substr(0, equals)) == "http") {
        chosen = entry.substr(equals + 1);
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    address = chosen;
  }
  if (address.empty()) return true;
  size_t colon = address.find(':');
  if (colon == std::string::npos) {
    proxyHost = address;
    proxyPort = 8080;
  } else {
    proxyHost = address.substr(0, colon);
    proxyPort = DecimalPrefix(std::string_view(address).substr(colon + 1));
  }
  return true;
}

bool ReadProxySettings(std::string& proxyHost, int32_t& proxyPort) {
  return ReadProxySettingsFrom(platform::ReadProxySource(), proxyHost, proxyPort);
}

HTTPRequest* StartDownload(DownloadFields& job, const FrameworkString& url) {
  job.request.reset();
  if (url.IsEmpty()) {
    job.state = 9;
    job.errorText = u"Couldn't download URL: no url.\n";
    return nullptr;
  }
  job.url = url;
  UpdaterLog("download " + url.Str());
  const std::string_view text = url.View();
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    job.state = 9;
    job.errorText = u"Couldn't download URL: bad format.\n" + WidenName(text);
    return nullptr;
  }
  const std::string path(text.substr(slash));
  const size_t colon = text.find(':');
  std::string host;
  int32_t port = 80;
  if (colon != std::string_view::npos && colon < slash) {
    host = std::string(text.substr(0, colon));
    port = DecimalPrefix(text.substr(colon + 1, slash - colon - 1));
  } else {
    host = std::string(text.substr(0, slash));
  }
  job.request = std::make_unique<HTTPRequest>(host, port, path, std::string(),
                                              job.useProxy ? job.proxyHost : std::string(),
                                              job.useProxy ? job.proxyPort : 0);
  return job.request.get();
}

void RandomToken(FrameworkString& out) {
  const uint64_t counter = static_cast<uint64_t>(platform::PerformanceCounter());
  char text[40];
  std::snprintf(text, sizeof text, "%x%x%x", static_cast<unsigned>(platform::TickCount()),
                static_cast<unsigned>(counter & 0xFFFFFFFFu), static_cast<unsigned>(counter >> 32));
  out = FrameworkString(text);
}

FrameworkString BuildQuery(const FrameworkString& url, bool includeHardware,
                           const std::optional<std::string>& installationId) {
  FrameworkString token;
  RandomToken(token);
  std::string query = url.Str() + "?r=" + token.Str();
  // The object is looked up on every call, so a missing one shows in the log each time.
  const HardwareInfo* info = GetHardwareInfo();
  if (includeHardware && info != nullptr) query += "&d=" + UrlEncode(info->Packed()).Str();
  if (installationId && !installationId->empty()) query += "&i=" + *installationId;
  return FrameworkString(query);
}

int CheckResponse(DownloadFields& job, RetryBudget& budget) {
  const HTTPRequest* request = job.request.get();
  if (request != nullptr && !request->Failed()) {
    if (request->Data() == nullptr) {
      job.errorText = LocalizedText("no data");
    } else if (request->Status() == 200) {
      static constexpr std::string_view kDoctype = "<!DOCTYPE";
      const std::vector<uint8_t>& body = request->Response();
      if (body.size() >= kDoctype.size() && std::equal(kDoctype.begin(), kDoctype.end(), body.begin())) {
        // A web page came back instead of the file; asking again would only bring it again.
        job.errorText = LocalizedText("no data");
        job.state = 9;
        return 2;
      }
      return 0;
    }
  }
  return Retry(job, budget) ? 1 : 2;
}

bool Retry(DownloadFields& job, RetryBudget& budget) {
  if (budget.count >= 6) {
    UpdaterLog("offline");
    job.state = 1;
    return false;
  }
  if (budget.count >= 3) job.useProxy = false;
  ++budget.count;
  UpdaterLog(job.useProxy ? "retry with proxy" : "retry without proxy");
  job.request.reset();
  return true;
}

}  // namespace korvalume
