// The first bytes of programs of several systems and machines, as the updater's kind check reads
// them: enough of each header to be taken for what it is, and nothing of a real program.
#pragma once

#include <cstdint>
#include <string>

#include "platform/executable_kind.h"

namespace korvalume::testing {

inline void PutLittle(std::string& bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

/// An ELF header of the class (1: 32-bit, 2: 64-bit) and machine (62 x86-64, 183 AArch64, 3 i386),
/// little-endian, of a position-independent program, followed by `tail`.
inline std::string ElfProgram(int elfClass, uint32_t machine, const std::string& tail = "") {
  std::string bytes(elfClass == 2 ? 64 : 52, '\0');
  bytes[0] = 0x7F;
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[4] = static_cast<char>(elfClass);
  bytes[5] = 1;  // little-endian
  bytes[6] = 1;  // version
  PutLittle(bytes, 16, 3, 2);
  PutLittle(bytes, 18, machine, 2);
  return bytes + tail;
}

/// A whole static Linux x86-64 program that runs `code` (machine code, no libraries), loaded at
/// 0x400000 straight after its two headers: small enough to serve and save as an updater that
/// does exactly one thing.
inline std::string RunnableElfX86_64(const std::string& code) {
  constexpr uint32_t kBase = 0x400000;
  constexpr uint32_t kHeaders = 64 + 56;
  std::string bytes = ElfProgram(2, 62);
  PutLittle(bytes, 16, 2, 2);  // a program at a fixed address
  PutLittle(bytes, 20, 1, 4);
  PutLittle(bytes, 24, kBase + kHeaders, 4);  // entry
  PutLittle(bytes, 32, 64, 4);                // program headers
  PutLittle(bytes, 52, 64, 2);
  PutLittle(bytes, 54, 56, 2);
  PutLittle(bytes, 56, 1, 2);
  std::string load(56, '\0');
  PutLittle(load, 0, 1, 4);  // loaded
  PutLittle(load, 4, 5, 4);  // readable, executable
  PutLittle(load, 16, kBase, 4);
  PutLittle(load, 24, kBase, 4);
  const uint32_t size = kHeaders + static_cast<uint32_t>(code.size());
  PutLittle(load, 32, size, 4);
  PutLittle(load, 40, size, 4);
  PutLittle(load, 48, 0x1000, 4);
  return bytes + load + code;
}

/// A DOS stub naming a PE signature and file header of the machine (0x8664 x86-64, 0x14C i386)
/// with the characteristics (0x0022: an executable image, large-address aware), then `tail`.
inline std::string PeProgram(uint32_t machine, uint32_t characteristics = 0x0022,
                             const std::string& tail = "") {
  constexpr size_t kPe = 0x80;
  std::string bytes(kPe + 24, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  PutLittle(bytes, 0x3C, kPe, 4);
  bytes[kPe] = 'P';
  bytes[kPe + 1] = 'E';
  PutLittle(bytes, kPe + 4, machine, 2);
  PutLittle(bytes, kPe + 4 + 18, characteristics, 2);
  return bytes + tail;
}

/// A program header of this build's own kind, followed by `tail`.
inline std::string OwnKindProgram(const std::string& tail = "") {
  switch (platform::OwnExecutableKind()) {
    case platform::ExecutableKind::PeX86_64:
      return PeProgram(0x8664, 0x0022, tail);
    case platform::ExecutableKind::PeI386:
      return PeProgram(0x14C, 0x0022, tail);
    case platform::ExecutableKind::ElfAarch64:
      return ElfProgram(2, 183, tail);
    default:
      return ElfProgram(2, 62, tail);
  }
}

/// A program header of another system than this build's: a Windows program for POSIX builds and
/// a Linux one for Windows builds.
inline std::string ForeignProgram(const std::string& tail = "") {
  switch (platform::OwnExecutableKind()) {
    case platform::ExecutableKind::PeX86_64:
    case platform::ExecutableKind::PeI386:
    case platform::ExecutableKind::PeOther:
      return ElfProgram(2, 62, tail);
    default:
      return PeProgram(0x8664, 0x0022, tail);
  }
}

}  // namespace korvalume::testing
