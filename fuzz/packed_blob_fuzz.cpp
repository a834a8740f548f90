// The packed payload ("1", 32-bit length, bzip2 stream) on arbitrary bytes: unpacking never
// yields more than the declared length, and a forged length cannot make it reserve that much.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "updatedata/packed_blob.h"
#include "updatedata/signed_document.h"

namespace korvalume {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = UnpackPayload(data, size);
  if (text) {
    if (size < 8) fuzz::Fail("a payload shorter than its header unpacked");
    const uint32_t declared = data[1] | (data[2] << 8) | (data[3] << 16) | (uint32_t{data[4]} << 24);
    if (text->size() > declared) fuzz::Fail("unpacked text longer than declared");
  }
  // The raw stream after the header, with a limit below what a forged header could claim.
  if (size > 5) {
    std::unique_ptr<uint8_t[]> out;
    size_t produced = 0;
    constexpr size_t kLimit = size_t{1} << 20;
    DecompressUpTo(data + 5, size - 5, kLimit, out, produced);
    if (produced > kLimit) fuzz::Fail("decompressed past the limit");
  }
  return 0;
}

}  // namespace korvalume
