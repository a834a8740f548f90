// The supervisor's handling of a child's lines: the input is what the child writes. Commands
// may start further children; they get in-memory pipes too and never run anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "supervision/watchdog_server.h"

namespace korvalume {
namespace {

class MemoryChild final : public ChildChannel {
 public:
  explicit MemoryChild(std::string output) : output_(std::move(output)) {}
  int64_t Available() override { return static_cast<int64_t>(output_.size()); }
  int64_t Read(uint8_t* into, size_t size) override {
    const size_t n = std::min(size, output_.size());
    std::memcpy(into, output_.data(), n);
    output_.erase(0, n);
    return static_cast<int64_t>(n);
  }
  bool Write(const void*, size_t) override { return true; }
  bool Flush() override { return true; }
  std::optional<uint32_t> ExitCode() override {
    if (output_.empty()) return 0;
    return std::nullopt;
  }

 private:
  std::string output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch();
  if (size > (size_t{1} << 16)) return -1;
  std::string firstOutput(reinterpret_cast<const char*>(data), size);
  int started = 0;
  WinWatchdogServer server(
      [&](const std::string&) -> std::unique_ptr<ChildChannel> {
        // The first child speaks the input; the ones its commands start say nothing.
        return std::make_unique<MemoryChild>(started++ == 0 ? std::move(firstOutput) : std::string());
      },
      [](std::u16string_view) {});
  server.StartSupervision(
      "supervisor", "supervisor",
      [](const FrameworkString&, const FrameworkString&, int32_t, const FrameworkString&) {});
  server.Execute("game", "game.exe", "-a 1", "game.log");
  // Each poll reads at least one byte of a child that has some, or starts the schedule.
  const size_t bound = size + 64;
  size_t polls = 0;
  while (server.PollChildren()) {
    if (++polls > bound) fuzz::Fail("supervision does not end");
  }
  return 0;
}

}  // namespace korvalume
