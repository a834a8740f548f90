// HTTPRequest over one closing HTTPConnection.
#include "net/http_request.h"

namespace korvalume {

HTTPRequest::HTTPRequest(const std::string& host, int32_t port, const std::string& path,
                         const std::string& postData, const std::string& proxyHost, int32_t proxyPort,
                         const TransferLimits& limits)
    : connection_(std::make_unique<HTTPConnection>(false)), path_(path) {
  connection_->SetServer(host, port, path);
  connection_->SetProxy(proxyHost, proxyPort);
  connection_->SetLimits(limits);
  connection_->StartRequest(postData);
}

HTTPRequest::~HTTPRequest() = default;

bool HTTPRequest::Poll() {
  if (connection_->Receive(response_)) done_ = true;
  return done_;
}

bool HTTPRequest::Failed() const { return connection_->State() == ConnectionState::Failed; }

const uint8_t* HTTPRequest::Data() const { return response_.empty() ? nullptr : response_.data(); }

int32_t HTTPRequest::Size() const { return static_cast<int32_t>(response_.size()); }

HTTPConnection* HTTPRequest::Connection() const { return connection_.get(); }

int32_t HTTPRequest::Status() const { return connection_->StatusCode(); }

int32_t HTTPRequest::BytesReceived() const { return connection_->BytesReceived(); }

Refusal HTTPRequest::Refused() const { return connection_->Refused(); }

}  // namespace korvalume
