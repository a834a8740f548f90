// In-memory pipe ends for both watchdog ends (bytes queued by the test, bytes written kept),
// and a list's texts for comparing.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/string_array.h"
#include "supervision/watchdog.h"

namespace korvalume::testing {

inline std::vector<std::string> Texts(const StringArray& list) {
  std::vector<std::string> texts;
  for (int32_t i = 0; i < list.Count(); ++i) texts.push_back(list[i].Str());
  return texts;
}

class FakeChild final : public ChildChannel {
 public:
  int64_t Available() override { return failAvailable ? -1 : static_cast<int64_t>(output.size()); }
  int64_t Read(uint8_t* into, size_t size) override {
    if (failRead) return -1;
    largestRead = std::max(largestRead, size);
    const size_t n = std::min(size, output.size());
    std::memcpy(into, output.data(), n);
    output.erase(0, n);
    return static_cast<int64_t>(n);
  }
  bool Write(const void* data, size_t size) override {
    if (failWrite) return false;
    input.append(static_cast<const char*>(data), size);
    return true;
  }
  bool Flush() override { return !failWrite; }
  std::optional<uint32_t> ExitCode() override { return exit; }

  std::string output;  // what the child wrote, still to be read by the supervisor
  std::string input;   // what the supervisor wrote to the child
  std::optional<uint32_t> exit;
  bool failAvailable = false;
  bool failRead = false;
  bool failWrite = false;
  size_t largestRead = 0;
};

class FakeStdio final : public StubChannel {
 public:
  int64_t Available() override {
    if (ended && input.empty()) return -1;
    return static_cast<int64_t>(input.size());
  }
  int64_t Read(uint8_t* into, size_t size) override {
    const size_t n = std::min(size, input.size());
    std::memcpy(into, input.data(), n);
    input.erase(0, n);
    return static_cast<int64_t>(n);
  }
  bool WriteText(std::string_view text) override {
    output.append(text);
    if (onWrite) onWrite(*this);
    return true;
  }

  std::string input;   // standard input, still to be read
  std::string output;  // everything written to standard output
  bool ended = false;
  std::function<void(FakeStdio&)> onWrite;  // the peer's answer to what was written
};

}  // namespace korvalume::testing
