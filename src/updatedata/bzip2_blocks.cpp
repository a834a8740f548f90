// bzip2 streams decoded and compressed a block at a time on worker threads.
#include "updatedata/bzip2_blocks.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "platform/workers.h"

namespace korvalume {

namespace {

constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
// The stream's head: "BZh" and the block size digit.
constexpr uint64_t kHeadBits = 32;
// A block's mark and its check value.
constexpr uint64_t kBlockHeadBits = 48 + 32;
// The largest compressed block of a block size: every symbol at the longest code, with room
// for the tables. A piece longer than this holds no single block.
uint64_t MaxBlockBytes(unsigned level) { return uint64_t{level} * 100000 * 20 / 8 + 65536; }
// A decoded block held for its turn at most this large; a larger one is decoded again then.
constexpr size_t kHoldBytes = size_t{4} << 20;
// False marks in a row that a piece is joined across before the caller decodes alone.
constexpr int kMaxJoins = 8;

// `count` (at most 57) bits from bit `at`, the first in the highest place; bits past the end
// read as zeros.
uint64_t PeekBits(const uint8_t* data, size_t size, uint64_t at, unsigned count) {
  const uint64_t byte = at / 8;
  uint64_t word = 0;
  for (uint64_t k = 0; k < 8; ++k) word = word << 8 | (byte + k < size ? data[byte + k] : 0);
  return (word << (at % 8)) >> (64 - count);
}

// Bits appended to a byte vector, the first bit in the highest place of each byte.
class BitAppender {
 public:
  explicit BitAppender(std::vector<uint8_t>& out) : out_(out) {}

  void PutByte(uint8_t byte) {
    if (bits_ == 0) {
      out_.push_back(byte);
      return;
    }
    out_.push_back(static_cast<uint8_t>(partial_ | byte >> bits_));
    partial_ = static_cast<uint8_t>(byte << (8 - bits_));
  }

  void PutBits(uint64_t value, unsigned count) {
    while (count >= 8) {
      count -= 8;
      PutByte(static_cast<uint8_t>(value >> count));
    }
    for (unsigned i = count; i-- > 0;) {
      partial_ = static_cast<uint8_t>(partial_ | ((value >> i) & 1) << (7 - bits_));
      if (++bits_ == 8) {
        out_.push_back(partial_);
        partial_ = 0;
        bits_ = 0;
      }
    }
  }

  // Bits [from, to) of `source`.
  void PutRange(const uint8_t* source, size_t size, uint64_t from, uint64_t to) {
    const uint64_t whole = (to - from) / 8;
    const uint8_t* at = source + from / 8;
    const unsigned shift = from % 8;
    out_.reserve(out_.size() + whole + 16);
    if (shift == 0) {
      for (uint64_t k = 0; k < whole; ++k) PutByte(at[k]);
    } else {
      for (uint64_t k = 0; k < whole; ++k)
        PutByte(static_cast<uint8_t>(at[k] << shift | at[k + 1] >> (8 - shift)));
    }
    const auto rest = static_cast<unsigned>((to - from) % 8);
    if (rest > 0) PutBits(PeekBits(source, size, from + whole * 8, rest), rest);
  }

  // Pads the last byte with zeros.
  void Close() {
    if (bits_ > 0) out_.push_back(partial_);
    partial_ = 0;
    bits_ = 0;
  }

  unsigned PartialBits() const { return bits_; }
  uint8_t Partial() const { return partial_; }
  void Restore(uint8_t partial, unsigned bits) {
    partial_ = partial;
    bits_ = bits;
  }

 private:
  std::vector<uint8_t>& out_;
  uint8_t partial_ = 0;
  unsigned bits_ = 0;
};

// For each byte value, the shifts at which a mark starting `ahead` bytes earlier has that value
// there (bits 0-7 for the block mark, 8-15 for the end mark). Bytes 1 and 2 of a mark lie whole
// inside it at every shift; two small tables make a false alarm rare enough to cost nothing.
constexpr std::array<uint16_t, 256> MakeMarkFilter(unsigned ahead) {
  std::array<uint16_t, 256> filter{};
  for (unsigned shift = 0; shift < 8; ++shift) {
    const unsigned drop = 48 - 8 * (ahead + 1) + shift;
    filter[(kBlockMagic >> drop) & 0xFF] |= static_cast<uint16_t>(1u << shift);
    filter[(kEndMagic >> drop) & 0xFF] |= static_cast<uint16_t>(1u << (8 + shift));
  }
  return filter;
}
constexpr std::array<uint16_t, 256> kSecondByte = MakeMarkFilter(1);
constexpr std::array<uint16_t, 256> kThirdByte = MakeMarkFilter(2);

struct FoundMark {
  uint64_t bit = 0;
  bool end = false;
};

// The first block or end mark at bit `from` or later.
std::optional<FoundMark> FindMark(const uint8_t* data, size_t size, uint64_t from) {
  if (size < 6 || from > uint64_t{size} * 8 - 48) return std::nullopt;
  const uint64_t last = uint64_t{size} * 8 - 48;
  for (size_t i = static_cast<size_t>(from / 8); i + 1 < size; ++i) {
    const uint16_t mask = kSecondByte[data[i + 1]] & (i + 2 < size ? kThirdByte[data[i + 2]] : 0);
    if (mask == 0) continue;
    for (unsigned shift = 0; shift < 8; ++shift) {
      if ((mask & (0x101u << shift)) == 0) continue;
      const uint64_t bit = uint64_t{i} * 8 + shift;
      if (bit < from || bit > last) continue;
      const uint64_t bits = PeekBits(data, size, bit, 48);
      if ((mask & (1u << shift)) != 0 && bits == kBlockMagic) return FoundMark{bit, false};
      if ((mask & (0x100u << shift)) != 0 && bits == kEndMagic) return FoundMark{bit, true};
    }
  }
  return std::nullopt;
}

}  // namespace

// One stretch of the stream between two marks, decoded as a stream of one block.
struct ParallelBzip2Reader::Piece {
  uint64_t start = 0;
  uint64_t end = 0;
  Mark endMark = Mark::Block;
  uint32_t crc = 0;              // the block's own check value
  std::vector<uint8_t> wrapped;  // the one-block stream; kept for a block decoded again
  std::vector<uint8_t> content;  // the block's content when `whole`
  bool whole = false;
  bool ok = false;
  std::atomic<bool> done{false};
};

namespace {

// Decodes bits [start, end) of the stream as one block: shifted to a byte boundary behind a
// stream head of the same block size, closed by an end mark whose check value is the block's.
// A clean end exactly where the piece ends proves the piece is one whole block.
void DecodePiece(ParallelBzip2Reader::Piece& piece, const uint8_t* data, size_t size, uint8_t level) {
  piece.ok = false;
  piece.whole = false;
  const uint64_t bits = piece.end - piece.start;
  if (bits < kBlockHeadBits || bits / 8 > MaxBlockBytes(level)) return;
  piece.crc = static_cast<uint32_t>(PeekBits(data, size, piece.start + 48, 32));
  bz_stream bz{};
  bool open = false;
  try {
    piece.wrapped.clear();
    piece.wrapped.reserve(static_cast<size_t>(bits / 8 + 16));
    BitAppender out(piece.wrapped);
    out.PutBits(uint64_t{'B'} << 24 | uint64_t{'Z'} << 16 | uint64_t{'h'} << 8 | ('0' + level), 32);
    out.PutRange(data, size, piece.start, piece.end);
    out.PutBits(kEndMagic, 48);
    out.PutBits(piece.crc, 32);
    out.Close();

    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return;
    open = true;
    bz.next_in = reinterpret_cast<char*>(piece.wrapped.data());
    bz.avail_in = static_cast<unsigned int>(piece.wrapped.size());
    // Room for a block of little redundancy first, grown up to what is held.
    piece.content.resize(std::min(kHoldBytes, size_t{level} * 100000 * 2));
    std::vector<uint8_t> spill;
    size_t held = 0;
    int code = BZ_OK;
    for (;;) {
      if (held == piece.content.size() && held < kHoldBytes)
        piece.content.resize(std::min(kHoldBytes, held * 2));
      if (held < piece.content.size()) {
        bz.next_out = reinterpret_cast<char*>(piece.content.data() + held);
        bz.avail_out = static_cast<unsigned int>(piece.content.size() - held);
      } else {
        // Too large to hold: checked through to its end, its content dropped.
        if (spill.empty()) spill.resize(size_t{1} << 20);
        held = SIZE_MAX;
        bz.next_out = reinterpret_cast<char*>(spill.data());
        bz.avail_out = static_cast<unsigned int>(spill.size());
      }
      const unsigned int room = bz.avail_out;
      code = BZ2_bzDecompress(&bz);
      if (held != SIZE_MAX) held += room - bz.avail_out;
      if (code != BZ_OK) break;
      if (bz.avail_out > 0 && bz.avail_in == 0) break;  // the input ran out before the end mark
    }
    piece.ok = code == BZ_STREAM_END && bz.avail_in == 0;
    piece.whole = held != SIZE_MAX;
    if (piece.ok && piece.whole) {
      piece.content.resize(held);
      piece.wrapped = {};
    } else {
      piece.content = {};
      if (!piece.ok) piece.wrapped = {};
    }
  } catch (const std::bad_alloc&) {
    piece.ok = false;
    piece.content = {};
    piece.wrapped = {};
  }
  if (open) BZ2_bzDecompressEnd(&bz);
}

}  // namespace

ParallelBzip2Reader::ParallelBzip2Reader(const uint8_t* data, size_t size, size_t limit, unsigned threads,
                                         size_t parallelFrom, Bzip2Reader::InputDone inputDone)
    : data_(data),
      size_(size),
      limit_(std::min<uint64_t>(limit, UINT_MAX)),
      inputDone_(std::move(inputDone)) {
  const unsigned workers = platform::WorkerCount(threads);
  const bool parallel = data != nullptr && workers > 1 && size >= parallelFrom && size >= 4 + 10 &&
                        size <= UINT_MAX && std::memcmp(data, "BZh", 3) == 0 && data[3] >= '1' &&
                        data[3] <= '9';
  if (parallel) {
    level_ = static_cast<uint8_t>(data[3] - '0');
    frontier_ = kHeadBits;
    const uint64_t first = PeekBits(data, size, kHeadBits, 48);
    frontierMark_ = first == kBlockMagic ? Mark::Block : first == kEndMagic ? Mark::End : Mark::None;
  }
  if (!parallel || frontierMark_ == Mark::None) {
    serial_ = WholeStream();
    return;
  }
  pool_ = std::make_unique<platform::WorkerPool>(workers);
  maxInFlight_ = size_t{2} * std::max(1u, pool_->Threads());
}

// The pool goes first: its destructor lets the posted pieces finish before the rest goes.
ParallelBzip2Reader::~ParallelBzip2Reader() { pool_.reset(); }

std::unique_ptr<Bzip2Reader> ParallelBzip2Reader::WholeStream() {
  Bzip2Reader::InputDone passed;
  if (inputDone_) passed = [this](size_t consumed) { Passed(consumed); };
  return std::make_unique<Bzip2Reader>(data_, size_, static_cast<size_t>(limit_), std::move(passed));
}

// Only ever forward: bytes read once more after a fall back were given up already.
void ParallelBzip2Reader::Passed(size_t consumed) {
  if (!inputDone_ || consumed <= passed_) return;
  passed_ = consumed;
  inputDone_(consumed);
}

void ParallelBzip2Reader::End(int code) {
  code_ = code;
  done_ = true;
  current_.reset();
  large_.reset();
  largePiece_.reset();
  pieces_.clear();
}

void ParallelBzip2Reader::FallBack() {
  pieces_.clear();
  current_.reset();
  large_.reset();
  largePiece_.reset();
  serial_ = WholeStream();
  skip_ = produced_;
}

size_t ParallelBzip2Reader::ReadSerial(uint8_t* out, size_t capacity) {
  // What was handed out already was checked block by block: the decoder makes it again first.
  while (skip_ > 0 && !serial_->Done()) {
    skip_ -= serial_->Read(out, static_cast<size_t>(std::min<uint64_t>(skip_, capacity)));
  }
  if (skip_ > 0) {
    End(serial_->Code() == BZ_OK ? BZ_DATA_ERROR : serial_->Code());
    return 0;
  }
  const size_t got = serial_->Read(out, capacity);
  produced_ += got;
  if (serial_->Done()) {
    done_ = true;
    code_ = serial_->Code();
  }
  return got;
}

void ParallelBzip2Reader::Schedule() {
  while (pieces_.size() < maxInFlight_ && frontierMark_ == Mark::Block) {
    const std::optional<FoundMark> mark = FindMark(data_, size_, frontier_ + 1);
    if (!mark) {
      frontierMark_ = Mark::None;
      return;
    }
    auto piece = std::make_shared<Piece>();
    piece->start = frontier_;
    piece->end = mark->bit;
    piece->endMark = mark->end ? Mark::End : Mark::Block;
    frontier_ = mark->bit;
    frontierMark_ = piece->endMark;
    pieces_.push_back(piece);
    pool_->Post([piece, data = data_, size = size_, level = level_] {
      DecodePiece(*piece, data, size, level);
      piece->done.store(true, std::memory_order_release);
    });
  }
}

bool ParallelBzip2Reader::NextPiece() {
  Schedule();
  if (pieces_.empty()) {
    // Every block is out: the stream ends here if its end mark carries the combined value.
    if (frontierMark_ == Mark::End && frontier_ + kBlockHeadBits <= uint64_t{size_} * 8 &&
        PeekBits(data_, size_, frontier_ + 48, 32) == streamCrc_) {
      Passed(static_cast<size_t>(std::min<uint64_t>(size_, (frontier_ + kBlockHeadBits + 7) / 8)));
      End(BZ_OK);
    } else {
      FallBack();
    }
    return false;
  }
  std::shared_ptr<Piece> piece = pieces_.front();
  pieces_.pop_front();
  pool_->WaitUntil([&piece] { return piece->done.load(std::memory_order_acquire); });
  // A piece that does not decode ended at a mark that is block data (or began at one, once a
  // piece before it was joined): joined with the next piece until it decodes.
  for (int join = 0; !piece->ok; ++join) {
    if (join == kMaxJoins) {
      FallBack();
      return false;
    }
    auto joined = std::make_shared<Piece>();
    joined->start = piece->start;
    if (!pieces_.empty()) {
      joined->end = pieces_.front()->end;
      joined->endMark = pieces_.front()->endMark;
      pieces_.pop_front();
    } else {
      const std::optional<FoundMark> mark = FindMark(data_, size_, piece->end + 1);
      if (!mark) {
        FallBack();
        return false;
      }
      joined->end = mark->bit;
      joined->endMark = mark->end ? Mark::End : Mark::Block;
      frontier_ = mark->bit;
      frontierMark_ = joined->endMark;
    }
    DecodePiece(*joined, data_, size_, level_);
    piece = std::move(joined);
  }
  streamCrc_ = CombineBlockCrc(streamCrc_, piece->crc);
  // The pieces still out all begin at or after this one.
  Passed(static_cast<size_t>(piece->start / 8));
  if (piece->whole) {
    current_ = std::move(piece);
    currentAt_ = 0;
  } else {
    largePiece_ = std::move(piece);
    large_ =
        std::make_unique<Bzip2Reader>(largePiece_->wrapped.data(), largePiece_->wrapped.size(), UINT_MAX);
  }
  Schedule();
  return true;
}

size_t ParallelBzip2Reader::Read(uint8_t* out, size_t capacity) {
  if (done_ || capacity == 0) return 0;
  for (;;) {
    if (serial_) return ReadSerial(out, capacity);
    size_t got = 0;
    if (large_) {
      got = large_->Read(out, capacity);
      if (got == 0 && large_->Done()) {
        // Checked once already: a second decode that fails is not trusted either.
        if (large_->Code() != BZ_OK) {
          FallBack();
          continue;
        }
        large_.reset();
        largePiece_.reset();
        continue;
      }
    } else if (current_ && currentAt_ < current_->content.size()) {
      got = std::min(capacity, current_->content.size() - currentAt_);
      std::memcpy(out, current_->content.data() + currentAt_, got);
      currentAt_ += got;
    } else {
      current_.reset();
      if (!NextPiece() && done_) return 0;
      continue;
    }
    if (got == 0) continue;
    // Content beyond the limit is the caller's decoder's to report, at the byte it would.
    if (produced_ + got > limit_) {
      FallBack();
      continue;
    }
    produced_ += got;
    return got;
  }
}

// Blocks for the compressor: the content of one block, then its compressed form.
struct ParallelBzip2Writer::Block {
  std::vector<uint8_t> raw;
  size_t rawSize = 0;
  std::vector<uint8_t> stream;  // a stream of this one block
  uint64_t endBit = 0;          // where that stream's end mark begins
  uint32_t crc = 0;
  int code = BZ_OK;
  std::atomic<bool> done{false};
};

namespace {

// The compressor's run-length stage fills a block up to this many symbols.
constexpr uint32_t kBlockSymbols = 100000 * 9 - 19;
// Content bytes of the blocks posted and not yet written out, at most: a block of long runs
// holds up to 46 MB.
constexpr uint64_t kHeldBytes = uint64_t{256} << 20;
// The stream goes to the sink in pieces of about this size.
constexpr size_t kOutPiece = size_t{1} << 20;

void CompressBlock(ParallelBzip2Writer::Block& block) {
  try {
    const size_t size = block.raw.size();
    unsigned int length = static_cast<unsigned int>(size + size / 100 + 600);
    block.stream.resize(length);
    block.code = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(block.stream.data()), &length,
                                          reinterpret_cast<char*>(block.raw.data()),
                                          static_cast<unsigned int>(size), 9, 0, 30);
    block.raw = {};
    if (block.code != BZ_OK) return;
    block.stream.resize(length);
    // Cut where the compressor ends a block, the content makes exactly one: its end mark, its
    // check value as the stream's and zero padding close the stream.
    const uint8_t* data = block.stream.data();
    block.crc = static_cast<uint32_t>(PeekBits(data, length, kHeadBits + 48, 32));
    block.code = BZ_SEQUENCE_ERROR;
    if (uint64_t{length} * 8 < kHeadBits + kBlockHeadBits * 2 ||
        PeekBits(data, length, kHeadBits, 48) != kBlockMagic) {
      return;
    }
    for (unsigned pad = 0; pad < 8; ++pad) {
      const uint64_t end = uint64_t{length} * 8 - kBlockHeadBits - pad;
      if (PeekBits(data, length, end, 48) == kEndMagic && PeekBits(data, length, end + 48, 32) == block.crc) {
        block.endBit = end;
        block.code = BZ_OK;
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    block.raw = {};
    block.stream = {};
    block.code = BZ_MEM_ERROR;
  }
}

}  // namespace

ParallelBzip2Writer::ParallelBzip2Writer(unsigned threads, Sink sink)
    : sink_(std::move(sink)),
      pool_(std::make_unique<platform::WorkerPool>(platform::WorkerCount(threads))),
      filling_(std::make_shared<Block>()) {
  maxInFlight_ = size_t{2} * std::max(1u, pool_->Threads());
  out_.reserve(kOutPiece + 64);
  out_.insert(out_.end(), {'B', 'Z', 'h', '9'});
}

ParallelBzip2Writer::~ParallelBzip2Writer() { pool_.reset(); }

void ParallelBzip2Writer::Post() {
  std::shared_ptr<Block> block = std::move(filling_);
  filling_ = std::make_shared<Block>();
  block->rawSize = block->raw.size();
  heldBytes_ += block->rawSize;
  inFlight_.push_back(block);
  pool_->Post([block] {
    CompressBlock(*block);
    block->done.store(true, std::memory_order_release);
  });
}

bool ParallelBzip2Writer::Drain(size_t keep) {
  while (!failed_ && !inFlight_.empty() && (inFlight_.size() > keep || heldBytes_ > kHeldBytes)) {
    std::shared_ptr<Block> block = inFlight_.front();
    inFlight_.pop_front();
    pool_->WaitUntil([&block] { return block->done.load(std::memory_order_acquire); });
    heldBytes_ -= block->rawSize;
    if (block->code != BZ_OK) {
      code_ = block->code;
      failed_ = true;
      break;
    }
    PutBlockBits(block->stream, kHeadBits, block->endBit);
    streamCrc_ = CombineBlockCrc(streamCrc_, block->crc);
  }
  return !failed_;
}

bool ParallelBzip2Writer::PutBlockBits(const std::vector<uint8_t>& stream, uint64_t from, uint64_t to) {
  BitAppender bits(out_);
  bits.Restore(partial_, partialBits_);
  bits.PutRange(stream.data(), stream.size(), from, to);
  partial_ = bits.Partial();
  partialBits_ = bits.PartialBits();
  return FlushOut(false);
}

bool ParallelBzip2Writer::PutBits(uint64_t value, unsigned count) {
  BitAppender bits(out_);
  bits.Restore(partial_, partialBits_);
  bits.PutBits(value, count);
  partial_ = bits.Partial();
  partialBits_ = bits.PartialBits();
  return FlushOut(false);
}

bool ParallelBzip2Writer::FlushOut(bool all) {
  if (failed_) return false;
  if (out_.empty() || (!all && out_.size() < kOutPiece)) return true;
  if (!sink_(out_.data(), out_.size())) failed_ = true;
  out_.clear();
  return !failed_;
}

bool ParallelBzip2Writer::Add(const uint8_t* data, size_t size) {
  if (failed_ || finished_) return false;
  size_t begin = 0;
  for (size_t i = 0; i < size; ++i) {
    // The compressor's run-length stage: runs of up to 255 equal bytes, four or more of them
    // written as four and a count.
    const uint32_t byte = data[i];
    if (byte != runByte_) {
      if (runLength_ == 1) {
        ++symbols_;
      } else if (runByte_ < 256) {
        symbols_ += runLength_ < 4 ? runLength_ : 5;
      }
      runByte_ = byte;
      runLength_ = 1;
    } else if (runLength_ == 255) {
      symbols_ += 5;
      runLength_ = 1;
    } else {
      ++runLength_;
      continue;
    }
    if (symbols_ < kBlockSymbols) continue;
    // The block is full once a symbol takes it to the mark: the byte that started the run still
    // open begins the next one.
    try {
      filling_->raw.insert(filling_->raw.end(), data + begin, data + i);
    } catch (const std::bad_alloc&) {
      code_ = BZ_MEM_ERROR;
      failed_ = true;
      return false;
    }
    begin = i;
    symbols_ = 0;
    Post();
    if (!Drain(maxInFlight_)) return false;
  }
  try {
    filling_->raw.insert(filling_->raw.end(), data + begin, data + size);
  } catch (const std::bad_alloc&) {
    code_ = BZ_MEM_ERROR;
    failed_ = true;
  }
  return !failed_;
}

bool ParallelBzip2Writer::Finish() {
  if (failed_ || finished_) return false;
  finished_ = true;
  if (!filling_->raw.empty()) Post();
  if (!Drain(0)) return false;
  if (!PutBits(kEndMagic, 48) || !PutBits(streamCrc_, 32)) return false;
  if (partialBits_ > 0) out_.push_back(partial_);
  partialBits_ = 0;
  return FlushOut(true);
}

}  // namespace korvalume
