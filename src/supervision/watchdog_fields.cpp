// The field encoding of the watchdog line protocol.
#include "supervision/watchdog_fields.h"

#include <string>
#include <string_view>

namespace korvalume {
namespace {

// Turns lists of fields into text that fits on one protocol line, and back. Encoding escapes each
// field before joining, so a ";" inside a field cannot be taken for a separator; decoding
// therefore cuts at ";" first and unescapes the parts afterwards. Both directions share one set of
// escaped bytes.
bool IsEncoded(unsigned char byte) {
  return byte == '\n' || byte == '&' || byte == ';' || byte == '=' || byte == '\\';
}

}  // namespace

FrameworkString EncodeField(const FrameworkString& field) {
  std::string out;
  out.reserve(static_cast<size_t>(field.Length()));
  for (const char c : field.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsEncoded(byte)) {
      out += '\\';
      // Two digits are enough because the escaped bytes lie between 10 and 92: ";" is 59 and
      // becomes "\59".
      out += static_cast<char>('0' + byte / 10);
      out += static_cast<char>('0' + byte % 10);
    } else {
      out += c;
    }
  }
  return FrameworkString(out);
}

bool DecodeField(const FrameworkString& field, FrameworkString& decoded) {
  const std::string_view in = field.View();
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    // Both digits must exist: for "\5" i is 0 and the size 2, so the field is refused.
    if (i + 2 >= in.size()) return false;
    const char high = in[i + 1];
    const char low = in[i + 2];
    if (high < '0' || high > '9' || low < '0' || low > '9') return false;
    const auto byte = static_cast<unsigned char>((high - '0') * 10 + (low - '0'));
    // "\65" is refused although 65 is a valid byte, since the encoder would have written "A"
    // plainly.
    if (!IsEncoded(byte)) return false;
    out += static_cast<char>(byte);
    i += 2;
  }
  decoded = FrameworkString(out);
  return true;
}

FrameworkString EncodeFields(const StringArray& fields) {
  std::string out;
  for (int32_t i = 0; i < fields.Count(); ++i) {
    if (i > 0) out += ';';
    out += EncodeField(fields[i]).View();
  }
  return FrameworkString(out);
}

bool DecodeFields(const FrameworkString& text, StringArray& fields) {
  // Cut over the whole text rather than up to a NUL: a NUL byte is carried unencoded.
  const std::string_view in = text.View();
  // A list holding one empty field also encodes to an empty text, so it comes back as an empty
  // list.
  if (in.empty()) return true;
  bool ok = true;
  size_t start = 0;
  while (true) {
    const size_t end = in.find(';', start);
    const std::string_view part =
        in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    FrameworkString field(static_cast<int32_t>(part.size()), part.data());
    FrameworkString decoded;
    if (DecodeField(field, decoded)) {
      fields.Append(decoded);
    } else {
      fields.Append(field);
      ok = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ok;
}

}  // namespace korvalume
