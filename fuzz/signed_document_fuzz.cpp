// A signed version file as it arrives: block decoding with the test key, the payload, and the
// version file inside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "updatedata/signed_document.h"
#include "updatedata/version_file.h"

namespace korvalume {

// Feeds arbitrary bytes through signed block decoding, unpacks the decoded payload and parses the
// text found in it to its end. The key is loaded once per process and reused by later inputs. A
// payload that does not unpack is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool keyLoaded = [] {
    fuzz::Scratch();
    return LoadPublicKey(KORVALUME_FUZZ_PUBLIC_KEY) == 0;
  }();
  if (!keyLoaded) fuzz::Fail("the fuzz public key does not load");
  if (size > (size_t{64} << 10)) return -1;
  std::u16string reason;
  const auto decoded = Decode(data, size, reason);
  if (size == 0) {
    if (decoded || reason != u"no data to decrypt") fuzz::Fail("empty input decoded");
    return 0;
  }
  if (!decoded) fuzz::Fail("decoding failed with a loaded key");
  // A partial last block counts as a whole one: one byte past two full blocks gives three chunks,
  // plus the one extra byte.
  if (decoded->size() != (size + kSignedBlockBytes - 1) / kSignedBlockBytes * kSignedChunkBytes + 1) {
    fuzz::Fail("decoded size does not follow the block count");
  }
  const auto text = UnpackPayload(decoded->data(), decoded->size());
  if (!text) return 0;
  VersionFile file{FrameworkString(static_cast<int32_t>(text->size()), text->data())};
  size_t calls = 0;
  while (!file.ParseLine()) {
    if (++calls > text->size() + 1) fuzz::Fail("ParseLine does not finish");
  }
  return 0;
}

}  // namespace korvalume
