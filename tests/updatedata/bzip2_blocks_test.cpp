// Streams decoded and compressed a block at a time on several threads: the same bytes and the
// same outcome as one thread, checked against the library and the system's own bzip2 tools.
#include "updatedata/bzip2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "updatedata/packed_blob.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

using Bytes = std::vector<uint8_t>;

// The compressor's block: the run-length stage fills it up to this many symbols.
constexpr size_t kBlockSymbols = 899981;

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Each byte unlike the one before, so every byte is one symbol of the run-length stage.
Bytes NoRuns(size_t size, uint32_t seed) {
  Bytes bytes = RandomBytes(size, seed);
  for (size_t i = 1; i < size; ++i) {
    if (bytes[i] == bytes[i - 1]) bytes[i] = static_cast<uint8_t>(bytes[i] + 1);
  }
  return bytes;
}

// Words from a small vocabulary: compresses well, as game text and scripts do.
Bytes Compressible(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sword ", "shield ", "dragon ", "castle ", "\r\n", "level=", "42 "};
  std::mt19937 rng(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const std::string word = kWords[rng() % std::size(kWords)];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}

// Runs of every length around the run-length stage's limits (3, 4, 5, 255, 256 and beyond).
Bytes Runs(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  static const size_t kLengths[] = {1, 2, 3, 4, 5, 254, 255, 256, 259, 510, 511, 4000};
  Bytes bytes;
  uint8_t value = 0;
  while (bytes.size() < size) {
    value = static_cast<uint8_t>(value + 1 + rng() % 3);
    bytes.insert(bytes.end(), kLengths[rng() % std::size(kLengths)], value);
  }
  bytes.resize(size);
  return bytes;
}

// What one compressor makes when given the content in pieces and then told to finish, as the
// packet writer feeds it.
Bytes OneThreadStream(const Bytes& content) {
  bz_stream bz{};
  EXPECT_EQ(BZ2_bzCompressInit(&bz, 9, 0, 30), BZ_OK);
  Bytes out(content.size() + content.size() / 50 + 1000);
  bz.next_out = reinterpret_cast<char*>(out.data());
  bz.avail_out = static_cast<unsigned int>(out.size());
  for (size_t at = 0; at < content.size();) {
    const size_t n = std::min<size_t>(content.size() - at, 65536);
    bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(content.data() + at));
    bz.avail_in = static_cast<unsigned int>(n);
    while (bz.avail_in > 0) EXPECT_EQ(BZ2_bzCompress(&bz, BZ_RUN), BZ_RUN_OK);
    at += n;
  }
  int code = BZ_FINISH_OK;
  while (code == BZ_FINISH_OK) code = BZ2_bzCompress(&bz, BZ_FINISH);
  EXPECT_EQ(code, BZ_STREAM_END);
  out.erase(out.end() - static_cast<std::ptrdiff_t>(bz.avail_out), out.end());
  BZ2_bzCompressEnd(&bz);
  return out;
}

// The parallel compressor fed in uneven pieces, so block cuts fall inside and across them.
Bytes ParallelStream(const Bytes& content, unsigned threads) {
  Bytes out;
  ParallelBzip2Writer writer(threads, [&](const uint8_t* data, size_t size) {
    out.insert(out.end(), data, data + size);
    return true;
  });
  std::mt19937 rng(7);
  for (size_t at = 0; at < content.size();) {
    const size_t n = std::min<size_t>(content.size() - at, 1 + rng() % 300000);
    EXPECT_TRUE(writer.Add(content.data() + at, n));
    at += n;
  }
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(writer.Code(), BZ_OK);
  return out;
}

struct Decoded {
  Bytes content;
  int code = 0;
  uint64_t produced = 0;
  bool stayedParallel = false;
};

template <typename Reader>
void ReadAll(Reader& reader, Decoded& out) {
  Bytes piece(65536);
  while (!reader.Done()) {
    const size_t n = reader.Read(piece.data(), piece.size());
    out.content.insert(out.content.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(n));
  }
  out.code = reader.Code();
  out.produced = reader.Produced();
}

Decoded OneThreadDecode(const Bytes& stream, size_t limit) {
  Decoded out;
  Bzip2Reader reader(stream.data(), stream.size(), limit);
  ReadAll(reader, out);
  return out;
}

// Parallel from the first byte on, whatever the stream's size.
Decoded ParallelDecode(const Bytes& stream, size_t limit, unsigned threads = 4) {
  Decoded out;
  ParallelBzip2Reader reader(stream.data(), stream.size(), limit, threads, 0);
  ReadAll(reader, out);
  out.stayedParallel = reader.Parallel();
  return out;
}

// The same code; the bytes handed out before a failure may differ in how many, as the one-thread
// reader drops the bytes of the read that fails, but never in what they are.
void ExpectSameOutcome(const Decoded& parallel, const Decoded& one) {
  EXPECT_EQ(parallel.code, one.code);
  if (one.code == BZ_OK) {
    EXPECT_EQ(parallel.produced, one.produced);
    EXPECT_EQ(parallel.content.size(), one.content.size());
  }
  const size_t common = std::min(parallel.content.size(), one.content.size());
  EXPECT_TRUE(std::equal(parallel.content.begin(), parallel.content.begin() + static_cast<ptrdiff_t>(common),
                         one.content.begin()));
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The system's bzip2 tools: on Linux, not under Windows.
#ifdef _WIN32
constexpr bool kHaveSystemTool = false;
#else
constexpr bool kHaveSystemTool = true;
#endif

// The system's tool takes the stream as one valid stream and gives back the content.
void ExpectSystemToolReads(const Bytes& stream, const Bytes& content) {
  if (!kHaveSystemTool) return;
  testing::TempDir dir;
  dir.Write("s.bz2", stream);
  const std::string path = dir.Path("s.bz2");
  EXPECT_EQ(Shell("bzip2 -t '" + path + "'"), 0);
  EXPECT_EQ(Shell("bunzip2 -c '" + path + "' > '" + dir.Path("out") + "'"), 0);
  const std::string out = dir.Read("out");
  EXPECT_EQ(out.size(), content.size());
  EXPECT_TRUE(out == std::string(content.begin(), content.end()));
}

struct Content {
  const char* name;
  Bytes bytes;
};

std::vector<Content> Contents() {
  return {
      {"empty", {}},
      {"one byte", {42}},
      {"random", RandomBytes(size_t{5} << 20, 1)},
      {"compressible", Compressible(size_t{12} << 20, 2)},
      {"runs", Runs(size_t{9} << 20, 3)},
      {"zeros over a block's 46 MB", Bytes((size_t{47} << 20) + 3, 0)},
      {"one symbol short of a block", NoRuns(kBlockSymbols - 1, 4)},
      {"exactly a block", NoRuns(kBlockSymbols, 5)},
      {"one byte past a block", NoRuns(kBlockSymbols + 1, 6)},
      {"two past a block", NoRuns(kBlockSymbols + 2, 7)},
      {"exactly two blocks", NoRuns(2 * kBlockSymbols, 8)},
  };
}

// The blocks compressed side by side join into the stream one compressor makes, byte for byte,
// which the library and the parallel decoder read back.
TEST(ParallelBzip2Writer, MakesTheOneThreadStream) {
  for (const Content& content : Contents()) {
    SCOPED_TRACE(content.name);
    const Bytes stream = ParallelStream(content.bytes, 4);
    const Bytes reference = OneThreadStream(content.bytes);
    EXPECT_EQ(stream.size(), reference.size());
    EXPECT_TRUE(stream == reference);
    const Decoded one = OneThreadDecode(stream, UINT32_MAX);
    EXPECT_EQ(one.code, BZ_OK);
    EXPECT_TRUE(one.content == content.bytes);
    const Decoded parallel = ParallelDecode(stream, UINT32_MAX);
    EXPECT_TRUE(parallel.stayedParallel);
    ExpectSameOutcome(parallel, one);
  }
}

TEST(ParallelBzip2Writer, SystemToolReadsOneStreamOfManyBlocks) {
  if (!kHaveSystemTool) GTEST_SKIP() << "no bzip2 tools on this system";
  for (const Content& content : Contents()) {
    if (content.bytes.size() < kBlockSymbols) continue;
    SCOPED_TRACE(content.name);
    ExpectSystemToolReads(ParallelStream(content.bytes, 3), content.bytes);
  }
}

TEST(ParallelBzip2Writer, RefusingSinkStopsTheStream) {
  const Bytes content = RandomBytes(size_t{3} << 20, 9);
  ParallelBzip2Writer writer(2, [](const uint8_t*, size_t) { return false; });
  bool ok = true;
  for (size_t at = 0; ok && at < content.size(); at += 65536)
    ok = writer.Add(content.data() + at, std::min<size_t>(65536, content.size() - at));
  EXPECT_FALSE(ok && writer.Finish());
  EXPECT_EQ(writer.Code(), BZ_OK);
}

// Streams the system's tool made, at several block sizes: the blocks decode side by side into
// the content, and a stream shorter than the parallel mark takes the one-thread path.
TEST(ParallelBzip2Reader, ReadsStreamsOfTheSystemTool) {
  if (!kHaveSystemTool) GTEST_SKIP() << "no bzip2 tools on this system";
  testing::TempDir dir;
  Bytes content = Compressible(size_t{3} << 20, 10);
  const Bytes random = RandomBytes(size_t{2} << 20, 11);
  content.insert(content.end(), random.begin(), random.end());
  dir.Write("c", content);
  for (const char* level : {"1", "5", "9"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(
        Shell("bzip2 -" + std::string(level) + " -c '" + dir.Path("c") + "' > '" + dir.Path("c.bz2") + "'"),
        0);
    const std::string text = dir.Read("c.bz2");
    const Bytes stream(text.begin(), text.end());
    const Decoded parallel = ParallelDecode(stream, UINT32_MAX, 3);
    EXPECT_TRUE(parallel.stayedParallel);
    EXPECT_EQ(parallel.code, BZ_OK);
    EXPECT_TRUE(parallel.content == content);
    ParallelBzip2Reader small(stream.data(), stream.size(), UINT32_MAX, 3, stream.size() + 1);
    EXPECT_FALSE(small.Parallel());
  }
}

// Content whose byte set spells a mark in the block's table of used bytes, right after the
// block's own head: every block then holds a false mark that splits it in two.
Bytes FalseMarkContent(bool endMark, size_t size) {
  // Which byte ranges of 16 are used, then for two of them which bytes: the 48 bits of the mark.
  const uint16_t ranges = endMark ? 0x1772 : 0x3141;
  const uint16_t first = endMark ? 0x4538 : 0x5926;
  const uint16_t second = endMark ? 0x5090 : 0x5359;
  std::vector<uint8_t> alphabet;
  int usedRange = 0;
  for (int range = 0; range < 16; ++range) {
    if ((ranges & (0x8000 >> range)) == 0) continue;
    const uint16_t bytes = usedRange == 0 ? first : usedRange == 1 ? second : 0x8000;
    for (int k = 0; k < 16; ++k) {
      if ((bytes & (0x8000 >> k)) != 0) alphabet.push_back(static_cast<uint8_t>(range * 16 + k));
    }
    ++usedRange;
  }
  std::mt19937 rng(12);
  Bytes content(size);
  // No runs: the run-length stage's counts would add bytes to the table.
  for (size_t i = 0; i < size; ++i) {
    size_t pick = i < alphabet.size() ? i : rng() % alphabet.size();
    if (i > 0 && alphabet[pick] == content[i - 1]) pick = (pick + 1) % alphabet.size();
    content[i] = alphabet[pick];
  }
  return content;
}

uint64_t CountOf(const Bytes& stream, uint64_t mark) {
  uint64_t count = 0;
  uint64_t window = 0;
  for (size_t i = 0; i < stream.size() * 8; ++i) {
    window = (window << 1 | ((stream[i / 8] >> (7 - i % 8)) & 1)) & 0xFFFFFFFFFFFF;
    if (i >= 47 && window == mark) ++count;
  }
  return count;
}

TEST(ParallelBzip2Reader, JoinsAcrossFalseMarks) {
  for (const bool endMark : {false, true}) {
    SCOPED_TRACE(endMark ? "end mark" : "block mark");
    const Bytes content = FalseMarkContent(endMark, size_t{4} << 20);
    const Bytes stream = OneThreadStream(content);
    // Five blocks, each with its planted mark beside its real ones.
    EXPECT_EQ(CountOf(stream, 0x314159265359), endMark ? 5u : 10u);
    EXPECT_EQ(CountOf(stream, 0x177245385090), endMark ? 6u : 1u);
    const Decoded parallel = ParallelDecode(stream, UINT32_MAX);
    EXPECT_TRUE(parallel.stayedParallel);
    EXPECT_EQ(parallel.code, BZ_OK);
    EXPECT_TRUE(parallel.content == content);
  }
}

// Damaged, cut, concatenated and over-long streams end as the one-thread decoder ends them:
// the same code after the same bytes.
TEST(ParallelBzip2Reader, FailsAsOneThreadFails) {
  const Bytes content = Compressible(size_t{6} << 20, 13);
  const Bytes stream = OneThreadStream(content);
  const Bytes other = OneThreadStream(RandomBytes(size_t{2} << 20, 14));
  struct Case {
    const char* name;
    Bytes stream;
    size_t limit;
  };
  std::vector<Case> cases;
  for (const double at : {0.5, 0.999}) {
    Bytes damaged = stream;
    damaged[static_cast<size_t>(static_cast<double>(damaged.size()) * at)] ^= 0x10;
    cases.push_back({at < 0.9 ? "a damaged middle block" : "a damaged last block", damaged, UINT32_MAX});
  }
  Bytes badCrc = stream;
  badCrc[badCrc.size() - 2] ^= 1;  // in the stream's combined check value
  cases.push_back({"a wrong combined value", badCrc, UINT32_MAX});
  cases.push_back({"a cut stream",
                   Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2)),
                   UINT32_MAX});
  cases.push_back({"a stream without its end", Bytes(stream.begin(), stream.end() - 10), UINT32_MAX});
  Bytes twoStreams = stream;
  twoStreams.insert(twoStreams.end(), other.begin(), other.end());
  cases.push_back({"two streams one after the other", twoStreams, UINT32_MAX});
  cases.push_back({"content beyond the limit", stream, content.size() - 1000});
  cases.push_back({"content exactly at the limit", stream, content.size()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameOutcome(ParallelDecode(c.stream, c.limit), OneThreadDecode(c.stream, c.limit));
  }
}

// Input mapped from a file gives up its pages behind the decoding: what is told passed only
// grows, stays behind the block being handed out, and reaches the stream's end.
TEST(ParallelBzip2Reader, TellsTheInputItHasPassed) {
  const Bytes content = RandomBytes(size_t{4} << 20, 17);
  const Bytes stream = OneThreadStream(content);
  Bytes damaged = stream;
  damaged[damaged.size() * 3 / 4] ^= 0x08;
  for (const Bytes* input : std::vector<const Bytes*>{&stream, &damaged}) {
    std::vector<size_t> passed;
    uint64_t handedOut = 0;
    bool ahead = false;
    ParallelBzip2Reader reader(input->data(), input->size(), UINT32_MAX, 4, 0, [&](size_t consumed) {
      // Every byte handed out so far came from input before this point, so a block of random
      // bytes (about as long compressed as plain) cannot lie wholly behind it unread.
      if (consumed > handedOut + (size_t{2} << 20)) ahead = true;
      passed.push_back(consumed);
    });
    Bytes piece(65536);
    while (!reader.Done()) handedOut += reader.Read(piece.data(), piece.size());
    ASSERT_FALSE(passed.empty());
    EXPECT_TRUE(std::is_sorted(passed.begin(), passed.end()));
    EXPECT_FALSE(ahead);
    if (input == &stream) {
      EXPECT_EQ(reader.Code(), BZ_OK);
      EXPECT_GE(passed.back(), input->size() - 1);
    }
    EXPECT_LE(passed.back(), input->size());
  }
}

// A packet written by the release side on several threads: one valid stream for the system's
// tool once descrambled, and unpacked on several threads into the files it was made of.
TEST(ParallelBzip2Packet, ReleasePacketRoundTrip) {
  testing::TempDir dir;
  const Bytes big = Compressible(size_t{10} << 20, 15);
  const Bytes random = RandomBytes(size_t{1} << 20, 16);
  // Names without an extension lie plain on disk.
  dir.Write("src/big", big);
  dir.Write("src/random", random);
  const std::vector<ArchiveFile> files = {{"big", big.size()}, {"random", random.size()}};
  std::u16string error;
  BuiltArchive built;
  ASSERT_TRUE(BuildArchive(files, dir.Path("src/"), "p.gar", dir.Path("p.gar"), "p.gar", built, error, 4));
  ASSERT_GT(SaveArchive(built, dir.Path("p.gar"), error), 0u);
  const std::string text = dir.Read("p.gar");
  Bytes packet(text.begin(), text.end());
  Bytes plain = packet;
  Scramble("p.gar", plain);
  // The content: the table (offset and name of each file, five zeros), then the files.
  Bytes content;
  uint32_t offset = (4 + 4) + (4 + 7) + 5;
  for (const auto& [name, data] : {std::pair<std::string, const Bytes*>{"big", &big}, {"random", &random}}) {
    for (int i = 0; i < 4; ++i) content.push_back(static_cast<uint8_t>(offset >> (8 * i)));
    content.insert(content.end(), name.begin(), name.end());
    content.push_back(0);
    offset += static_cast<uint32_t>(data->size());
  }
  content.insert(content.end(), 5, 0);
  content.insert(content.end(), big.begin(), big.end());
  content.insert(content.end(), random.begin(), random.end());
  ExpectSystemToolReads(Bytes(plain.begin() + 4, plain.end()), content);
  ASSERT_FALSE(UnpackArchive(plain.data(), plain.size(), nullptr, dir.Path("out/"), 4).Failed());
  EXPECT_TRUE(dir.Read("out/big") == std::string(big.begin(), big.end()));
  EXPECT_TRUE(dir.Read("out/random") == std::string(random.begin(), random.end()));

  // A damaged block is refused as the one-thread decode refuses it.
  plain[plain.size() / 2] ^= 0x40;
  const ArchiveError parallel = UnpackArchive(plain.data(), plain.size(), nullptr, dir.Path("bad4/"), 4);
  const ArchiveError one = UnpackArchive(plain.data(), plain.size(), nullptr, dir.Path("bad1/"), 1);
  EXPECT_EQ(parallel.failure, ArchiveFailure::Decompression);
  EXPECT_EQ(parallel, one);
  EXPECT_FALSE(dir.Exists("bad4/big"));
}

}  // namespace
}  // namespace korvalume
