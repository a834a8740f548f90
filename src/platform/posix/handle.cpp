// Closing POSIX file descriptors for ScopedHandle.
#include "platform/handle.h"

#include <unistd.h>

#include <cerrno>

namespace korvalume::platform {

int FileDescriptorTraits::Close(Native fd) {
  // A close interrupted by a signal has already released the descriptor on Linux; retrying
  // could close a descriptor another part of the program has just been given.
  if (::close(fd) == 0) return 0;
  return errno == EINTR ? 0 : errno;
}

}  // namespace korvalume::platform
