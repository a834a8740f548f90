// One bzip2 stream worked a block at a time on several threads. A stream's blocks are
// independent of each other: each carries its own check value, and only the stream's end
// combines them, so blocks cut out of a stream decode on their own and blocks compressed on
// their own join into one stream that any single-threaded decoder reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "updatedata/packed_blob.h"

namespace korvalume {

namespace platform {
class WorkerPool;
}

/// Below this many compressed bytes a stream is decoded on the caller alone: a stream of a few
/// blocks gains less than the threads cost.
inline constexpr size_t kParallelDecodeFrom = size_t{1} << 20;

/// The combined check value of a stream after one more block.
inline uint32_t CombineBlockCrc(uint32_t streamCrc, uint32_t blockCrc) {
  return ((streamCrc << 1) | (streamCrc >> 31)) ^ blockCrc;
}

/// Decodes one bzip2 stream as Bzip2Reader does - the same bytes, the same limit, the same
/// result codes, bytes after the stream's end ignored - with its blocks decoded on `threads`
/// workers (0: every core). The block boundaries are found by their 48-bit marks; a mark that
/// is really block data shows as a piece that does not decode and is joined with the next one.
/// Each block is checked against its own check value and the stream's combined value at the
/// end. Only a few blocks per worker are held decoded at once, and a block whose content is
/// large is decoded again when its turn comes instead of being held. Anything the blocks do not
/// explain (a damaged block, a stream without its end, content beyond the limit) is decoded
/// once more from the start on the caller, skipping what was already handed out, so a failing
/// stream gives exactly Bzip2Reader's outcome. `inputDone`, when set, learns as Bzip2Reader's
/// does how many input bytes from the start are read for good: those before the block being
/// handed out (a decode from the start after all reads them once more).
class ParallelBzip2Reader {
 public:
  ParallelBzip2Reader(const uint8_t* data, size_t size, size_t limit, unsigned threads,
                      size_t parallelFrom = kParallelDecodeFrom, Bzip2Reader::InputDone inputDone = {});
  ~ParallelBzip2Reader();
  ParallelBzip2Reader(const ParallelBzip2Reader&) = delete;
  ParallelBzip2Reader& operator=(const ParallelBzip2Reader&) = delete;

  /// Decodes the next bytes into `out`, at most `capacity`; 0 once the stream is over.
  size_t Read(uint8_t* out, size_t capacity);

  /// True once the stream is over, well or not.
  bool Done() const { return done_; }
  /// The library's code: BZ_OK while reading and after a stream that ended within the limit.
  int Code() const { return code_; }
  /// The bytes handed out so far.
  uint64_t Produced() const { return produced_; }

  /// True while the blocks are decoded in parallel, false once the caller decodes alone.
  bool Parallel() const { return !serial_; }

  struct Piece;

 private:
  size_t ReadSerial(uint8_t* out, size_t capacity);
  void Schedule();
  bool NextPiece();
  void FallBack();
  void End(int code);
  void Passed(size_t consumed);
  std::unique_ptr<Bzip2Reader> WholeStream();

  const uint8_t* data_;
  size_t size_;
  uint64_t limit_;
  uint64_t produced_ = 0;
  int code_ = 0;
  bool done_ = false;
  uint8_t level_ = 0;
  Bzip2Reader::InputDone inputDone_;
  size_t passed_ = 0;  // the most input bytes told to `inputDone_`

  // The caller's decoder: the whole stream when it is small or the blocks fail, else one large
  // block decoded again.
  std::unique_ptr<Bzip2Reader> serial_;
  uint64_t skip_ = 0;  // bytes the caller's decoder produces again before handing any out
  std::unique_ptr<Bzip2Reader> large_;
  std::shared_ptr<Piece> largePiece_;

  std::unique_ptr<platform::WorkerPool> pool_;
  size_t maxInFlight_ = 1;
  std::deque<std::shared_ptr<Piece>> pieces_;  // posted, in stream order
  std::shared_ptr<Piece> current_;             // being handed out
  size_t currentAt_ = 0;
  uint64_t frontier_ = 0;  // where the next piece begins
  enum class Mark : uint8_t { Block, End, None };
  Mark frontierMark_ = Mark::Block;
  uint32_t streamCrc_ = 0;
};

/// Compresses content as one bzip2 stream with block size 9 and work factor 30 - the very
/// stream one compressor given the same bytes makes - with the blocks compressed on `threads`
/// workers (0: every core) and joined at bit level. The content is cut where the compressor
/// would end its blocks; a few blocks per worker are held at once. `sink` receives the stream's
/// bytes in order, in pieces of any size; returning false stops the stream.
class ParallelBzip2Writer {
 public:
  using Sink = std::function<bool(const uint8_t*, size_t)>;
  ParallelBzip2Writer(unsigned threads, Sink sink);
  ~ParallelBzip2Writer();
  ParallelBzip2Writer(const ParallelBzip2Writer&) = delete;
  ParallelBzip2Writer& operator=(const ParallelBzip2Writer&) = delete;

  /// Adds content; false once the stream failed.
  bool Add(const uint8_t* data, size_t size);
  /// Ends the stream; false when it failed.
  bool Finish();
  /// The compressor's failure code, BZ_OK while there is none or when the sink refused.
  int Code() const { return code_; }

  struct Block;

 private:
  void Post();
  bool Drain(size_t keep);
  bool Put(const uint8_t* bytes, size_t size);
  bool PutBits(uint64_t value, unsigned count);
  bool PutBlockBits(const std::vector<uint8_t>& stream, uint64_t from, uint64_t to);
  bool FlushOut(bool all);

  Sink sink_;
  std::unique_ptr<platform::WorkerPool> pool_;
  size_t maxInFlight_ = 1;
  std::shared_ptr<Block> filling_;
  std::deque<std::shared_ptr<Block>> inFlight_;
  uint64_t heldBytes_ = 0;
  // The block cut follows the compressor's run-length stage.
  uint32_t symbols_ = 0;
  uint32_t runByte_ = 256;
  uint32_t runLength_ = 0;
  // The stream written so far, its last byte partial.
  std::vector<uint8_t> out_;
  uint8_t partial_ = 0;
  unsigned partialBits_ = 0;
  uint32_t streamCrc_ = 0;
  int code_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace korvalume
