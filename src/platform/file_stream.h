// C streams on UTF-8 paths, shared with other readers and writers.
#pragma once

#include <cstdio>
#include <string>

namespace korvalume::platform {

/// Opens a C stream with an fopen mode ("rb", "wb", "ab" ...) on a UTF-8 path, without denying
/// other processes reading or writing the file. Null on failure.
std::FILE* OpenFileStream(const std::string& path, const char* mode);

/// Opens a regular file for binary reading as OpenFileStream does with "rb"; null for a folder,
/// device or pipe, which could be read for ever or hold the open until a writer comes.
std::FILE* OpenReadStream(const std::string& path);

}  // namespace korvalume::platform
