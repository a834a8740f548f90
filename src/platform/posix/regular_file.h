// Opening a file to read that must not be a pipe or a device.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/handle.h"

namespace korvalume::platform {

/// How opening a file to read it whole ended.
enum class RegularOpen {
  Opened,
  NotOpened,   // missing, or the system refused to open it
  NotRegular,  // a folder, device or pipe
};

/// Opens `path` for blocking reads only when it is a regular file, and fills `info`. The open
/// itself does not wait: a pipe without a writer would otherwise hold it for ever.
RegularOpen OpenRegularFile(const std::string& path, FileDescriptor& fd, struct stat& info);

}  // namespace korvalume::platform
