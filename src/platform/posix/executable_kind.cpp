// The kind of program this POSIX build makes: ELF for the machine it is compiled for.
#include "platform/executable_kind.h"

namespace korvalume::platform {

ExecutableKind OwnExecutableKind() {
#if defined(__x86_64__)
  return ExecutableKind::ElfX86_64;
#elif defined(__aarch64__)
  return ExecutableKind::ElfAarch64;
#else
  // A machine the header check does not name: any ELF program of another machine counts as
  // one of ours, so at least a Windows program is still told apart.
  return ExecutableKind::ElfOther;
#endif
}

}  // namespace korvalume::platform
