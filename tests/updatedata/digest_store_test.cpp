// The digests kept between starts: when they are trusted, and that a damaged file is not.
#include "updatedata/digest_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "updatedata/hashes.h"

namespace korvalume {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CountingReader {
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  FileDigestCache::Reader Reader() const {
    return [reads = reads](const std::string& path) {
      ++*reads;
      return FileSha256(path);
    };
  }
};

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An entry whose file time is not older than the store's own file may hide a change made in
// the same clock step, so it is read again; an older one is trusted as long as it fits.
TEST(DigestStore, EntryAsNewAsTheStoreIsReadAgain) {
  testing::TempDir dir;
  dir.Write("old.bin", "settled content");
  dir.Write("racy.bin", "content of the same moment");
  const fs::file_time_type now = fs::last_write_time(dir.Root() / "old.bin");
  fs::last_write_time(dir.Root() / "old.bin", now - 1h);
  fs::last_write_time(dir.Root() / "racy.bin", now + 1h);
  const std::string file = dir.Path("updater.digests");
  {
    DigestStore store(file);
    for (const char* name : {"old.bin", "racy.bin"}) {
      const std::string path = dir.Path(name);
      store.Record(path, *platform::IdentifyFile(path), *FileSha256(path));
    }
    ASSERT_TRUE(store.Save());
  }
  // The store's file written in the very clock step of racy.bin's last change.
  fs::last_write_time(file, now + 1h);

  DigestStore store(file);
  ASSERT_EQ(DigestStoreLoad::Loaded, store.Load());
  const CountingReader counter;
  const FileDigestCache::Reader read = counter.Reader();
  EXPECT_EQ(FileSha256(dir.Path("old.bin")), store.DigestOf(dir.Path("old.bin"), read));
  EXPECT_EQ(0, counter.reads->load());
  EXPECT_EQ(FileSha256(dir.Path("racy.bin")), store.DigestOf(dir.Path("racy.bin"), read));
  EXPECT_EQ(1, counter.reads->load());

  // A kept digest counts only for the identity it was taken with.
  const platform::FileIdentity fits = *platform::IdentifyFile(dir.Path("old.bin"));
  ASSERT_TRUE(store.Known(dir.Path("old.bin"), fits));
  for (auto change :
       {+[](platform::FileIdentity& id) { ++id.size; }, +[](platform::FileIdentity& id) { ++id.modifiedNs; },
        +[](platform::FileIdentity& id) { ++id.changedNs; },
        +[](platform::FileIdentity& id) { ++id.index; }}) {
    platform::FileIdentity other = fits;
    change(other);
    EXPECT_FALSE(store.Known(dir.Path("old.bin"), other));
  }
  store.SetReadAll(true);
  EXPECT_FALSE(store.Known(dir.Path("old.bin"), fits));
}

// With a store that fits the files, a run reads none of them; one told to read everything
// reads every file and gives the same digests.
TEST(DigestStore, UpToDateFilesAreNotRead) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    dir.Write("data/f" + std::to_string(i),
              std::string(static_cast<size_t>(i) * 1000, static_cast<char>('a' + i % 26)));
    paths.push_back(dir.Path("data/f" + std::to_string(i)));
  }
  const std::string file = dir.Path("updater.digests");
  {
    DigestStore store(file);
    for (const std::string& path : paths) store.Wrote(path, *FileSha256(path));
    // The store's file must be written in a later step of the file clock than the files, or
    // they count as changed in the moment it was written.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(store.Save());
  }
  std::vector<std::optional<Sha256Digest>> expected;
  for (const std::string& path : paths) expected.push_back(FileSha256(path));

  for (const bool readAll : {false, true}) {
    auto store = std::make_unique<DigestStore>(file);
    ASSERT_EQ(DigestStoreLoad::Loaded, store->Load());
    store->SetReadAll(readAll);
    const CountingReader counter;
    FileDigestCache cache(4, counter.Reader());
    cache.UseStore(std::move(store));
    EXPECT_EQ(expected, cache.Digests(paths)) << readAll;
    EXPECT_EQ(readAll ? 40 : 0, counter.reads->load()) << readAll;
  }
}

// Anything but a whole file as the store writes it is ignored: cut anywhere, any byte changed,
// or forged with a correct seal but fields out of bounds.
TEST(DigestStore, DamagedOrForgedFileIsIgnored) {
  testing::TempDir dir;
  dir.Write("a.bin", "alpha");
  dir.Write("b.bin", "beta");
  const std::string file = dir.Path("updater.digests");
  {
    DigestStore store(file);
    for (const char* name : {"a.bin", "b.bin"}) store.Wrote(dir.Path(name), *FileSha256(dir.Path(name)));
    ASSERT_TRUE(store.Save());
  }
  fs::last_write_time(file, fs::last_write_time(file) + 1h);
  const std::vector<uint8_t> good = Bytes(file);
  const auto load = [&](const std::vector<uint8_t>& bytes) {
    Put(file, bytes);
    fs::last_write_time(file, fs::last_write_time(file) + 1h);
    DigestStore store(file);
    const DigestStoreLoad result = store.Load();
    return std::make_pair(result, store.Entries());
  };
  ASSERT_EQ(std::make_pair(DigestStoreLoad::Loaded, size_t{2}), load(good));

  const auto ignored = std::make_pair(DigestStoreLoad::Ignored, size_t{0});
  for (size_t length = 0; length < good.size(); ++length) {
    EXPECT_EQ(ignored, load(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(length))))
        << "cut at " << length;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> bytes = good;
    bytes[at] ^= 0x20;
    EXPECT_EQ(ignored, load(bytes)) << "changed at " << at;
  }
  // Forged: the body changed and sealed again as the store seals it.
  const auto sealed = [](std::vector<uint8_t> body) {
    const Sha256Digest seal = BufferSha256(body.data(), body.size());
    body.insert(body.end(), seal.begin(), seal.end());
    return body;
  };
  const std::vector<uint8_t> body(good.begin(), good.end() - 32);
  const size_t firstPath = 20;  // magic, format, starts, count
  const struct {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } forgeries[] = {
      {"another format", 8, {2, 0, 0, 0}},
      {"more entries than bytes", 16, {3, 0, 0, 0}},
      {"a huge entry count", 16, {0xff, 0xff, 0xff, 0xff}},
      {"an empty path", firstPath, {0, 0}},
      {"a path beyond the file", firstPath, {0xff, 0x0f}},
  };
  for (const auto& forgery : forgeries) {
    std::vector<uint8_t> bytes = body;
    std::copy(forgery.bytes.begin(), forgery.bytes.end(), bytes.begin() + static_cast<long>(forgery.at));
    EXPECT_EQ(ignored, load(sealed(bytes))) << forgery.what;
  }
  std::vector<uint8_t> longer = body;
  longer.push_back(0);
  EXPECT_EQ(ignored, load(sealed(longer))) << "a byte after the entries";
  EXPECT_EQ(std::make_pair(DigestStoreLoad::Loaded, size_t{2}), load(sealed(body)));
}

}  // namespace
}  // namespace korvalume
