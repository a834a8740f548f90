// The field encoding of the watchdog line protocol, and the cutting of a pipe's bytes into
// lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/framework_string.h"
#include "framework/string_array.h"

namespace korvalume {

/// Line feed, "&", ";", "=" and backslash become a backslash and the byte's two decimal
/// digits; every other byte passes unchanged.
FrameworkString EncodeField(const FrameworkString& field);

/// Turns "\10", "\38", "\59", "\61" and "\92" back into their bytes. False (and `decoded`
/// unchanged) for any other escape or a backslash without two characters after it.
bool DecodeField(const FrameworkString& field, FrameworkString& decoded);

/// The encoded fields joined with ";"; an empty list gives an empty text.
FrameworkString EncodeFields(const StringArray& fields);

/// Appends the fields of the text cut at every ";" (empty fields kept; an empty text gives
/// none). Every field is decoded; one that cannot be is appended as it came and the result
/// is false.
bool DecodeFields(const FrameworkString& text, StringArray& fields);

/// Cuts received bytes into lines: carriage returns are dropped wherever they occur, a line
/// feed ends a line. A line that grows past kMaxLine bytes is discarded up to its line feed,
/// so a peer that never ends a line cannot grow the buffer without bound.
class LineAssembler {
 public:
  static constexpr size_t kMaxLine = size_t{1} << 20;

  /// Calls onLine(const FrameworkString&) for each completed line and onOverlong() once for
  /// each line that is being discarded.
  template <typename OnLine, typename OnOverlong>
  void Feed(const uint8_t* bytes, size_t size, OnLine&& onLine, OnOverlong&& onOverlong) {
    for (size_t i = 0; i < size; ++i) {
      const uint8_t byte = bytes[i];
      if (byte == '\r') continue;
      if (byte == '\n') {
        if (!discarding_) {
          const FrameworkString line(static_cast<int32_t>(line_.size()), line_.data());
          line_.clear();
          onLine(line);
        }
        discarding_ = false;
        continue;
      }
      if (discarding_) continue;
      if (line_.size() == kMaxLine) {
        line_.clear();
        line_.shrink_to_fit();
        discarding_ = true;
        onOverlong();
        continue;
      }
      line_.push_back(byte);
    }
  }

 private:
  std::vector<uint8_t> line_;
  bool discarding_ = false;
};

}  // namespace korvalume
