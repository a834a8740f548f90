// The kind of program this Windows build makes: a PE image for the machine it is compiled for.
#include "platform/executable_kind.h"

namespace korvalume::platform {

ExecutableKind OwnExecutableKind() {
#if defined(__x86_64__) || defined(_M_X64)
  return ExecutableKind::PeX86_64;
#elif defined(__i386__) || defined(_M_IX86)
  return ExecutableKind::PeI386;
#else
  return ExecutableKind::PeOther;
#endif
}

}  // namespace korvalume::platform
