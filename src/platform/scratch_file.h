// A file of the program's own, written once from start to end and read back mapped into memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"

namespace korvalume::platform {

/// Holds what is too large for memory: created beside `path` under the name an interrupted save
/// has ("<path>.tmp-<process id>-<number>", see IsInterruptedSaveName), so whoever cleans the
/// folder after a kill removes it, and removed again when the object goes. Only its owner may
/// read it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& path);
  /// Unmaps, closes and removes the file.
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  /// False when the file could not be created; Write and Map then fail.
  explicit operator bool() const;

  /// Appends the bytes; false once any write has failed (Error says why).
  bool Write(const uint8_t* data, size_t size);
  /// Why a write failed; None while none has.
  SaveError Error() const;
  /// The bytes written so far.
  uint64_t Size() const { return size_; }

  /// The whole file mapped for reading, once writing is over; null when it cannot be mapped
  /// or is empty. Further calls return the same mapping.
  const uint8_t* Map();
  /// Tells the system the mapped range is not read again soon, so its pages need not stay in
  /// this process's memory: a file of gigabytes read through once then costs no more memory
  /// than the part being read. Only whole pages inside the range are given up; reading them
  /// again is still correct, only slower.
  void Release(uint64_t offset, uint64_t size);

  struct State;

 private:
  std::unique_ptr<State> state_;
  uint64_t size_ = 0;
};

}  // namespace korvalume::platform
