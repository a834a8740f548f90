// The framework log redirected into a temporary file for one test, read back as ASCII.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "framework/log.h"
#include "support/temp_dir.h"

namespace korvalume::testing {

class CapturedLog {
 public:
  CapturedLog() { EXPECT_TRUE(OpenDefaultLog(dir_.Path("watchdog.log"))); }
  ~CapturedLog() { CloseLogTargets(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  /// Everything logged so far; UTF-16 units above 0x7F are left out.
  std::string Text() const {
    std::string raw = dir_.Read("watchdog.log");
    std::string text;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      if (raw[i + 1] == 0 && static_cast<unsigned char>(raw[i]) < 0x80) text.push_back(raw[i]);
    }
    return text;
  }
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }

 private:
  TempDir dir_;
};

}  // namespace korvalume::testing
