// Reading back the machine description a version check sends as "d=", as the server would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/url_decode.h"
#include "updatedata/signed_document.h"

namespace korvalume::testing {

/// Standard Base64 with "=" padding; stops at the padding or the first byte of another alphabet.
inline std::vector<uint8_t> DecodeBase64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t value = alphabet.find(c);
    if (value == std::string::npos) break;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

/// The description inside a packed report ("1", its length, one bzip2 stream, in Base64);
/// nothing when it is not one.
inline std::optional<std::string> UnpackReport(const std::string& base64) {
  const std::vector<uint8_t> packed = DecodeBase64(base64);
  return UnpackPayload(packed.data(), packed.size());
}

/// The value of `key` in a query ("a=1&d=..."), as sent (still URL-encoded); nothing when absent.
inline std::optional<std::string> QueryValue(const std::string& query, const std::string& key) {
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    if (query.compare(start, key.size() + 1, key + "=") == 0)
      return query.substr(start + key.size() + 1, end - start - key.size() - 1);
    start = end + 1;
  }
  return std::nullopt;
}

/// The description a query's "d=" carries; nothing when there is no "d=" or it does not unpack.
inline std::optional<std::string> ReportInQuery(const std::string& query) {
  const std::optional<std::string> d = QueryValue(query, "d");
  if (!d) return std::nullopt;
  return UnpackReport(UrlDecode(*d));
}

}  // namespace korvalume::testing
