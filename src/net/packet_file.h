// A packet body too large for memory, on its way to the game folder and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_connection.h"
#include "platform/scratch_file.h"
#include "updatedata/manifest.h"
#include "updatedata/scramble.h"

namespace korvalume {

/// The name the scratch file of a packet body starts with in the game folder.
inline constexpr const char* kPacketFileStem = "updater.packet";

/// Receives a packet body and keeps it descrambled in a scratch file in the game folder, so it
/// can be unpacked from the file mapped into memory without a copy of its own. The file goes
/// with the object; one a kill left is removed as an interrupted save at the next start.
class PacketFile final : public BodySink {
 public:
  /// `folder` is the game folder (empty: the working folder); `key` the packet's file name.
  PacketFile(const std::string& folder, std::string key);

  /// Descrambles and writes the bytes; false once the file could not take them.
  bool Take(const uint8_t* data, size_t size) override;
  /// Writes what is left of the last group of four bytes; false when the file failed anywhere.
  bool Finish();
  /// Why the file could not be written; None while it could.
  platform::SaveError Error() const;
  /// The body's bytes so far.
  uint64_t Size() const { return file_.Size(); }

  /// Whether the body read back from the file is the one the manifest lists: its size, and the
  /// SHA-256 of its bytes as they were downloaded (scrambled). Reads the file once in pieces.
  bool Matches(const ManifestPacket& expected);
  /// The descrambled body, mapped; null when it cannot be mapped.
  const uint8_t* Map() { return file_.Map(); }
  /// The first `size` bytes of the mapping are read for good.
  void Release(uint64_t offset, uint64_t size) { file_.Release(offset, size); }

 private:
  platform::ScratchFile file_;
  std::string key_;
  ScrambleStream scramble_;
  uint8_t carry_[4] = {};
  size_t carried_ = 0;
  std::unique_ptr<uint8_t[]> scratch_;
};

}  // namespace korvalume
