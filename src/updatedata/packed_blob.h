// The packed text form ("1", 32-bit length, bzip2 stream) and the one-call bzip2 buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace korvalume {

/// Compresses `size` bytes as one bzip2 stream (block size 9, verbosity 0, work factor 30),
/// appending it to `out` with room for at most `capacity` compressed bytes. Returns the
/// library's code (BZ_OK is 0); on failure `out` is as it was. Inputs of 4 GiB or more fail
/// with BZ_PARAM_ERROR.
int CompressBuffer(const uint8_t* data, size_t size, size_t capacity, std::vector<uint8_t>& out);

/// Decompresses one bzip2 stream into `out`, which has room for `capacity` bytes; `produced`
/// is the decompressed size. Returns the library's code: BZ_OUTBUFF_FULL when the content is
/// larger than the room; bytes after the end of the stream are ignored.
int DecompressBuffer(const uint8_t* data, size_t size, uint8_t* out, size_t capacity, size_t& produced);

/// Decompresses one bzip2 stream of at most `limit` bytes into a buffer it allocates, with the
/// same result codes as DecompressBuffer into `limit` bytes of room. The buffer grows with the
/// output instead of being reserved for `limit` at once, so a forged length cannot demand
/// gigabytes; `produced` is the decompressed size.
int DecompressUpTo(const uint8_t* data, size_t size, size_t limit, std::unique_ptr<uint8_t[]>& out,
                   size_t& produced);

/// One bzip2 stream decoded piece by piece into the caller's buffer, so that content of any
/// size passes through a fixed amount of memory. Content beyond `limit` bytes ends the stream
/// with BZ_OUTBUFF_FULL, input that runs out before the stream's end with BZ_UNEXPECTED_EOF;
/// bytes after the end of the stream are ignored. The input is handed to the library a window at a
/// time, so it may be of any size; `inputDone`, when set, learns how many input bytes from the
/// start are consumed for good each time a window is used up (for input mapped from a file,
/// whose pages can then go).
class Bzip2Reader {
 public:
  using InputDone = std::function<void(size_t consumed)>;
  Bzip2Reader(const uint8_t* data, size_t size, size_t limit, InputDone inputDone = {});
  ~Bzip2Reader();
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;

  /// Decodes the next bytes into `out`, at most `capacity`; 0 once the stream is over.
  size_t Read(uint8_t* out, size_t capacity);

  /// True once the stream is over, well or not.
  bool Done() const { return done_; }
  /// The library's code: BZ_OK while reading and after a stream that ended within the limit.
  int Code() const { return code_; }
  /// The bytes decoded so far.
  uint64_t Produced() const { return produced_; }

 private:
  void Finish(int code);
  /// Gives the library the next window of input.
  void Feed();

  struct Stream;
  std::unique_ptr<Stream> stream_;
  const uint8_t* data_;
  size_t size_;
  size_t fed_ = 0;
  InputDone inputDone_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  int code_ = 0;
  bool done_ = false;
};

/// The packed form of a text: the byte "1", the text's length as 32-bit little-endian and
/// the text as one bzip2 stream. Empty when the compression fails. UnpackPayload reads it.
std::vector<uint8_t> PackBlob(std::string_view text);

}  // namespace korvalume
