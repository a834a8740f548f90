// Random and mutated inputs for every parser of update data: none may crash, hang, read out
// of bounds or write outside its folder. Seeded, so a failure names a reproducible case.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/current_folder.h"
#include "support/temp_dir.h"
#include "updatedata/hash_list.h"
#include "updatedata/packed_blob.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updatedata/signed_document.h"
#include "updatedata/test_signing.h"
#include "updatedata/version_file.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Rounds per test. Each test seeds its own Mutator, so its inputs do not depend on which other
// tests ran.
constexpr int kRounds = 3000;

// Bytes that steer the parsers: line ends, separators, digits, padding, signatures.
constexpr uint8_t kInteresting[] = {0,   '\r', '\n', ' ', '/', '\\', '.',  '0',  '9',
                                    '=', '+',  'B',  'Z', 'h', '1',  0x7F, 0x80, 0xFF};

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Gives a value from 0 to limit - 1. A limit of 0 yields 0 without a division and without
  // drawing from the generator.
  uint32_t Below(uint32_t limit) { return limit == 0 ? 0 : static_cast<uint32_t>(rng_() % limit); }

  // One byte in three comes from the steering list, so random input reaches separators and line
  // ends far more often than uniform bytes would.
  uint8_t Byte() {
    return Below(3) == 0 ? kInteresting[Below(std::size(kInteresting))] : static_cast<uint8_t>(rng_());
  }

  // The length runs from 0 to maxSize inclusive, so empty input is among the cases.
  Bytes Random(size_t maxSize) {
    Bytes bytes(Below(static_cast<uint32_t>(maxSize) + 1));
    for (uint8_t& b : bytes) b = Byte();
    return bytes;
  }

  // One to four edits: overwrite, flip a bit, insert, erase, truncate or repeat a piece.
  Bytes Mutate(Bytes bytes) {
    const uint32_t edits = 1 + Below(4);
    for (uint32_t i = 0; i < edits; ++i) {
      const auto size = static_cast<uint32_t>(bytes.size());
      // The position may equal the size, meaning the end. Inserting there appends, while the
      // overwrite, flip and repeat edits must check for it before touching a byte.
      const uint32_t at = Below(size + 1);
      switch (Below(6)) {
        case 0:
          if (at < size) bytes[at] = Byte();
          break;
        case 1:
          if (at < size) bytes[at] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 2:
          bytes.insert(bytes.begin() + at, 1 + Below(8), Byte());
          break;
        case 3:
          // The end is clamped to the size: with 10 bytes, at = 8 and a draw of 5, it is min(10,
          // 14) = 10 and two bytes go. At the very end the range is empty and nothing is erased.
          bytes.erase(bytes.begin() + at, bytes.begin() + std::min(size, at + 1 + Below(16)));
          break;
        case 4:
          bytes.resize(at);
          break;
        default:
          if (at < size) {
            const uint32_t length = std::min(size - at, 1 + Below(32));
            // The piece is copied out first because inserting a vector's own range into itself is
            // not allowed: growth would invalidate the source iterators.
            const Bytes piece(bytes.begin() + at, bytes.begin() + at + length);
            bytes.insert(bytes.begin() + Below(size + 1), piece.begin(), piece.end());
          }
          break;
      }
    }
    return bytes;
  }

  // Either a mutation of one of the samples or fresh random bytes.
  Bytes Next(const std::vector<Bytes>& samples, size_t maxRandom) {
    // About one input in four is fresh random bytes. The rest start from a valid or nearly valid
    // sample and so get deeper into the parser.
    if (samples.empty() || Below(4) == 0) return Random(maxRandom);
    return Mutate(samples[Below(static_cast<uint32_t>(samples.size()))]);
  }

 private:
  // The state carries over from round to round. Repeating round n means running all earlier rounds
  // from the same seed.
  std::mt19937 rng_;
};

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Keeps only the low byte of each unit, which is enough for ASCII texts.
std::string Narrow(const std::u16string& wide) { return std::string(wide.begin(), wide.end()); }

TEST(FuzzTest, ParseLine) {
  // Five lines, the last one empty. The samples build packets on top of it, and the fourth one
  // ends its lines with a bare CR instead of CR LF.
  const std::string header = "MagicVersionFile\r\nabc host/pc/updater\r\n12\r\nmain.11.txt\r\n\r\n";
  const std::vector<Bytes> samples = {
      ToBytes(header),
      ToBytes(header + std::string(64, '0') + " host/p.gar 100 patch\r\na.txt\r\nb/c.dat\r\n\r\n"),
      ToBytes(header + "x y 1 install\r\n\r\n\r\nq r 2 patch\r\nfile\r\n\r\n"),
      ToBytes("MagicVersionFile\rh u\r0\r\r\rh u 1 t\rf\r\r"),
  };
  testing::TempDir dir;  // file lists are hashed below the current folder; keep it empty
  // Declared after `dir` and therefore destroyed before it, while the temporary folder still
  // exists.
  testing::CurrentFolder inside(dir.Root());
  Mutator mutator(4101);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 300);
    VersionFile file{FrameworkString(static_cast<int32_t>(input.size()), input.data())};
    // Every call consumes a line or ends the document, so the number of calls is bounded.
    size_t calls = 0;
    // ParseLine returns true once the document is finished, whether by success or by error. The
    // assertion turns an endless loop into a failure that names its round.
    while (!file.ParseLine()) {
      ASSERT_LE(++calls, input.size() + 1) << "round " << round;
    }
    if (file.HasError()) {
      // rfind with start position 0 tests for a prefix. After an error no half-read packet may
      // stay open.
      EXPECT_EQ(Describe(file.error).rfind("Bad VersionFile! (", 0), 0u) << "round " << round;
      EXPECT_FALSE(file.openPacket) << "round " << round;
    } else {
      // A document without an error must have got through the whole five-line header.
      EXPECT_GE(file.lineIndex, 5) << "round " << round;
    }
    EXPECT_LE(static_cast<size_t>(file.position), input.size()) << "round " << round;
  }
  EXPECT_TRUE(fs::is_empty(dir.Root()));
}

TEST(FuzzTest, ParsePublicKey) {
  const testing::TestKey& key = testing::SharedKey();
  // Besides a real key, the samples hold a modulus of 130 bytes, more than the 128 a BigNumber has
  // room for, and an exponent of 3 with leading zero bytes.
  const std::vector<Bytes> samples = {
      ToBytes(key.publicText),
      ToBytes(testing::Base64(testing::SshBlob({0x01, 0x00, 0x01}, Bytes(130, 0x7F)))),
      ToBytes(testing::Base64(testing::SshBlob({0x00, 0x00, 0x00, 0x00, 0x03}, Bytes(64, 0xC1)))),
  };
  Mutator mutator(4102);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 260);
    PublicKey parsed;
    const int result =
        ParsePublicKey(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), parsed);
    ASSERT_GE(result, 0) << "round " << round;
    ASSERT_LE(result, 3) << "round " << round;
    // An accepted key must be normalized: its digit count is in range, the top counted digit is
    // non-zero and all digits above it are zero. The range is asserted first because the count is
    // then used as an index.
    if (result == 0) {
      ASSERT_GE(parsed.modulusDigits, 1) << "round " << round;
      ASSERT_LE(parsed.modulusDigits, kBigNumberDigits) << "round " << round;
      EXPECT_EQ(parsed.exponentDigits, 1) << "round " << round;
      EXPECT_NE(parsed.modulus[parsed.modulusDigits - 1], 0u) << "round " << round;
      for (int i = parsed.modulusDigits; i < kBigNumberDigits; ++i) EXPECT_EQ(parsed.modulus[i], 0u);
    } else {
      // A rejected key must not look usable, however far parsing got before it failed.
      EXPECT_FALSE(parsed.Loaded()) << "round " << round;
    }
  }
}

TEST(FuzzTest, DecodeAndUnpackPayload) {
  const testing::TestKey& key = testing::SharedKey();
  const Bytes payload = PackBlob("MagicVersionFile\r\nh host/updater\r\n3\r\n\r\n\r\n");
  const Bytes document = testing::SignWith(key, payload);
  const std::vector<Bytes> samples = {document, testing::SignWith(key, PackBlob(std::string(600, 'v')))};
  // Decode takes no key argument, so the key has to be loaded before the loop.
  ASSERT_EQ(LoadPublicKey(key.publicText), 0);
  Mutator mutator(4103);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 700);
    std::u16string reason;
    const auto decoded = Decode(input.data(), input.size(), reason);
    if (input.empty()) {
      EXPECT_FALSE(decoded);
      EXPECT_EQ(reason, u"no data to decrypt");
      continue;
    }
    ASSERT_TRUE(decoded) << "round " << round;
    // Each started block of 128 bytes yields 127, plus one byte at the end. An input of 300 bytes
    // counts as 3 blocks and gives 3 * 127 + 1 = 382.
    ASSERT_EQ(decoded->size(), (input.size() + 127) / 128 * 127 + 1) << "round " << round;
    const auto text = UnpackPayload(decoded->data(), decoded->size());
    // Altering signed bytes in place must never give a payload that unpacks. A mutation can
    // hand back a sample unchanged (a byte overwritten by its own value), and the samples may
    // share one length, so only an input that equals none of them counts as altered.
    bool sameLength = false;
    bool isSample = false;
    for (const Bytes& sample : samples) {
      sameLength = sameLength || sample.size() == input.size();
      isSample = isSample || sample == input;
    }
    // Inputs of any other length are still decoded and unpacked, but whether they yield a text is
    // left open.
    const bool alteredInPlace = sameLength && !isSample;
    if (alteredInPlace) {
      EXPECT_FALSE(text) << "round " << round;
    }
  }
  LoadPublicKey("");
}

TEST(FuzzTest, UnpackPayload) {
  const std::vector<Bytes> samples = {PackBlob(""), PackBlob("MagicVersionFile\r\n"),
                                      PackBlob(std::string(5000, 'x') + "tail")};
  Mutator mutator(4104);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 64);
    const auto text = UnpackPayload(input.data(), input.size());
    if (text) {
      // Asserted before the size field is read, so the indexes below stay inside the input.
      ASSERT_GE(input.size(), 8u);
      // Bytes 1 to 4 hold the declared size, low byte first: 0x10 0x27 0x00 0x00 means 10000. The
      // last byte is widened to unsigned because shifting a value of 0x80 or more by 24 would
      // overflow int.
      const uint32_t declared = input[1] | (input[2] << 8) | (input[3] << 16) | (uint32_t{input[4]} << 24);
      EXPECT_LE(text->size(), declared) << "round " << round;
    }
  }
}

TEST(FuzzTest, UnpackArchive) {
  testing::TempDir dir;
  dir.Write("src/a.txt", std::string("alpha alpha"));
  dir.Write("src/sub/b.exe", std::string(300, 'b'));
  dir.Write("src/c", std::string());
  std::u16string error;
  const std::vector<ArchiveFile> files = {{"a.txt", 11}, {"sub/b.exe", 300}, {"c", 0}};
  ASSERT_GT(WriteArchive(files, dir.Path("src") + "/", "p.gar", dir.Path("p.gar"), "p.gar", error), 0u)
      << Narrow(error);
  std::string archive = dir.Read("p.gar");
  // The samples are taken after this pass under the archive's own name, so edits hit the bytes
  // UnpackArchive reads and not the form stored on disk.
  Scramble("p.gar", reinterpret_cast<uint8_t*>(archive.data()), archive.size());
  const std::vector<Bytes> samples = {ToBytes(archive)};

  PacketEntry packet;
  packet.files = {"a.txt", "sub/b.exe", "c"};
  packet.hash = std::string(64, '0');
  fs::create_directories(dir.Root() / "out");
  Mutator mutator(4105);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 64);
    // Even rounds unpack against a packet with a file list and a hash, odd rounds without one.
    const bool withPacket = round % 2 == 0;
    const ArchiveError result =
        UnpackArchive(input.data(), input.size(), withPacket ? &packet : nullptr, dir.Path("out") + "/");
    // A failure says why: only a packet can be missed by the hash, and a failed write names its file.
    if (!withPacket) {
      EXPECT_NE(result.failure, ArchiveFailure::WrongHash) << "round " << round;
    }
    if (result.failure == ArchiveFailure::FileNotWritten) {
      EXPECT_FALSE(result.name.empty()) << "round " << round;
    }
  }
  // Nothing may land beside the output folder, whatever names the table held.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir.Root()))
    top.push_back(entry.path().filename().string());
  // Directory iteration has no guaranteed order, so the names are sorted before comparing.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"out", "p.gar", "src"}));
}

TEST(FuzzTest, ReadHashList) {
  const std::vector<Bytes> samples = {
      ToBytes(std::string(64, 'a') + " data/file.txt\r\n" + std::string(64, 'b') + " other\r\n"),
      ToBytes("0 x\r\n1 y\n2 z"),
  };
  testing::TempDir dir;
  const std::string path = dir.Path("hashes.txt");
  Mutator mutator(4106);
  for (int round = 0; round < kRounds; ++round) {
    const Bytes input = mutator.Next(samples, 3000);
    dir.Write("hashes.txt", input);
    std::vector<HashListLine> lines;
    std::u16string error;
    const HashListRead result = ReadHashList(path, lines, error);
    ASSERT_NE(result, HashListRead::Missing) << "round " << round;
    if (result == HashListRead::SyntaxError) {
      // The messages for a missing hash and for a missing file name share this beginning.
      EXPECT_EQ(Narrow(error).rfind("Syntax Error: no ", 0), 0u) << "round " << round;
    }
    // Lines gathered before a syntax error are checked too: an entry is stored only with both its
    // parts.
    for (const HashListLine& line : lines) EXPECT_FALSE(line.hash.empty() || line.name.empty());
  }
}

}  // namespace
}  // namespace korvalume
