// PacketFile: descrambling into the scratch file, and the manifest check read back from it.
#include "net/packet_file.h"

#include <algorithm>
#include <utility>

#include "platform/digest.h"
#include "updatedata/hashes.h"

namespace korvalume {

namespace {

// Bytes descrambled (and hashed) per piece; a multiple of four keeps the key stream's groups.
constexpr size_t kPiece = size_t{1} << 20;

}  // namespace

PacketFile::PacketFile(const std::string& folder, std::string key)
    : file_(JoinDataPath(folder, kPacketFileStem)),
      key_(std::move(key)),
      scramble_(key_),
      scratch_(std::make_unique_for_overwrite<uint8_t[]>(kPiece)) {}

bool PacketFile::Take(const uint8_t* data, size_t size) {
  if (carried_ > 0) {
    const size_t n = std::min(size, 4 - carried_);
    std::copy_n(data, n, carry_ + carried_);
    carried_ += n;
    data += n;
    size -= n;
    if (carried_ < 4) return true;
    carried_ = 0;
    scramble_.Apply(carry_, scratch_.get(), 4);
    if (!file_.Write(scratch_.get(), 4)) return false;
  }
  const size_t whole = size & ~size_t{3};
  for (size_t done = 0; done < whole;) {
    const size_t n = std::min(kPiece, whole - done);
    scramble_.Apply(data + done, scratch_.get(), n);
    if (!file_.Write(scratch_.get(), n)) return false;
    done += n;
  }
  carried_ = size - whole;
  std::copy_n(data + whole, carried_, carry_);
  return true;
}

bool PacketFile::Finish() {
  if (carried_ > 0) {
    scramble_.Apply(carry_, scratch_.get(), carried_);
    const size_t n = std::exchange(carried_, 0);
    if (!file_.Write(scratch_.get(), n)) return false;
  }
  return static_cast<bool>(file_) && file_.Error() == platform::SaveError::None;
}

platform::SaveError PacketFile::Error() const { return file_ ? file_.Error() : platform::SaveError::Failed; }

bool PacketFile::Matches(const ManifestPacket& expected) {
  if (static_cast<int64_t>(file_.Size()) != expected.size) return false;
  const uint8_t* bytes = file_.Map();
  if (bytes == nullptr) return false;
  // The manifest lists the bytes as downloaded: scrambled again with a fresh key stream.
  ScrambleStream scramble(key_);
  platform::Digest digest(platform::DigestKind::Sha256);
  for (uint64_t at = 0; at < file_.Size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, file_.Size() - at));
    scramble.Apply(bytes + at, scratch_.get(), n);
    digest.Update(scratch_.get(), n);
    file_.Release(at, n);
    at += n;
  }
  Sha256Digest sha{};
  digest.Finish(sha.data());
  return sha == expected.sha256;
}

}  // namespace korvalume
