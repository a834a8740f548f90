// The program-kind check a renewal relies on: headers of several systems and machines, and
// bytes that only start like one.
#include "platform/executable_kind.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/executable_headers.h"

namespace korvalume {
namespace {

using platform::ExecutableKind;
using testing::ElfProgram;
using testing::PeProgram;

ExecutableKind Kind(const std::string& bytes) {
  return platform::ClassifyExecutable(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A program of another system or machine must never pass for the updater's own kind, and a
// header cut short must be refused without being read past its end (the sanitizer build sees
// any such read).
TEST(ExecutableKindTest, HeadersOfSystemsAndMachines) {
  std::string bigEndian = ElfProgram(2, 62);
  bigEndian[5] = 2;
  std::string relocatable = ElfProgram(2, 62);
  relocatable[16] = 1;
  std::string farSignature = PeProgram(0x8664);
  farSignature[0x3C] = static_cast<char>(0xF0);
  farSignature[0x3F] = static_cast<char>(0x7F);
  const std::string pe = PeProgram(0x8664);
  struct Case {
    const char* what;
    std::string bytes;
    ExecutableKind kind;
  } cases[] = {
      {"ELF x86-64", ElfProgram(2, 62, "code"), ExecutableKind::ElfX86_64},
      {"ELF AArch64", ElfProgram(2, 183), ExecutableKind::ElfAarch64},
      {"ELF 32-bit i386", ElfProgram(1, 3), ExecutableKind::ElfOther},
      {"ELF 32-bit with the x86-64 machine number", ElfProgram(1, 62), ExecutableKind::ElfOther},
      {"ELF big-endian", bigEndian, ExecutableKind::ElfOther},
      {"ELF object file", relocatable, ExecutableKind::NotExecutable},
      {"PE x86-64", PeProgram(0x8664), ExecutableKind::PeX86_64},
      {"PE i386", PeProgram(0x14C), ExecutableKind::PeI386},
      {"PE ARM64", PeProgram(0xAA64), ExecutableKind::PeOther},
      {"PE x86-64 library", PeProgram(0x8664, 0x2022), ExecutableKind::PeOther},
      {"PE object without the image mark", PeProgram(0x8664, 0x0020), ExecutableKind::NotExecutable},
      {"shell script", "#!/bin/sh\nexec ./game\n", ExecutableKind::Script},
      {"text", "a newer updater", ExecutableKind::NotExecutable},
      {"empty", "", ExecutableKind::NotExecutable},
      {"one byte", "M", ExecutableKind::NotExecutable},
      {"ELF magic alone",
       "\x7F"
       "ELF",
       ExecutableKind::NotExecutable},
      {"ELF 64-bit header cut at 63 bytes", ElfProgram(2, 62).substr(0, 63), ExecutableKind::NotExecutable},
      {"ELF 32-bit header cut at 51 bytes", ElfProgram(1, 3).substr(0, 51), ExecutableKind::NotExecutable},
      {"MZ alone", "MZ", ExecutableKind::NotExecutable},
      {"MZ cut before e_lfanew ends", pe.substr(0, 0x3F), ExecutableKind::NotExecutable},
      {"PE file header cut short", pe.substr(0, pe.size() - 1), ExecutableKind::NotExecutable},
      {"e_lfanew past the end", farSignature, ExecutableKind::NotExecutable},
      {"MZ without a PE signature", std::string("MZ") + std::string(200, '\0'),
       ExecutableKind::NotExecutable},
  };
  for (const Case& c : cases) {
    // A copy of its own size, so a read past the end is one past the allocation.
    const std::string exact(c.bytes);
    EXPECT_EQ(c.kind, Kind(exact)) << c.what;
  }
  EXPECT_EQ(ExecutableKind::NotExecutable, platform::ClassifyExecutable(nullptr, 0));
}

// A program this build made is of the kind the build reports for itself: the test program is
// one, built as the updater is.
TEST(ExecutableKindTest, ThisProgramIsOfTheOwnKind) {
#if defined(_WIN32)
  // Under Wine that name leads to Wine's own loader; the renewal tests run the real program.
  GTEST_SKIP() << "no name of the running program's file without the system's headers";
#endif
  std::FILE* self = std::fopen("/proc/self/exe", "rb");
  if (self == nullptr) GTEST_SKIP() << "the running program's file cannot be opened here";
  std::string head(4096, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), self));
  std::fclose(self);
  EXPECT_EQ(platform::OwnExecutableKind(), Kind(head)) << platform::ExecutableKindName(Kind(head));
}

}  // namespace
}  // namespace korvalume
