// Reading program headers: plain byte work, the same on every system.
#include "platform/executable_kind.h"

namespace korvalume::platform {

namespace {

uint32_t Little16(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
}

uint32_t Little32(const uint8_t* at) { return Little16(at) | Little16(at + 2) << 16; }

ExecutableKind ClassifyElf(const uint8_t* bytes, size_t size) {
  // e_ident, then e_type and e_machine; the whole header must be there (52 bytes for the
  // 32-bit class, 64 for the 64-bit one), or the loader would not take it either.
  constexpr size_t kClass = 4, kData = 5, kVersion = 6, kType = 16, kMachine = 18;
  if (size < 20 || bytes[kVersion] != 1) return ExecutableKind::NotExecutable;
  const uint8_t elfClass = bytes[kClass];
  if ((elfClass != 1 && elfClass != 2) || size < (elfClass == 2 ? 64u : 52u))
    return ExecutableKind::NotExecutable;
  // Only little-endian headers are read: every machine told apart here is one.
  if (bytes[kData] != 1) return ExecutableKind::ElfOther;
  // A relocatable object or a core dump is no program; a position-independent program has the
  // type of a shared object.
  const uint32_t type = Little16(bytes + kType);
  if (type != 2 && type != 3) return ExecutableKind::NotExecutable;
  if (elfClass != 2) return ExecutableKind::ElfOther;
  switch (Little16(bytes + kMachine)) {
    case 62:
      return ExecutableKind::ElfX86_64;
    case 183:
      return ExecutableKind::ElfAarch64;
    default:
      return ExecutableKind::ElfOther;
  }
}

ExecutableKind ClassifyPe(const uint8_t* bytes, size_t size) {
  // The DOS header's e_lfanew names the "PE\0\0" signature; the file header follows it with
  // the machine first and the characteristics 18 bytes later.
  constexpr size_t kLfanew = 0x3C, kFileHeader = 20;
  if (size < kLfanew + 4) return ExecutableKind::NotExecutable;
  const uint32_t pe = Little32(bytes + kLfanew);
  if (pe > size || size - pe < 4 + kFileHeader) return ExecutableKind::NotExecutable;
  const uint8_t* signature = bytes + pe;
  if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0)
    return ExecutableKind::NotExecutable;
  const uint32_t machine = Little16(signature + 4);
  const uint32_t characteristics = Little16(signature + 4 + 18);
  constexpr uint32_t kExecutableImage = 0x0002, kDll = 0x2000;
  if ((characteristics & kExecutableImage) == 0) return ExecutableKind::NotExecutable;
  if ((characteristics & kDll) != 0) return ExecutableKind::PeOther;
  switch (machine) {
    case 0x8664:
      return ExecutableKind::PeX86_64;
    case 0x14C:
      return ExecutableKind::PeI386;
    default:
      return ExecutableKind::PeOther;
  }
}

}  // namespace

ExecutableKind ClassifyExecutable(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size < 2) return ExecutableKind::NotExecutable;
  if (size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
    return ClassifyElf(bytes, size);
  if (bytes[0] == 'M' && bytes[1] == 'Z') return ClassifyPe(bytes, size);
  if (bytes[0] == '#' && bytes[1] == '!') return ExecutableKind::Script;
  return ExecutableKind::NotExecutable;
}

const char* ExecutableKindName(ExecutableKind kind) {
  switch (kind) {
    case ExecutableKind::NotExecutable:
      return "no program";
    case ExecutableKind::Script:
      return "script";
    case ExecutableKind::ElfX86_64:
      return "ELF x86-64";
    case ExecutableKind::ElfAarch64:
      return "ELF AArch64";
    case ExecutableKind::ElfOther:
      return "ELF of another machine";
    case ExecutableKind::PeX86_64:
      return "PE x86-64";
    case ExecutableKind::PeI386:
      return "PE i386";
    case ExecutableKind::PeOther:
      return "PE of another machine";
  }
  return "unknown";
}

}  // namespace korvalume::platform
