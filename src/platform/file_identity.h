// What the system tells of a file without reading it: enough to see that it was changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalume::platform {

/// A regular file's size, times and identity as the system keeps them. Two looks at a file
/// that give the same identity saw the same content unless a writer set the times back.
/// POSIX: size, modification and change time in nanoseconds, inode and device. Windows: size,
/// last write time (100 ns steps, as nanoseconds), file index and volume; no change time (0).
struct FileIdentity {
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  uint64_t index = 0;   // inode or file index
  uint64_t volume = 0;  // device or volume serial number

  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the regular file at `path`; nothing for a missing file, a folder, a device
/// or pipe, or one the system refuses to tell about. Reads no content.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

/// The system's clock in the nanoseconds of FileIdentity's times.
int64_t FileClockNowNs();

}  // namespace korvalume::platform
