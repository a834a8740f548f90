// One-call bzip2 buffers and the packed text form.
#include "updatedata/packed_blob.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>

namespace korvalume {

// Wraps the bzip2 library for whole buffers in memory, returning its result codes unchanged.
// Packing runs from PackBlob, which writes a five-byte header, into CompressBuffer, which appends
// the stream behind it. Unpacking either fills a buffer the caller owns or, in DecompressUpTo,
// grows one towards a limit. The functions share no state.
int CompressBuffer(const uint8_t* data, size_t size, size_t capacity, std::vector<uint8_t>& out) {
  if (size > UINT_MAX) return BZ_PARAM_ERROR;
  if (capacity > UINT_MAX) capacity = UINT_MAX;
  const size_t start = out.size();
  try {
    out.resize(start + capacity);
  } catch (const std::exception&) {
    return BZ_MEM_ERROR;
  }
  unsigned int produced = static_cast<unsigned int>(capacity);
  // The library takes non-const pointers but does not write through the source.
  char* source = const_cast<char*>(reinterpret_cast<const char*>(data));
  // The library rejects a null source even for zero bytes, and an empty vector or view may have
  // one, so a local byte stands in.
  char empty = 0;
  const int code =
      BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data() + start), &produced,
                               size == 0 ? &empty : source, static_cast<unsigned int>(size), 9, 0, 30);
  // Drops the unused room, or on failure everything added here, so bytes already in the vector
  // survive.
  out.resize(code == BZ_OK ? start + produced : start);
  return code;
}

int DecompressBuffer(const uint8_t* data, size_t size, uint8_t* out, size_t capacity, size_t& produced) {
  produced = 0;
  if (size > UINT_MAX) size = UINT_MAX;
  if (capacity > UINT_MAX) capacity = UINT_MAX;
  char empty = 0;
  char* source = const_cast<char*>(reinterpret_cast<const char*>(data));
  unsigned int length = static_cast<unsigned int>(capacity);
  const int code =
      BZ2_bzBuffToBuffDecompress(capacity == 0 ? &empty : reinterpret_cast<char*>(out), &length,
                                 size == 0 ? &empty : source, static_cast<unsigned int>(size), 0, 0);
  if (code == BZ_OK) produced = length;
  return code;
}

int DecompressUpTo(const uint8_t* data, size_t size, size_t limit, std::unique_ptr<uint8_t[]>& out,
                   size_t& produced) {
  produced = 0;
  if (size > UINT_MAX) size = UINT_MAX;
  if (limit > UINT_MAX) limit = UINT_MAX;
  // Most content is within this ratio of its stream, and then the buffer is never copied.
  constexpr size_t kExpectedRatio = 32;
  // A 10,000-byte stream starts with 1 MiB, a 100,000-byte one with 3,200,000 bytes; a smaller
  // limit caps both.
  size_t capacity = std::min(limit, std::max<size_t>(size_t{1} << 20, size * kExpectedRatio));
  try {
    out = std::make_unique_for_overwrite<uint8_t[]>(capacity == 0 ? 1 : capacity);
  } catch (const std::bad_alloc&) {
    return BZ_MEM_ERROR;
  }
  bz_stream stream{};
  int code = BZ2_bzDecompressInit(&stream, 0, 0);
  if (code != BZ_OK) return code;
  stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
  stream.avail_in = static_cast<unsigned int>(size);
  for (;;) {
    stream.next_out = reinterpret_cast<char*>(out.get() + produced);
    stream.avail_out = static_cast<unsigned int>(capacity - produced);
    code = BZ2_bzDecompress(&stream);
    // Counts from the start of the buffer, not just this pass, because avail_out was set to the
    // room left.
    produced = capacity - stream.avail_out;
    if (code == BZ_STREAM_END) {
      code = BZ_OK;
      break;
    }
    if (code != BZ_OK) break;
    // The library stopped for want of input or of room, as the one-call form reports it.
    if (stream.avail_out > 0) {
      code = BZ_UNEXPECTED_EOF;
      break;
    }
    if (capacity == limit) {
      code = BZ_OUTBUFF_FULL;
      break;
    }
    // With a limit of 5 MiB the sizes run 1, 2, 4, 5 MiB. The next pass points next_out into the
    // new buffer.
    const size_t grown = std::min(limit, capacity * 2);
    try {
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
      std::copy_n(out.get(), produced, bigger.get());
      out = std::move(bigger);
      capacity = grown;
    } catch (const std::bad_alloc&) {
      code = BZ_MEM_ERROR;
      break;
    }
  }
  // Every way out of the loop ends here, so the decompressor's memory is released on failure too.
  BZ2_bzDecompressEnd(&stream);
  if (code != BZ_OK) produced = 0;
  return code;
}

struct Bzip2Reader::Stream {
  bz_stream bz{};
  bool open = false;
};

namespace {

// Input handed to the library at once: its count is 32 bits, and a window of this size lets a
// mapped input give up its pages as the decoding passes them.
constexpr size_t kInputWindow = size_t{16} << 20;

}  // namespace

Bzip2Reader::Bzip2Reader(const uint8_t* data, size_t size, size_t limit, InputDone inputDone)
    : stream_(std::make_unique<Stream>()),
      data_(data),
      size_(data == nullptr ? 0 : size),
      inputDone_(std::move(inputDone)),
      limit_(std::min<uint64_t>(limit, UINT_MAX)) {
  const int code = BZ2_bzDecompressInit(&stream_->bz, 0, 0);
  if (code != BZ_OK) {
    Finish(code);
    return;
  }
  stream_->open = true;
  Feed();
}

void Bzip2Reader::Feed() {
  // Everything handed over before is consumed once the library asks for more.
  if (inputDone_ && fed_ > 0) inputDone_(fed_);
  const size_t n = std::min(size_ - fed_, kInputWindow);
  stream_->bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data_ + fed_));
  stream_->bz.avail_in = static_cast<unsigned int>(n);
  fed_ += n;
}

Bzip2Reader::~Bzip2Reader() { Finish(code_); }

void Bzip2Reader::Finish(int code) {
  code_ = code;
  done_ = true;
  if (stream_->open) BZ2_bzDecompressEnd(&stream_->bz);
  stream_->open = false;
}

size_t Bzip2Reader::Read(uint8_t* out, size_t capacity) {
  if (done_) return 0;
  // At the limit the library is still asked for nothing, which tells whether the stream ends here.
  const uint64_t room = std::min<uint64_t>({capacity, limit_ - produced_, UINT_MAX});
  char empty = 0;
  bz_stream& bz = stream_->bz;
  bz.next_out = room == 0 ? &empty : reinterpret_cast<char*>(out);
  bz.avail_out = static_cast<unsigned int>(room);
  int code = BZ_OK;
  for (;;) {
    if (bz.avail_in == 0 && fed_ < size_) Feed();
    code = BZ2_bzDecompress(&bz);
    // Out of input with more to come: the next window continues the same call.
    if (code != BZ_OK || bz.avail_out == 0 || bz.avail_in > 0 || fed_ >= size_) break;
  }
  const size_t got = static_cast<size_t>(room - bz.avail_out);
  produced_ += got;
  if (code == BZ_STREAM_END) {
    Finish(BZ_OK);
  } else if (code != BZ_OK) {
    Finish(code);
  } else if (bz.avail_out > 0) {
    // The library returns before the stream's end only for want of input or of room.
    Finish(BZ_UNEXPECTED_EOF);
  } else if (room == 0 && produced_ == limit_) {
    Finish(BZ_OUTBUFF_FULL);
  }
  return code == BZ_OK || code == BZ_STREAM_END ? got : 0;
}

std::vector<uint8_t> PackBlob(std::string_view text) {
  const size_t size = text.size();
  // A 300-byte text gives '1', 44, 1, 0, 0; the stream then starts at index 5, where UnpackPayload
  // expects it.
  std::vector<uint8_t> blob = {'1', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                               static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  // Incompressible text grows slightly, so the room exceeds the input: 2005 bytes for 1000, and
  // 805 for an empty text.
  const size_t capacity = size + size / 5 + 805;
  if (CompressBuffer(reinterpret_cast<const uint8_t*>(text.data()), size, capacity, blob) != BZ_OK) return {};
  return blob;
}

}  // namespace korvalume
