// Option texts: every option token of the text is found by its name, every lookup answers an
// index inside the entries, and continued searches end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "framework/option_parser.h"
#include "fuzz_support.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (size_t{1} << 16)) return -1;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The parser gets a C string and sees the text only up to its first zero byte, so the check
  // below looks at the first character, not at the input's size.
  OptionParser parser(text.c_str());
  const int32_t count = parser.Count();
  if ((count == 0) != (text.c_str()[0] == '\0')) fuzz::Fail("entries do not match an empty text");
  // Starts at 1 because a lookup answers 0 when it finds nothing.
  for (int32_t i = 1; i < count; ++i) {
    const FrameworkString entry = parser.Entry(i);
    if (entry.IsEmpty()) continue;
    if (entry.At(0) != '-') continue;
    const std::string name(entry.View().substr(1));
    FrameworkString value;
    const int32_t found = parser.GetValue(name, value);
    // Zero alone is no failure here; the message must also say that the option was not found.
    if (found == 0 && std::strcmp(parser.Message(), "option not found") == 0) {
      fuzz::Fail("option -" + name + " in the text is not found");
    }
    // A repeated name may be found earlier: with -a at entries 1 and 3, the pass for 3 accepts 1
    // but not 4.
    if (found < 0 || found > i) fuzz::Fail("lookup past the option's first place");
    // Continued searches move forward and so end.
    int32_t from = found;
    for (int32_t steps = 0; from > 0; ++steps) {
      bool flag = false;
      const int32_t next = parser.GetFlag(name, flag, from);
      if (next != 0 && next <= from) fuzz::Fail("a continued search went back");
      if (steps > count) fuzz::Fail("a continued search does not end");
      from = next;
    }
  }
  FrameworkString argument;
  // Each answer is the next starting point, and the step count stops a search that keeps returning
  // the same entries.
  for (int32_t from = 0, steps = 0; (from = parser.GetArgument(argument, from)) != 0; ++steps) {
    if (from >= count || steps > count) fuzz::Fail("argument search out of the entries");
  }
  int32_t position = 0;
  FrameworkString name, value;
  for (int32_t steps = 0; parser.NextOption(position, name, value); ++steps) {
    if (steps > count) fuzz::Fail("option pairs do not end");
  }
  parser.AsQuery();
  return 0;
}

}  // namespace korvalume
