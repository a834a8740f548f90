// C streams on UTF-8 paths, shared with other readers and writers.
#pragma once

#include <cstdio>
#include <string>

namespace korvalume::platform {

/// Opens a C stream with an fopen mode ("rb", "wb", "ab" ...) on a UTF-8 path, without denying
/// other processes reading or writing the file. Null on failure.
std::FILE* OpenFileStream(const std::string& path, const char* mode);

}  // namespace korvalume::platform
