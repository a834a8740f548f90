// The updater's configuration text (config.bin, stored scrambled) together with a command
// line: the input's first line is added to the command line, the rest is the file's text.
// An installation id stands first in the file, so no run waits for a new one or writes the file
// back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/option_parser.h"
#include "fuzz_support.h"
#include "updatedata/scramble.h"
#include "updater/updater_config.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string configPath = fuzz::Scratch() + "config.bin";
  if (size > (size_t{1} << 16)) return -1;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string extra = input.substr(0, lineEnd);
  const std::string fileText =
      "-installation fuzzid\n" + (lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1));
  if (!WriteScrambledFile(std::vector<uint8_t>(fileText.begin(), fileText.end()), configPath)) {
    fuzz::Fail("cannot write the configuration");
  }
  // The command line's own -config comes first, so a later one in the input is not the one read.
  const std::string commandLine = "updater -config " + configPath + " " + extra;
  OptionParser parsed(commandLine.c_str());
  UpdaterConfig config;
  config.programPath = "updater";
  std::unique_ptr<OptionParser> options = AssembleOptions(parsed, config);
  if (options) ReadOptions(*options, config);
  fuzz::ExpectOnlyEntries("config.bin", "updater.log");
  return 0;
}

}  // namespace korvalume
