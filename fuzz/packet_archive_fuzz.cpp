// A packet as downloaded (scrambled with its file name) installed into an emptied folder: no
// input may write beside that folder. Only the public install call is used, so a change of
// the archive's internals does not touch this target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "updatedata/packet_archive.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string out = fuzz::Scratch() + "out/";
  if (size > (size_t{1} << 20)) return -1;
  fuzz::EmptyFolder(out);
  std::vector<uint8_t> bytes(data, data + size);
  const ArchiveError result = InstallPacket(bytes, "p.gar", nullptr, out);
  if (result.failure == ArchiveFailure::WrongHash) fuzz::Fail("hash check without a packet");
  if (result.failure == ArchiveFailure::FileNotWritten && result.name.empty()) {
    fuzz::Fail("a failed write names no file");
  }
  fuzz::ExpectOnlyEntries("out", "updater.log");
  return 0;
}

}  // namespace korvalume
