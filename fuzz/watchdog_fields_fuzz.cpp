// The watchdog line protocol's fields and line cutting. Decoding what was encoded gives the
// fields back, and cutting the bytes into lines does not depend on where a read ended.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "supervision/watchdog_fields.h"

namespace korvalume {
namespace {

std::vector<std::string> Lines(const uint8_t* data, size_t size, size_t cut) {
  std::vector<std::string> lines;
  LineAssembler assembler;
  const auto onLine = [&](const FrameworkString& line) { lines.push_back(line.Str()); };
  const auto onOverlong = [&] { lines.emplace_back("(overlong)"); };
  assembler.Feed(data, cut, onLine, onOverlong);
  assembler.Feed(data + cut, size - cut, onLine, onOverlong);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t{1} << 16)) return -1;
  const FrameworkString text(static_cast<int32_t>(size), data);
  StringArray fields;
  const bool decoded = DecodeFields(text, fields);
  if (decoded) {
    StringArray again;
    if (!DecodeFields(EncodeFields(fields), again) || again.Count() != fields.Count()) {
      fuzz::Fail("encoded fields do not decode to as many fields");
    }
    for (int32_t i = 0; i < fields.Count(); ++i) {
      if (!again[i].Equals(fields[i])) fuzz::Fail("a field changed through encoding");
    }
  }
  FrameworkString one;
  if (DecodeField(text, one)) {
    FrameworkString back;
    if (!DecodeField(EncodeField(one), back) || !back.Equals(one)) fuzz::Fail("a field does not round-trip");
  }
  if (Lines(data, size, 0) != Lines(data, size, size / 2)) fuzz::Fail("lines depend on where a read ended");
  return 0;
}

}  // namespace korvalume
