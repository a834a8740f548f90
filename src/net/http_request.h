// HTTPRequest: one HTTP exchange, sent at construction and polled until done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_connection.h"

namespace korvalume {

/// One GET or form POST. The request leaves at construction; the owner polls until Poll()
/// returns true and then reads Failed, Status, Data and Size. A retry is a new request.
class HTTPRequest final {
 public:
  /// Configures a closing connection and sends at once; failures show in Failed() after
  /// construction and stay there. An empty proxy host or port 0 means a direct connection.
  /// The answer is held to `limits`.
  HTTPRequest(const std::string& host, int32_t port, const std::string& path, const std::string& postData,
              const std::string& proxyHost, int32_t proxyPort, const TransferLimits& limits = {});
  HTTPRequest(const HTTPRequest&) = delete;
  HTTPRequest& operator=(const HTTPRequest&) = delete;
  /// Destroys the connection, which closes its socket.
  ~HTTPRequest();

  /// One poll step; true once the exchange is finished (and on every later call).
  bool Poll();
  /// No connection could be made or the request could not be sent.
  bool Failed() const;
  /// Start of the body of a status-200 response; nullptr when the body is empty.
  const uint8_t* Data() const;
  /// Body length in bytes.
  int32_t Size() const;
  /// The owned connection.
  HTTPConnection* Connection() const;
  /// The response's status code; 0 when none was parsed.
  int32_t Status() const;
  /// Bytes received so far for the running response.
  int32_t BytesReceived() const;
  /// Why this side ended the exchange early; None when it did not.
  Refusal Refused() const;

  const std::string& Path() const { return path_; }
  /// The body (empty unless a status-200 response arrived in full).
  const std::vector<uint8_t>& Response() const { return response_; }
  /// Hands the body over, so a large one need not be copied; Data and Size then report none.
  std::vector<uint8_t> TakeResponse() { return std::exchange(response_, {}); }

 private:
  std::unique_ptr<HTTPConnection> connection_;
  std::string path_;
  std::vector<uint8_t> response_;
  bool done_ = false;
};

}  // namespace korvalume
