// Fatal faults on Windows: not caught yet; the unhandled-exception filter comes with the
// Windows runner, so every call here reports that nothing is installed or known.
#include "platform/crash_signals.h"

#include <cstdio>
#include <cstdlib>

namespace korvalume::platform {

CrashSignalGuard::CrashSignalGuard(CrashHandler /*handler*/) {}
CrashSignalGuard::~CrashSignalGuard() = default;

int DescriptorOfStream(std::FILE* stream) { return stream == nullptr ? -1 : ::_fileno(stream); }
StackBounds FaultingThreadStack() { return {}; }
bool ReadMemorySafely(uintptr_t /*address*/, void* /*into*/, size_t /*size*/) { return false; }
bool DebuggerAttached() { return false; }
bool WriteToDescriptor(int /*descriptor*/, const void* /*bytes*/, size_t /*size*/) { return false; }
int64_t UtcMillisecondsSafely() { return 0; }
void ExitAtOnce(int status) { std::_Exit(status); }
void PassFaultOn(const CrashContext& /*context*/) {}

}  // namespace korvalume::platform
