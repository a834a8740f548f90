// Percent-decoding, as a service that receives our addresses would read them.
#pragma once

#include <string>

namespace korvalume::testing {

/// "%XX" becomes the byte; everything else stays as it is.
inline std::string UrlDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace korvalume::testing
