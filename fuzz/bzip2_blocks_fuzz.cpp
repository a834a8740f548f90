// The block-parallel bzip2 paths against the one-thread ones. The first byte picks the side: a
// stream decoded on two workers must end as the one-thread decoder ends it (the same code, the
// same bytes as far as both got); content compressed on two workers must give the very stream
// one compressor makes, which decodes back to the content on two workers.
#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "updatedata/bzip2_blocks.h"
#include "updatedata/packed_blob.h"

namespace korvalume {

namespace {

using Bytes = std::vector<uint8_t>;

template <typename Reader>
Bytes ReadAll(Reader& reader) {
  Bytes out;
  uint8_t piece[4096];
  while (!reader.Done()) {
    const size_t n = reader.Read(piece, sizeof piece);
    out.insert(out.end(), piece, piece + n);
  }
  return out;
}

void CheckDecode(const uint8_t* data, size_t size, size_t limit) {
  Bzip2Reader one(data, size, limit);
  const Bytes oneOut = ReadAll(one);
  ParallelBzip2Reader parallel(data, size, limit, 2, 0);
  const Bytes parallelOut = ReadAll(parallel);
  if (parallel.Code() != one.Code()) fuzz::Fail("the decoders end with different codes");
  const size_t common = std::min(oneOut.size(), parallelOut.size());
  if (!std::equal(oneOut.begin(), oneOut.begin() + static_cast<std::ptrdiff_t>(common), parallelOut.begin()))
    fuzz::Fail("the decoders give different bytes");
  if (one.Code() == BZ_OK && oneOut.size() != parallelOut.size())
    fuzz::Fail("the decoders give different sizes");
}

Bytes OneThreadStream(const uint8_t* data, size_t size) {
  bz_stream bz{};
  if (BZ2_bzCompressInit(&bz, 9, 0, 30) != BZ_OK) fuzz::Fail("no compressor");
  Bytes out(size + size / 50 + 1000);
  bz.next_out = reinterpret_cast<char*>(out.data());
  bz.avail_out = static_cast<unsigned int>(out.size());
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  bz.avail_in = static_cast<unsigned int>(size);
  while (bz.avail_in > 0) BZ2_bzCompress(&bz, BZ_RUN);
  while (BZ2_bzCompress(&bz, BZ_FINISH) == BZ_FINISH_OK) {
  }
  out.erase(out.end() - static_cast<std::ptrdiff_t>(bz.avail_out), out.end());
  BZ2_bzCompressEnd(&bz);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (size_t{1} << 20)) return -1;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    // The limit now and then cuts the content short.
    CheckDecode(data, size, (mode & 2) != 0 ? size_t{mode} * 97 : UINT32_MAX);
    return 0;
  }
  Bytes stream;
  ParallelBzip2Writer writer(2, [&](const uint8_t* bytes, size_t n) {
    stream.insert(stream.end(), bytes, bytes + n);
    return true;
  });
  // Fed in pieces of a size the input picks.
  const size_t piece = 1 + mode * size_t{61};
  for (size_t at = 0; at < size; at += piece) writer.Add(data + at, std::min(piece, size - at));
  if (!writer.Finish()) fuzz::Fail("the parallel compressor failed");
  if (stream != OneThreadStream(data, size)) fuzz::Fail("not the one-thread stream");
  ParallelBzip2Reader reader(stream.data(), stream.size(), UINT32_MAX, 2, 0);
  const Bytes back = ReadAll(reader);
  if (reader.Code() != BZ_OK || back != Bytes(data, data + size)) fuzz::Fail("no round trip");
  return 0;
}

}  // namespace korvalume
