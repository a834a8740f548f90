// Archives that stand for far more content than any memory budget: a table followed by zeros,
// compressed piece by piece so the content never exists whole. Shared by the tests and the
// memory benchmark.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace korvalume::testing {

/// The descrambled archive bytes: `declared` as the stated length, then one bzip2 stream of
/// `table` followed by `zeros` zero bytes. Empty when the library refuses to compress.
inline std::vector<uint8_t> ZeroArchive(const std::vector<uint8_t>& table, uint64_t zeros,
                                        uint32_t declared) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(declared >> (8 * i)));
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 30) != BZ_OK) return {};
  std::vector<char> none(1 << 16, 0);
  std::vector<char> piece(1 << 16);
  auto pump = [&](const char* data, unsigned size, int action) {
    stream.next_in = const_cast<char*>(data);
    stream.avail_in = size;
    int code = BZ_RUN_OK;
    do {
      stream.next_out = piece.data();
      stream.avail_out = static_cast<unsigned>(piece.size());
      code = BZ2_bzCompress(&stream, action);
      out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
    } while (action == BZ_FINISH ? code != BZ_STREAM_END : stream.avail_in > 0);
  };
  pump(reinterpret_cast<const char*>(table.data()), static_cast<unsigned>(table.size()), BZ_RUN);
  for (uint64_t left = zeros; left > 0;) {
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, none.size()));
    pump(none.data(), n, BZ_RUN);
    left -= n;
  }
  pump(nullptr, 0, BZ_FINISH);
  BZ2_bzCompressEnd(&stream);
  return out;
}

}  // namespace korvalume::testing
