// File and buffer digests, digest texts, the combined hash of file sets.
#include "updatedata/hashes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/captured_log.h"
#include "support/read_gate.h"
#include "support/temp_dir.h"
#include "updatedata/scramble.h"

namespace korvalume {
namespace {

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(FileSha256, EmptyMissingAndKnownFiles) {
  testing::TempDir dir;
  dir.Write("empty.dat", "");
  dir.Write("abc.dat", "abc");
  EXPECT_EQ(Sha256Text(FileSha256(dir.Path("empty.dat"))), kEmptySha);
  EXPECT_EQ(Sha256Text(FileSha256(dir.Path("abc.dat"))), kAbcSha);
  EXPECT_EQ(Sha256Text(FileSha256(dir.Path("missing.dat"))), "0");
  // A folder or a device is no file to hash: reading one fails or never ends.
  EXPECT_EQ(Sha256Text(FileSha256(dir.Path())), "0");
  if (std::filesystem::exists("/dev/null")) {
    EXPECT_EQ(Sha256Text(FileSha256("/dev/null")), "0");
  }
}

// An empty file and an empty buffer must agree, or a packet holding an empty file never
// verifies once installed.
TEST(BufferSha256, EmptyBufferIsTheEmptyMessage) {
  EXPECT_EQ(Sha256Text(BufferSha256(nullptr, 0)), kEmptySha);
  EXPECT_EQ(Sha256Text(BufferSha256(U8("abc"), 3)), kAbcSha);
}

// Files larger than one read block, and lengths just around its edge, hash as one buffer.
TEST(FileSha256, LargeFilesAcrossReadBlocks) {
  testing::TempDir dir;
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, 3 * (size_t{1} << 20) + 4093}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    dir.Write("big.dat", content);
    EXPECT_EQ(FileSha256(dir.Path("big.dat")), BufferSha256(U8(content), size)) << size;
  }
}

TEST(CombinedHash, XorOfPresentFiles) {
  testing::TempDir dir;
  dir.Write("data/a.txt", "abc");
  dir.Write("b.exe", "");
  // sha256("abc") XOR sha256(""), worked out separately.
  const std::string both = "59c8d2fd17fdd3fedbbab416c4c19b0797ad2047f28ce9d01085667a8a52adf8";
  EXPECT_EQ(Sha256Text(CombinedHash(dir.Path(), {"data/a.txt", "b.exe"})), both);
  EXPECT_EQ(Sha256Text(CombinedHash(dir.Path(), {"b.exe", "missing", "data\\a.txt"})), both);
  EXPECT_EQ(Sha256Text(CombinedHash(dir.Path(), {"data/a.txt", "data/a.txt"})), std::string(64, '0'));
  const DigestAccumulator none = CombinedHash(dir.Path(), {"missing1", "missing2"});
  EXPECT_EQ(none, DigestAccumulator{});
  EXPECT_EQ(Sha256Text(CombinedHash(dir.Path(), {})), std::string(64, '0'));
}

TEST(AddHexDigest, PairsUpToFortyBytes) {
  struct Case {
    std::string text;
    std::string expected;  // text of the first 32 bytes after adding to a zero accumulator
  } cases[] = {
      {kAbcSha, kAbcSha},
      {"0102g3", "0102" + std::string(60, '0')},  // stops at the pair that is not hexadecimal
      {"ABcdE", "abcd" + std::string(60, '0')},   // a lone last digit adds nothing
      {"", std::string(64, '0')},
  };
  for (const Case& c : cases) {
    DigestAccumulator acc{};
    AddHexDigest(acc, c.text);
    EXPECT_EQ(Sha256Text(acc), c.expected) << c.text;
  }
  DigestAccumulator acc{};
  AddHexDigest(acc, std::string(80, 'f') + "ff");
  for (size_t i = 0; i < acc.size(); ++i) EXPECT_EQ(acc[i], 0xff) << i;
  AddHexDigest(acc, std::string(80, 'f'));
  EXPECT_EQ(acc, DigestAccumulator{});
}

TEST(InstalledFormSha256, ScrambledOnlyWhenTheNameSaysSo) {
  testing::TempDir dir;
  testing::CapturedLog log;
  dir.Write("readme.txt", "Hello");
  // SHA-256 of "Hello" scrambled with the key readme.txt (bytes df12373d5f).
  EXPECT_EQ(Sha256Text(InstalledFormSha256(dir.Path("readme.txt"), "readme.txt")),
            "c8e8a8a0184b49fdb3cfd75a352760700be5eae73050951aa14e345610092a7c");
  dir.Write("game.exe", "abc");
  EXPECT_EQ(Sha256Text(InstalledFormSha256(dir.Path("game.exe"), "game.exe")), kAbcSha);
  EXPECT_FALSE(InstalledFormSha256(dir.Path("missing.txt"), "missing.txt").has_value());
  // Only a file that is read and scrambled is named in the log.
  EXPECT_TRUE(log.Contains("scrambling file for hashing: " + dir.Path("readme.txt")));
  EXPECT_FALSE(log.Contains("game.exe"));
  EXPECT_FALSE(log.Contains("missing.txt"));

  // Across read blocks the key stream must go on where the previous block ended.
  std::string big(2 * (1 << 20) + 3, 'q');
  dir.Write("big.pak", big);
  std::vector<uint8_t> scrambled(big.begin(), big.end());
  Scramble("data/big.pak", scrambled);
  EXPECT_EQ(InstalledFormSha256(dir.Path("big.pak"), "data/big.pak"),
            BufferSha256(scrambled.data(), scrambled.size()));
}

// The batch gives what one call per file gives, on any thread count, and leaves the log lines
// to the caller, who writes them in list order.
TEST(InstalledFormSha256s, SameAsOneByOneAndLoggedByTheCaller) {
  testing::TempDir dir;
  std::vector<InstalledFormFile> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + (i % 2 == 0 ? ".exe" : ".pak");
    if (i % 7 != 3)
      dir.Write(name, std::string(static_cast<size_t>(i) * 37003, static_cast<char>('a' + i % 26)));
    files.push_back({dir.Path(name), name});
  }
  for (const unsigned threads : {1u, 8u}) {
    testing::CapturedLog log;
    const std::vector<InstalledFormDigest> results = InstalledFormSha256s(files, threads);
    EXPECT_FALSE(log.Contains("scrambling"));
    ASSERT_EQ(results.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(results[i].digest, InstalledFormSha256(files[i].path, files[i].name)) << files[i].name;
      EXPECT_EQ(results[i].scrambled, i % 2 == 1 && i % 7 != 3) << files[i].name;
    }
    LogInstalledFormHashing(results[1], files[1].path);
    LogInstalledFormHashing(results[2], files[2].path);
    LogInstalledFormHashing(results[3], files[3].path);
    EXPECT_TRUE(log.Contains("scrambling file for hashing: " + files[1].path));
    EXPECT_FALSE(log.Contains(files[2].path));
    EXPECT_FALSE(log.Contains(files[3].path));
  }
}

TEST(FileDigestCache, ReadsManyFilesAtOnceAndEachOnlyOnce) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back(dir.Path("f" + std::to_string(i)));
    if (i != 17)
      dir.Write("f" + std::to_string(i),
                std::string(static_cast<size_t>(i) * 20011, 'x') + std::to_string(i));
  }
  FileDigestCache cache(8);
  const std::vector<std::optional<Sha256Digest>> first = cache.Digests(paths);
  ASSERT_EQ(first.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(first[i], FileSha256(paths[i])) << i;
  EXPECT_FALSE(first[17].has_value());
  EXPECT_EQ(cache.FilesKnown(), 60u);

  // Asked again, also twice in one call, a file is not read again: a change since stays unseen.
  dir.Write("f3", "changed");
  const std::vector<std::optional<Sha256Digest>> again =
      cache.Digests({paths[3], dir.Path("new"), paths[3], paths[17]});
  EXPECT_EQ(again[0], first[3]);
  EXPECT_EQ(again[2], first[3]);
  EXPECT_FALSE(again[1].has_value());
  EXPECT_FALSE(again[3].has_value());
  EXPECT_EQ(cache.FilesKnown(), 61u);
}

// Read ahead on the workers or by the caller, on any thread count, the digests are the same;
// a cache dropped with reads still queued neither waits for them nor crashes.
TEST(FileDigestCache, PrefetchedFilesGiveTheSameDigests) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 80; ++i) {
    paths.push_back(dir.Path("f" + std::to_string(i)));
    dir.Write("f" + std::to_string(i),
              std::string(static_cast<size_t>(i % 9) * 70001, 'y') + std::to_string(i));
  }
  for (const unsigned threads : {1u, 3u, 16u}) {
    FileDigestCache cache(threads);
    cache.Prefetch(paths);
    cache.Prefetch(paths);
    EXPECT_EQ(cache.FilesKnown(), paths.size());
    // Asked for from the back while the workers go from the front.
    const std::vector<std::string> some(paths.rbegin(), paths.rbegin() + 30);
    const std::vector<std::optional<Sha256Digest>> back = cache.Digests(some);
    for (size_t i = 0; i < some.size(); ++i) EXPECT_EQ(back[i], FileSha256(some[i])) << threads << " " << i;
    const std::vector<std::optional<Sha256Digest>> all = cache.Digests(paths);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(all[i], FileSha256(paths[i])) << threads << " " << i;
    EXPECT_EQ(cache.FilesKnown(), paths.size());
  }
  for (int round = 0; round < 5; ++round) {
    FileDigestCache dropped(4);
    dropped.Prefetch(paths);
  }
}

// Asked without waiting, the cache answers only once every file is read, and its caller reads
// none of them while there are workers: a file held back on a worker holds no call. With no
// workers the caller reads at once, as when it waits.
TEST(FileDigestCache, AnswersWithoutWaitingOnlyOnceEveryFileIsRead) {
  testing::TempDir dir;
  dir.Write("free", "free");
  dir.Write("held", "held back");
  // The held one last: the files queued behind it in its batch would wait for it.
  const std::vector<std::string> paths = {dir.Path("free"), dir.Path("missing"), dir.Path("held")};
  const std::thread::id caller = std::this_thread::get_id();
  testing::ReadGate gate;
  std::atomic<int> callerReads{0};
  const FileDigestCache::Reader gated = [&](const std::string& path) {
    if (std::this_thread::get_id() == caller) ++callerReads;
    // A call that waited for this read would hang without the gate's time limit.
    if (path == paths[2]) gate.Pass();
    return FileSha256(path);
  };
  const auto eventually = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) platform::SleepMs(1);
    return done();
  };

  FileDigestCache cache(3, gated);
  EXPECT_FALSE(cache.DigestsIfReady(paths).has_value());
  ASSERT_TRUE(eventually([&] { return gate.Reads() == 1; }));
  // The others are read by now, the held one is still being read.
  ASSERT_TRUE(eventually([&] { return cache.DigestsIfReady({paths[0], paths[1]}).has_value(); }));
  EXPECT_FALSE(cache.DigestsIfReady(paths).has_value());
  EXPECT_FALSE(cache.DigestsIfReady({paths[2]}).has_value());
  gate.Open();
  std::optional<std::vector<std::optional<Sha256Digest>>> ready;
  ASSERT_TRUE(eventually([&] { return (ready = cache.DigestsIfReady(paths)).has_value(); }));
  EXPECT_FALSE(gate.TimedOut());
  ASSERT_EQ(ready->size(), 3u);
  EXPECT_EQ((*ready)[0], FileSha256(paths[0]));
  EXPECT_FALSE((*ready)[1].has_value());
  EXPECT_EQ((*ready)[2], FileSha256(paths[2]));
  EXPECT_EQ(gate.Reads(), 1);
  EXPECT_EQ(callerReads.load(), 0);
  EXPECT_EQ(cache.Digests(paths), *ready);

  FileDigestCache alone(1, gated);
  const std::optional<std::vector<std::optional<Sha256Digest>>> now = alone.DigestsIfReady(paths);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(*now, *ready);
  EXPECT_EQ(callerReads.load(), 3);
}

TEST(Md5, TextsOfFilesAndBuffers) {
  testing::TempDir dir;
  dir.Write("readme.txt", "Hello");
  const std::string helloMd5 = "8b1a9953c4611296a827abf8c47804d7";
  EXPECT_EQ(FileMd5Text(dir.Path("readme.txt")), helloMd5);
  EXPECT_EQ(FileMd5Text(""), std::string(32, '0'));
  EXPECT_EQ(FileMd5Text(dir.Path("missing")), "");

  EXPECT_EQ(FileMd5TextWhole(dir.Path("readme.txt")), helloMd5);
  EXPECT_EQ(FileMd5TextWhole(dir.Path("readme.txt"), "readme.txt"), "e4e8aa63e565cb458c4f6b13011add42");
  EXPECT_EQ(FileMd5TextWhole(dir.Path("readme.txt"), "readme.exe"), helloMd5);
  EXPECT_EQ(FileMd5TextWhole(dir.Path("missing"), "x.txt"), "0");

  EXPECT_EQ(BufferMd5Text(U8("Hello"), 5), helloMd5);
  EXPECT_EQ(BufferMd5Text(nullptr, 5), std::string(32, '0'));
  EXPECT_EQ(BufferMd5Text(U8("Hello"), 0), std::string(32, '0'));
  EXPECT_EQ(BufferMd5(U8("Hello"), 5)[0], 0x8b);
}

}  // namespace
}  // namespace korvalume
