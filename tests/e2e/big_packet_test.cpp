// Packets too large for memory: downloaded into a file in the game folder, checked and unpacked
// from there by the real updater against the fixture server.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_updater.h"
#include "platform/digest.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::FixtureServer;
using testing::Reply;
using testing::TempDir;

const std::string kUpdater = testing::ProgramFile("updater");
const std::string kVersionDir = "g/" + testing::ServerPlatform() + "/live/e/";

using testing::ReadAll;
using testing::WriteAll;

std::string Quote(const std::string& text) { return testing::ShellQuote(text); }

int Shell(const fs::path& folder, const std::string& command) {
  const int status = std::system(("cd " + Quote(folder.string()) + " && " + command).c_str());
  return status == -1 ? -1 : (status >> 8) & 0xff;
}

std::string Hex(const Sha256Digest& digest) { return HexText(digest.data(), digest.size()); }

Sha256Digest FileDigest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(size_t{4} << 20);
  platform::Digest digest(platform::DigestKind::Sha256);
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    digest.Update(piece.data(), static_cast<size_t>(in.gcount()));
  }
  Sha256Digest out{};
  digest.Finish(out.data());
  return out;
}

// Names of what a packet's file left in the game folder.
std::vector<std::string> PacketFilesLeft(const fs::path& game) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(game)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("updater.packet")) left.push_back(name);
  }
  return left;
}

// Bits appended at any bit position, most significant first, as bzip2 writes them.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) PutBit(static_cast<unsigned>(value >> i) & 1u);
  }
  void PutBit(unsigned bit) {
    acc_ = static_cast<uint8_t>(acc_ << 1 | bit);
    if (++filled_ == 8) Flush();
  }
  void PutByte(uint8_t byte) {
    if (filled_ == 0) {
      out_.push_back(byte);
      return;
    }
    out_.push_back(static_cast<uint8_t>(acc_ << (8 - filled_) | byte >> filled_));
    acc_ = static_cast<uint8_t>(byte & ((1u << filled_) - 1));
  }
  // `count` bits of `data` from bit `from` on.
  void Copy(const uint8_t* data, uint64_t from, uint64_t count) {
    while (count > 0 && from % 8 != 0) {
      PutBit(data[from / 8] >> (7 - from % 8) & 1u);
      ++from;
      --count;
    }
    for (; count >= 8; count -= 8, from += 8) PutByte(data[from / 8]);
    for (; count > 0; --count, ++from) PutBit(data[from / 8] >> (7 - from % 8) & 1u);
  }
  // Pads the last byte with zeros.
  void Finish() {
    while (filled_ != 0) PutBit(0);
  }

 private:
  void Flush() {
    out_.push_back(acc_);
    acc_ = 0;
    filled_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int filled_ = 0;
};

uint64_t Bits(const uint8_t* data, uint64_t from, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 1 | (data[(from + i) / 8] >> (7 - (from + i) % 8) & 1u);
  return value;
}

constexpr uint64_t kEndMagic = 0x177245385090;

// One block of a one-block stream the library made: where its bits lie, and its CRC.
struct Block {
  std::vector<uint8_t> stream;
  uint64_t end = 0;  // the bit the end-of-stream mark begins at
  uint32_t crc = 0;
};

Block CompressBlock(const uint8_t* data, size_t size) {
  Block block;
  block.stream.resize(size + size / 50 + 1000);
  auto length = static_cast<unsigned>(block.stream.size());
  const int code = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(block.stream.data()), &length,
                                            const_cast<char*>(reinterpret_cast<const char*>(data)),
                                            static_cast<unsigned>(size), 9, 0, 30);
  if (code != BZ_OK) return {};
  block.stream.resize(length);
  block.crc = static_cast<uint32_t>(Bits(block.stream.data(), 32 + 48, 32));
  for (uint64_t pad = 0; pad < 8; ++pad) {
    const uint64_t end = uint64_t{length} * 8 - pad - 80;
    if (Bits(block.stream.data(), end, 48) == kEndMagic &&
        Bits(block.stream.data(), end + 48, 32) == block.crc) {
      block.end = end;
      return block;
    }
  }
  return {};
}

uint64_t NextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// A packet of one file of random-looking bytes, written scrambled to `path` as the release tool
// would publish it: one bzip2 stream of many blocks. Blocks are independent, so a few pieces of
// random bytes are compressed once and their blocks repeated, joined at bit level; the file is
// those pieces over and over, as incompressible to the updater as fresh random bytes, without
// minutes of compressing them.
struct BuiltPacket {
  uint64_t size = 0;      // the packet's bytes
  Sha256Digest sha256{};  // of the packet as served
  Sha256Digest file{};    // of the one file it installs
};

bool BuildRandomPacket(const fs::path& path, const std::string& key, const std::string& name,
                       uint64_t fileSize, BuiltPacket& built) {
  std::string table(4, '\0');
  table += name + '\0';
  table += std::string(5, '\0');
  const uint32_t offset = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) table[i] = static_cast<char>(offset >> (8 * i));
  const uint64_t content = table.size() + fileSize;
  // One library block per piece: random bytes barely pass through the run-length stage.
  constexpr size_t kPiece = 800000;
  constexpr size_t kDistinct = 16;
  const size_t pieces = static_cast<size_t>((content + kPiece - 1) / kPiece);
  // Pieces 0 (with the table) to distinct-1, and the last, shorter one; every piece between
  // repeats one of 1..distinct-1.
  const size_t distinct = std::min(kDistinct, pieces - 1);
  std::vector<std::vector<uint8_t>> raw(distinct + 1);
  std::vector<Block> blocks(distinct + 1);
  std::vector<std::thread> workers;
  for (size_t i = 0; i <= distinct; ++i) {
    workers.emplace_back([&, i] {
      std::vector<uint8_t>& piece = raw[i];
      const uint64_t last = content - uint64_t{pieces - 1} * kPiece;
      piece.resize(i == distinct ? static_cast<size_t>(last) : kPiece);
      uint64_t state = uint64_t{i} << 32;
      for (size_t at = 0; at < piece.size(); at += 8) {
        const uint64_t value = NextRandom(state);
        for (size_t b = 0; b < 8 && at + b < piece.size(); ++b)
          piece[at + b] = static_cast<uint8_t>(value >> (8 * b));
      }
      if (i == 0) std::copy(table.begin(), table.end(), piece.begin());  // the first piece, even when last
      blocks[i] = CompressBlock(piece.data(), piece.size());
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (const Block& block : blocks) {
    if (block.end == 0) return false;
  }

  std::ofstream out(path, std::ios::binary);
  ScrambleStream scramble(key);
  platform::Digest packetDigest(platform::DigestKind::Sha256);
  platform::Digest fileDigest(platform::DigestKind::Sha256);
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(content),
                                static_cast<uint8_t>(content >> 8),
                                static_cast<uint8_t>(content >> 16),
                                static_cast<uint8_t>(content >> 24),
                                'B',
                                'Z',
                                'h',
                                '9'};
  BitWriter bits(bytes);
  uint32_t combined = 0;
  const auto emit = [&](bool last) {
    const size_t n = last ? bytes.size() : bytes.size() & ~size_t{3};
    scramble.Apply(bytes.data(), bytes.data(), n);
    packetDigest.Update(bytes.data(), n);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    built.size += n;
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  };
  for (size_t p = 0; p < pieces; ++p) {
    const size_t source = p == pieces - 1 ? distinct : p < distinct ? p : 1 + (p - 1) % (distinct - 1);
    const size_t skip = p == 0 ? table.size() : 0;
    fileDigest.Update(raw[source].data() + skip, raw[source].size() - skip);
    bits.Copy(blocks[source].stream.data(), 32, blocks[source].end - 32);
    combined = (combined << 1 | combined >> 31) ^ blocks[source].crc;
    if (bytes.size() >= (size_t{1} << 20)) emit(false);
  }
  bits.Put(kEndMagic, 48);
  bits.Put(combined, 32);
  bits.Finish();
  emit(true);
  packetDigest.Finish(built.sha256.data());
  fileDigest.Finish(built.file.data());
  return static_cast<bool>(out.flush());
}

// A game folder with the installed updater, a version 0, and a server with a key of its own.
class BigPacketEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Listening());
    root = work.Root();
    game = root / "game";
    fs::create_directories(game);
    fs::create_directories(root / "srv" / kVersionDir);
    fs::copy_file(BuiltProgram("updater"), game / kUpdater);
    ASSERT_EQ(0, Publish("keygen key"));
    publicKey = ReadAll(root / "key.pub");
    while (!publicKey.empty() && (publicKey.back() == '\n' || publicKey.back() == '\r')) publicKey.pop_back();
    WriteAll(root / "plain.cfg", "-language en\n-edition e\n-game g\n-execute " + testing::NoOpGame() + "\n");
    ASSERT_EQ(0, Publish("scramble config.bin plain.cfg game/config.bin"));
    ASSERT_EQ(
        0, Publish("first-version game/" + kUpdater + " " + server.Address() + "/bin/" + kUpdater + " v0"));
    Sign("v0", "v0.txt.bin");
  }

  int Publish(const std::string& arguments) {
    return Shell(root,
                 testing::StartCommand(BuiltProgram("updater-publish")) + " " + arguments + " > /dev/null");
  }

  void Sign(const std::string& plain, const std::string& served) {
    ASSERT_EQ(0, Publish("sign key " + plain + " srv/" + kVersionDir + served));
    server.Serve("/" + kVersionDir + served, Reply::WithLength(ReadAll(root / "srv" / kVersionDir / served)));
  }

  // Version 1: one patch packet of the given size, digest and file, served from `packetPath`.
  void Publish1(const std::string& packetName, uint64_t size, const Sha256Digest& sha256,
                const std::string& file, const Sha256Digest& fileDigest) {
    const std::string v0 = ReadAll(root / "v0");
    const size_t line2 = v0.find("\r\n") + 2;
    const std::string updaterLine = v0.substr(line2, v0.find("\r\n", line2) + 2 - line2);
    WriteAll(root / "v1", "MagicVersionFile\r\n" + updaterLine + "1\r\nv0.txt.bin\r\n\r\n" + Hex(fileDigest) +
                              " " + server.Address() + "/p/" + packetName + " " + std::to_string(size) +
                              " patch\r\n" + file + "\r\n\r\n");
    WriteAll(root / "v1.manifest", "KorvalumeManifest1\r\n1\r\nP " + Hex(sha256) + " " +
                                       std::to_string(size) + " " + packetName + "\r\nF " + Hex(fileDigest) +
                                       " " + file + "\r\n");
    Sign("v1", "_main.txt.bin");
    Sign("v1.manifest", "_main.manifest.bin");
  }

  struct Run {
    int exitCode = -1;
    std::string out;
    std::string log;
    long peakKiB = -1;  // -1: not measured
  };

  // With `timed`, the run goes through /usr/bin/time where there is one, which leaves the
  // updater's own peak resident memory in `peakKiB`.
  Run RunUpdater(const std::string& environment, int limitSeconds, bool timed = false) {
    const bool timing = timed && !testing::UnderWine() && fs::exists("/usr/bin/time");
    fs::remove(root / "time.txt");
    const std::string command =
        "KORVALUME_UI=console KORVALUME_SCENE_SERVICE= KORVALUME_BUGREPORT=127.0.0.1:9 XDG_RUNTIME_DIR=" +
        Quote(root.string()) + " KORVALUME_UPDATE_SERVER=" + server.Address() +
        " KORVALUME_PUBLIC_KEY=" + Quote(publicKey) + " " + environment + " timeout " +
        std::to_string(limitSeconds) + " " + (timing ? "/usr/bin/time -v -o ../time.txt " : "") +
        testing::StartCommand("./" + kUpdater) + " > ../stdout.txt 2> ../stderr.txt";
    Run run;
    run.exitCode = Shell(game, command);
    run.out = testing::ProgramOutput(ReadAll(root / "stdout.txt"));
    run.log = ReadAll(game / "updater.log");
    const std::string times = ReadAll(root / "time.txt");
    const std::string label = "Maximum resident set size (kbytes): ";
    if (const size_t at = times.find(label); at != std::string::npos)
      run.peakKiB = std::atol(times.c_str() + at + label.size());
    return run;
  }

  static bool HasLine(const Run& run, const std::string& line) {
    return run.log.find("|" + line + "\r\n") != std::string::npos;
  }

  FixtureServer server;
  TempDir work;
  fs::path root, game;
  std::string publicKey;
};

// A packet above 2 GiB, beyond what 32-bit counts and a body in memory allow, installs whole
// while the updater's memory stays far below the packet's size. Built without sanitizers only:
// their shadow memory and pace would measure themselves, not the updater.
TEST_F(BigPacketEndToEnd, PacketAboveTwoGibInstallsWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
  GTEST_SKIP() << "measured in the plain Release build";
#else
  if (testing::UnderWine()) GTEST_SKIP() << "measured in the Linux build";
  const uint64_t fileSize = (uint64_t{2} << 30) + (uint64_t{16} << 20);
  BuiltPacket packet;
  ASSERT_TRUE(BuildRandomPacket(root / "big_patch.gar", "big_patch.gar", "bigdata", fileSize, packet));
  ASSERT_GT(packet.size, uint64_t{1} << 31);
  Publish1("big_patch.gar", packet.size, packet.sha256, "bigdata", packet.file);
  server.Serve("/p/big_patch.gar", Reply::FileWithLength((root / "big_patch.gar").string()));

  const auto start = std::chrono::steady_clock::now();
  const Run run = RunUpdater("", 280, true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakMiB = run.peakKiB / 1024;
  std::cout << "packet of " << packet.size << " bytes installed in " << seconds << " s, peak resident "
            << peakMiB << " MiB\n";
  RecordProperty("peak_resident_mib", std::to_string(peakMiB));

  EXPECT_EQ(0, run.exitCode) << run.out << run.log;
  EXPECT_TRUE(HasLine(run, "paket big_patch.gar")) << run.log;
  EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;
  ASSERT_EQ(fileSize, fs::file_size(game / "bigdata"));
  EXPECT_EQ(Hex(packet.file), Hex(FileDigest(game / "bigdata")));
  EXPECT_TRUE(PacketFilesLeft(game).empty());
  // Bounded by the pieces in flight, not by the 2 GiB that passed through.
  if (run.peakKiB < 0)
    ADD_FAILURE() << "no /usr/bin/time to measure the updater with (scripts/install-deps.sh)";
  EXPECT_LT(peakMiB, 256);
#endif
}

// The same path for a small packet, with the limit lowered so it goes to the file: it installs,
// leaves no file behind, and a body longer or shorter than its signed size, or one changed on
// the way, is refused without a byte of it installed.
TEST_F(BigPacketEndToEnd, LoweredLimitTakesSmallPacketsThroughTheFile) {
  const std::string key = "small_patch.gar";
  BuiltPacket packet;
  ASSERT_TRUE(BuildRandomPacket(root / key, key, "data/smalldata", 3000000, packet));
  Publish1(key, packet.size, packet.sha256, "data/smalldata", packet.file);
  const std::string body = ReadAll(root / key);
  std::string changed = body;
  changed[changed.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string body;
    bool installed;
    bool stored;  // written to its file at all: a longer length is refused as announced
    std::string logLine;
  } cases[] = {
      {"as signed", body, true, true, "paket " + key},
      {"longer than signed", body + "x", false, false, "paket longer than signed: " + key},
      {"shorter than signed", body.substr(0, body.size() - 1), false, true,
       "paket not as its manifest lists it: " + key},
      {"changed on the way", changed, false, true, "paket not as its manifest lists it: " + key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game / "data");
    fs::remove(game / "updater.installed");
    // Half the body, a pause, the rest: meanwhile what came is to be seen in its file.
    const size_t half = c.body.size() / 2;
    server.Serve("/p/" + key, Reply()
                                  .Send("HTTP/1.0 200 OK\r\nContent-Length: " +
                                        std::to_string(c.body.size()) + "\r\n\r\n" + c.body.substr(0, half))
                                  .Pause(1500)
                                  .Send(c.body.substr(half)));
    std::atomic<bool> ended{false};
    uintmax_t seenOnDisk = 0;
    std::thread watcher([&] {
      while (!ended) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(game, error)) {
          if (entry.path().filename().string().starts_with("updater.packet.tmp-"))
            seenOnDisk = std::max(seenOnDisk, entry.file_size(error));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const Run run = RunUpdater("KORVALUME_PACKET_MEMORY=1000", 120);
    ended = true;
    watcher.join();
    EXPECT_EQ(c.stored, seenOnDisk > 0) << seenOnDisk;
    EXPECT_EQ(0, run.exitCode) << run.out << run.log;
    EXPECT_TRUE(HasLine(run, c.logLine)) << run.log;
    EXPECT_EQ(c.installed, fs::exists(game / "data/smalldata"));
    if (c.installed) {
      EXPECT_EQ(Hex(packet.file), Hex(FileDigest(game / "data/smalldata")));
      EXPECT_NE(std::string::npos, run.out.find("set versionhash 1.g\n")) << run.out;
    } else {
      EXPECT_NE(std::string::npos, run.out.find("Error\nWrong paket hash.\nArchive: " + key + "\n"))
          << run.out;
    }
    EXPECT_TRUE(PacketFilesLeft(game).empty());
  }
}

}  // namespace
}  // namespace korvalume
