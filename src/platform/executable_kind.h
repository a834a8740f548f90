// What kind of program a file's first bytes make it, and the kind this build's programs are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalume::platform {

/// The program formats and machines the updater tells apart; anything it cannot run itself
/// only needs to be told from its own kind.
enum class ExecutableKind {
  NotExecutable,  // no program header (also empty, or a header cut short)
  Script,         // "#!" and an interpreter
  ElfX86_64,      // ELF, 64-bit, little-endian, machine x86-64
  ElfAarch64,     // ELF, 64-bit, little-endian, machine AArch64
  ElfOther,       // an ELF program of another class or machine (32-bit among them)
  PeX86_64,       // PE image, machine x86-64
  PeI386,         // PE image, machine i386
  PeOther,        // a PE image of another machine, or a library rather than a program
};

/// The kind of the program whose first `size` bytes are given. Headers are read only as far
/// as the bytes go: a header cut short is NotExecutable, never read past its end.
ExecutableKind ClassifyExecutable(const uint8_t* bytes, size_t size);

/// The kind this build's own programs have: an updater that runs here is of this kind.
ExecutableKind OwnExecutableKind();

/// A short name of the kind for log lines: "ELF x86-64", "PE i386", "script" ...
const char* ExecutableKindName(ExecutableKind kind);

}  // namespace korvalume::platform
