// Packet archives: the layout the writer produces, unpacking with and without a packet.
#include "updatedata/packet_archive.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/files.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/zero_archive.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"
#include "updatedata/version_file.h"

namespace korvalume {
namespace {

using Bytes = std::vector<uint8_t>;

// The tests build archives by hand and unpack them, so a fault shared by writer and reader cannot
// hide. Content lays out the table and data, Archive puts the declared length in front and
// compresses, and the fixture's Unpack hands the result to UnpackArchive and keeps the returned
// error. InstalledHash and Scrambled work out what must then lie on disk. The writer is checked
// the other way round, by descrambling and decompressing its file here. Several tests take the
// absence of the game folder as proof that nothing was written, so it must not be created
// beforehand.
struct File {
  std::string name;
  std::string data;
};

// Shifts put the low byte first whatever the host's byte order: 1000 (0x3E8) becomes E8 03 00 00.
void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The uncompressed content laid out by hand: offset and name per file, the 5-byte end mark,
// then the data.
Bytes Content(const std::vector<File>& files) {
  // Data offsets count from the start of the content, so the size of the whole table is needed
  // before the first entry is written. An entry takes its name plus five bytes, four for the
  // offset and one for the NUL.
  uint32_t offset = 5;
  for (const File& f : files) offset += static_cast<uint32_t>(f.name.size() + 5);
  Bytes out;
  for (const File& f : files) {
    PutU32(out, offset);
    out.insert(out.end(), f.name.begin(), f.name.end());
    out.push_back(0);
    // An empty file moves the offset by nothing and so shares its start with the file after it.
    offset += static_cast<uint32_t>(f.data.size());
  }
  // The end mark has the shape of an entry with offset 0 and an empty name.
  out.insert(out.end(), 5, 0);
  for (const File& f : files) out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

// The descrambled archive: declared length, then the bzip2 stream of the content.
Bytes Archive(const Bytes& content, uint32_t declared, int blockSize = 9) {
  Bytes out;
  // The declared length is a parameter of its own so that tests can state one that differs from
  // the real content size.
  PutU32(out, declared);
  // bzip2 asks for one percent plus 600 bytes of room so that even incompressible input fits.
  std::vector<char> stream(content.size() + content.size() / 100 + 600);
  unsigned int length = static_cast<unsigned int>(stream.size());
  Bytes copy = content;
  copy.reserve(1);  // the library refuses a null source even for no bytes
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(stream.data(), &length, reinterpret_cast<char*>(copy.data()),
                                     static_cast<unsigned int>(copy.size()), blockSize, 0, 30),
            BZ_OK);
  // The call replaced the room in `length` with the size of the stream; the unused tail of the
  // buffer must not enter the archive.
  out.insert(out.end(), stream.begin(), stream.begin() + length);
  return out;
}
// The truthful form: the declared length is exactly the content size.
Bytes Archive(const Bytes& content) { return Archive(content, static_cast<uint32_t>(content.size())); }
Bytes Archive(const std::vector<File>& files) { return Archive(Content(files)); }

// One file `name` of `zeros` zero bytes, declaring `declared`.
Bytes ZeroArchive(const std::string& name, uint64_t zeros, uint32_t declared) {
  return testing::ZeroArchive(Content({{name, ""}}), zeros, declared);
}

// Every path below the folder, relative, folders included.
std::set<std::string> Tree(const std::string& folder) {
  std::set<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    out.insert(std::filesystem::relative(entry.path(), folder).generic_string());
  }
  return out;
}

// The hash a packet of these files has once they are installed, as the release tool forms it.
std::string InstalledHash(const std::vector<File>& files) {
  // Digests are taken over the bytes as they lie on disk, so a .txt file is scrambled first and an
  // .exe is hashed as it is. With no files the accumulator keeps its zero start value.
  DigestAccumulator acc{};
  for (const File& f : files) {
    Bytes data(f.data.begin(), f.data.end());
    if (IsScrambledName(f.name)) Scramble(f.name, data);
    AddHexDigest(acc, Sha256Text(BufferSha256(data.data(), data.size())));
  }
  return Sha256Text(acc);
}

// Gives the on-disk form of a file for comparison. Scramble works in place, hence the copy.
std::string Scrambled(const std::string& key, const std::string& plain) {
  Bytes data(plain.begin(), plain.end());
  Scramble(key, data);
  return {data.begin(), data.end()};
}

class PacketArchiveTest : public ::testing::Test {
 protected:
  // Each call replaces error_, so a test must look at it before unpacking again. A null packet
  // means no hash check and no list of wanted files.
  bool Unpack(const Bytes& archive, const PacketEntry* packet) {
    error_ = UnpackArchive(archive.data(), archive.size(), packet, game_);
    return !error_.Failed();
  }
  // The failure for a test's message.
  int Why() const { return static_cast<int>(error_.failure); }

  testing::TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order and this path is made from
  // dir_.
  std::string game_ = dir_.Path("game");
  ArchiveError error_;
};

// Undoes the writer's steps one at a time: descramble, read the length, decompress, compare the
// bytes.
TEST_F(PacketArchiveTest, WriterProducesTheDescribedLayout) {
  dir_.Write("src/a.txt", "abc");
  dir_.Write("src/sub/b.exe", "XY");
  const std::string key = "rel_patch_pc.gar";
  std::u16string error;
  const uint64_t written = WriteArchive({{"a.txt", 3}, {"sub/b.exe", 2}}, dir_.Path("src/"), key,
                                        dir_.Path(key), "out/" + key, error);
  EXPECT_TRUE(error.empty());
  const std::string stored = dir_.Read(key);
  // The return value is the size of the stored file; 0 is left to mean failure.
  ASSERT_EQ(written, stored.size());

  Bytes archive(stored.begin(), stored.end());
  // Scrambling twice with one key restores the data. This works only if the writer used the bare
  // name as key and not the disk path or the path it was given for messages.
  Scramble(key, archive);
  // Table: 5 + (5 + 5) + (5 + 9) = 29 bytes, so the data start at 29 and 32; T = 34.
  const Bytes expected = {29,  0,   0,   0,   'a', '.', 't', 'x', 't', 0, 32, 0, 0,   0,   's', 'u', 'b',
                          '/', 'b', '.', 'e', 'x', 'e', 0,   0,   0,   0, 0,  0, 'a', 'b', 'c', 'X', 'Y'};
  // The length field holds the uncompressed size, 29 table bytes plus 3 and 2 bytes of data, not
  // the size of the stream.
  ASSERT_EQ(Bytes(archive.begin(), archive.begin() + 4), (Bytes{34, 0, 0, 0}));
  std::vector<char> content(64);
  unsigned int length = static_cast<unsigned int>(content.size());
  ASSERT_EQ(BZ2_bzBuffToBuffDecompress(content.data(), &length, reinterpret_cast<char*>(archive.data() + 4),
                                       static_cast<unsigned int>(archive.size() - 4), 0, 0),
            BZ_OK);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + length), expected);

  // An archive without files is the end mark alone.
  ASSERT_GT(WriteArchive({}, dir_.Path("src/"), "empty.gar", dir_.Path("empty.gar"), "empty.gar", error), 0u);
  const std::string empty = dir_.Read("empty.gar");
  Bytes emptyArchive(empty.begin(), empty.end());
  Scramble("empty.gar", emptyArchive);
  EXPECT_EQ(Bytes(emptyArchive.begin(), emptyArchive.begin() + 4), (Bytes{5, 0, 0, 0}));
  // An archive without files is valid input for the reader too and unpacks to nothing.
  EXPECT_TRUE(Unpack(emptyArchive, nullptr)) << Why();
}

// Files far larger than the writer's pieces, read, compressed and scrambled as they pass, give
// the bytes of the whole content compressed in one call and scrambled at once: the one bzip2
// stream and the one key stream, whatever the pieces.
TEST_F(PacketArchiveTest, StreamedPacketIsTheOneCallPacket) {
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');  // does not compress: the output spans several pieces too
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  for (int i = 0; text.size() < (5u << 20) + 3; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize((5u << 20) + 3);  // no multiple of four: the groups of the scramble go across files
  const std::vector<File> files = {
      {"data/noise.dat", noise}, {"big.txt", text}, {"empty.dat", ""}, {"x.exe", "MZ"}};
  std::vector<ArchiveFile> listed;
  Bytes content;
  for (const File& f : files) {
    dir_.Write("src/" + f.name, f.data);
    listed.push_back({f.name, f.data.size()});
    content.resize(content.size() + 4);
    content.insert(content.end(), f.name.begin(), f.name.end());
    content.push_back(0);
  }
  content.insert(content.end(), 5, 0);
  size_t at = 0;
  for (const File& f : files) {
    const auto offset = static_cast<uint32_t>(content.size());
    for (int i = 0; i < 4; ++i) content[at + i] = static_cast<uint8_t>(offset >> (8 * i));
    at += 4 + f.name.size() + 1;
    content.insert(content.end(), f.data.begin(), f.data.end());
  }
  const auto size = static_cast<uint32_t>(content.size());
  Bytes expected = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                    static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  std::vector<char> compressed(size + size / 100 + 600);
  auto length = static_cast<unsigned int>(compressed.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(compressed.data(), &length, reinterpret_cast<char*>(content.data()),
                                     size, 9, 0, 30),
            BZ_OK);
  expected.insert(expected.end(), compressed.begin(), compressed.begin() + length);
  ASSERT_GT(expected.size(), size_t{3} << 20);
  Scramble("rel_patch_pc.gar", expected);

  std::u16string error;
  const uint64_t written =
      WriteArchive(listed, dir_.Path("src/"), "rel_patch_pc.gar", dir_.Path("p.gar"), "p.gar", error);
  EXPECT_TRUE(error.empty()) << std::string(error.begin(), error.end());
  EXPECT_EQ(written, expected.size());
  const std::string stored = dir_.Read("p.gar");
  EXPECT_TRUE(Bytes(stored.begin(), stored.end()) == expected);
}

TEST_F(PacketArchiveTest, WriterFailures) {
  dir_.Write("src/a.txt", "abc");
  struct Case {
    std::vector<ArchiveFile> files;
    std::string target;
    std::u16string error;
  } cases[] = {
      {{{"missing.txt", 3}}, "p.gar", u"File Error: could not open file '"},
      {{{std::string(123, 'n'), 1}}, "p.gar", u"File Error: file name longer than 122 characters '"},
      {{{"a.txt", 0xFFFFFFFFull}}, "p.gar", u"File Error: content of archive '"},
      // The table goes out before the file is read: a file that is no longer its listed size
      // would break it.
      {{{"a.txt", 4}}, "p.gar", u"File Error: could not copy file '"},
      {{{"a.txt", 2}}, "p.gar", u"File Error: could not copy file '"},
      {{{"a.txt", 3}}, "no/such/p.gar", u"File Error: could not write scrambled file '"},
  };
  for (const Case& c : cases) {
    std::u16string error;
    EXPECT_EQ(WriteArchive(c.files, dir_.Path("src/"), "p.gar", dir_.Path(c.target), "p.gar", error), 0u);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.target;
  }
  // A full disk fails the packet instead of listing what fit.
  if (std::filesystem::exists("/dev/full")) {
    std::u16string error;
    EXPECT_EQ(WriteArchive({{"a.txt", 3}}, dir_.Path("src/"), "p.gar", "/dev/full", "p.gar", error), 0u);
    EXPECT_EQ(error, u"File Error: could not write scrambled file '/dev/full'");
  }
  EXPECT_FALSE(dir_.Exists("p.gar"));
  // A name of exactly 122 characters is still packed.
  dir_.Write("src/" + std::string(122, 'n'), "z");
  std::u16string error;
  EXPECT_GT(WriteArchive({{std::string(122, 'n'), 1}}, dir_.Path("src/"), "p.gar", dir_.Path("p.gar"),
                         "p.gar", error),
            0u);
}

// The extension decides the stored form: game.exe stays plain, readme.txt is scrambled with its
// table name as key. The repeated name shows that entries are written in table order.
TEST_F(PacketArchiveTest, WithoutPacketEveryFileIsWrittenInItsInstalledForm) {
  const Bytes archive = Archive(
      {{"data/readme.txt", "Hello"}, {"game.exe", "MZ"}, {"data/readme.txt", "Bye"}, {"empty.dat", ""}});
  ASSERT_TRUE(Unpack(archive, nullptr)) << Why();
  EXPECT_EQ(dir_.Read("game/game.exe"), "MZ");
  EXPECT_EQ(dir_.Read("game/data/readme.txt"), Scrambled("data/readme.txt", "Bye"));  // the later entry wins
  // The table takes 72 bytes and the data 10, so this last entry starts at 82, exactly the end of
  // the content. Such an offset is valid and still creates a file.
  EXPECT_TRUE(dir_.Exists("game/empty.dat"));
}

// The last file runs to the end of what the stream produced, not to a larger declared length.
TEST_F(PacketArchiveTest, DeclaredLengthAboveTheContentIsAccepted) {
  // The real content is 34 bytes: 25 of table, 5 and 4 of data. If the declared 40 were used as
  // the end, "last" would be followed by six surplus bytes.
  for (uint32_t declared : {40u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(Unpack(Archive(Content({{"a.exe", "first"}, {"b.exe", "last"}}), declared), nullptr))
        << declared;
    EXPECT_EQ(dir_.Read("game/a.exe"), "first");
    EXPECT_EQ(dir_.Read("game/b.exe"), "last");
  }
}

TEST_F(PacketArchiveTest, PacketCheckPassesWritesOnlyListedFiles) {
  // Placed before unpacking because the hash check must pick up listed files that the archive does
  // not carry.
  dir_.Write("game/keep.exe", "on disk");
  const std::vector<File> files = {{"data\\map.dat", "map"}, {"empty.txt", ""}};
  // The unlisted file sits between the two listed ones, so skipping it must not disturb the data
  // range of its neighbours.
  const Bytes archive = Archive({files[0], {"extra.txt", "not listed"}, files[1]});
  PacketEntry packet;
  packet.files = {"data\\map.dat", "empty.txt", "keep.exe", "gone.txt"};
  // keep.exe counts as it lies on disk; gone.txt is missing everywhere and left out.
  packet.hash = InstalledHash({files[0], files[1], {"keep.exe", "on disk"}});

  // The second round unpacks over the files of the first and must come to the same result,
  // although the listed files now exist on disk as well.
  for (int round = 0; round < 2; ++round) {
    testing::CapturedLog log;
    ASSERT_TRUE(Unpack(archive, &packet)) << round << Why();
    // The backslash name from the table ends up under a slash path, scrambled with the slash
    // spelling.
    EXPECT_EQ(dir_.Read("game/data/map.dat"), Scrambled("data/map.dat", "map"));
    EXPECT_TRUE(dir_.Exists("game/empty.txt"));
    EXPECT_FALSE(dir_.Exists("game/extra.txt"));
    EXPECT_TRUE(log.Contains("skip extra.txt")) << log.Text();
    EXPECT_FALSE(log.Contains("check paket hash ... failed.")) << log.Text();
    // Installed files now carry exactly the packet hash.
    EXPECT_EQ(Sha256Text(CombinedHash(game_, packet.files)), packet.hash);
  }
}

// The hash is settled before the first write: the old a.txt must survive and b.txt must not
// appear, even where only one of the two differs.
TEST_F(PacketArchiveTest, HashMismatchWritesNothing) {
  dir_.Write("game/a.txt", "old");
  const std::vector<File> files = {{"a.txt", "new"}, {"b.txt", "more"}};
  const Bytes archive = Archive(files);
  // In the second row c.txt is found nowhere and drops out of the computed hash, which then cannot
  // equal a hash that includes it. The third hash is not 64 digits long and must count as a
  // mismatch.
  struct Case {
    const char* what;
    std::vector<std::string> listed;
    std::string hash;
  } cases[] = {
      {"content differs", {"a.txt", "b.txt"}, InstalledHash({{"a.txt", "other"}, {"b.txt", "more"}})},
      {"listed file missing from archive and disk",
       {"a.txt", "b.txt", "c.txt"},
       InstalledHash({files[0], files[1], {"c.txt", "c"}})},
      {"digest text of no digest", {"a.txt"}, "0"},
  };
  for (const Case& c : cases) {
    PacketEntry packet;
    packet.files = c.listed;
    packet.hash = c.hash;
    EXPECT_FALSE(Unpack(archive, &packet)) << c.what;
    EXPECT_EQ(error_.failure, ArchiveFailure::WrongHash) << c.what;
    EXPECT_EQ(dir_.Read("game/a.txt"), "old") << c.what;
    EXPECT_FALSE(dir_.Exists("game/b.txt")) << c.what;
  }
}

// With nothing to add up the combined digest stays zero, so 64 zeros are the matching hash. The
// changed last digit shows that an empty packet is still checked.
TEST_F(PacketArchiveTest, EmptyArchiveAgainstAnEmptyPacket) {
  const Bytes archive = Archive(std::vector<File>{});
  PacketEntry packet;
  packet.hash = std::string(64, '0');
  EXPECT_TRUE(Unpack(archive, &packet));
  packet.hash = std::string(63, '0') + "1";
  EXPECT_FALSE(Unpack(archive, &packet));
}

TEST_F(PacketArchiveTest, MalformedArchivesFailBeforeAnyWrite) {
  const Bytes good = Archive({{"first.exe", "1"}, {"second.exe", "22"}});
  // Scrambled with one name and descrambled with another, which is what a reader holding the wrong
  // key sees.
  Bytes otherKey = good;
  Scramble("right.gar", otherKey);
  Scramble("wrong.gar", otherKey);

  // Overwrites one offset in otherwise valid content. The table is 34 bytes, the data start at 34
  // and 35 and the content ends at 37, so 1000 lies past the end and a second offset of 30 lies
  // before the first.
  auto withOffset = [](size_t entry, uint32_t value) {
    Bytes content = Content({{"first.exe", "1"}, {"second.exe", "22"}});
    // The first entry takes 4 + 9 + 1 = 14 bytes, so the second offset begins at 14.
    const size_t at = entry == 0 ? 0 : 14;
    for (int i = 0; i < 4; ++i) content[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return Archive(content);
  };
  // The name runs to the end of the content without a terminator.
  Bytes noNul = {40, 0, 0, 0, 'a', 'b', 'c'};
  // After the name "ab" and its NUL only two bytes are left where the next offset needs four.
  Bytes noNextOffset = {9, 0, 0, 0, 'a', 'b', 0, 'x', 'y'};
  Bytes brokenStream = good;
  // Byte 20 lies behind the length field and the stream's signature, so the signature check passes
  // and the damage shows only during decompression.
  brokenStream[20] ^= 0x55;

  struct Case {
    const char* what;
    Bytes archive;
    ArchiveError error;
  } cases[] = {
      {"too short", {1, 0, 0, 0, 'B', 'Z'}, {ArchiveFailure::BadMagic}},
      {"descrambled with another key", otherKey, {ArchiveFailure::BadMagic}},
      {"declared length too small",
       Archive(Content({{"a.exe", "abcdef"}}), 10),
       {ArchiveFailure::Decompression, BZ_OUTBUFF_FULL}},
      {"corrupt stream", brokenStream, {ArchiveFailure::Decompression, BZ_DATA_ERROR}},
      {"first offset past T", withOffset(0, 1000), {ArchiveFailure::BadHeader}},
      {"second offset past T", withOffset(1, 1000), {ArchiveFailure::BadHeader}},
      {"end before start", withOffset(1, 30), {ArchiveFailure::BadHeader}},
      {"name without NUL", Archive(noNul), {ArchiveFailure::BadHeader}},
      {"no room for the next offset", Archive(noNextOffset), {ArchiveFailure::BadHeader}},
      {"shorter than one offset", Archive(Bytes{0, 0}), {ArchiveFailure::BadHeader}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Unpack(c.archive, nullptr)) << c.what;
    // Compares the whole error, including the bzip2 code that decompression failures carry.
    EXPECT_EQ(error_, c.error) << c.what;
    // No row may create the folder, which is why one folder serves them all.
    EXPECT_FALSE(std::filesystem::exists(game_)) << c.what;
  }
}

// Names from a downloaded table must never reach outside the game folder.
TEST_F(PacketArchiveTest, UnsafeNamesAreRefusedWholesale) {
  const std::string outside = dir_.Path("outside.exe");
  // Covers the empty name, absolute paths, drive letters with and without a slash, and parent
  // steps in both spellings. "a\\..\\x.exe" would still end inside the game folder; a parent step
  // is refused wherever it leads.
  const std::string cases[] = {"",   outside,    "\\abs.exe",     "C:evil.exe",   "c:\\evil.exe",
                               "..", "../x.exe", "a/../../x.exe", "a\\..\\x.exe", "ok/.."};
  for (const std::string& name : cases) {
    // The valid entry comes first, so its absence later proves that all names are checked before
    // any file is written.
    const Bytes archive = Archive({{"safe.exe", "s"}, {name, "evil"}});
    PacketEntry packet;
    // The packet lists only the valid file and its hash matches. The bad name would merely be
    // skipped here, yet it must still fail the archive.
    packet.files = {"safe.exe"};
    packet.hash = InstalledHash({{"safe.exe", "s"}});
    const PacketEntry* packets[] = {nullptr, &packet};
    for (const PacketEntry* p : packets) {
      EXPECT_FALSE(Unpack(archive, p)) << name;
      EXPECT_EQ(error_, ArchiveError{ArchiveFailure::BadHeader}) << name;
      EXPECT_FALSE(std::filesystem::exists(game_)) << name;
    }
  }
  // "../x.exe" seen from the game folder points here, into the root of the temporary folder.
  EXPECT_FALSE(dir_.Exists("outside.exe"));
  EXPECT_FALSE(dir_.Exists("x.exe"));
  // Dots inside names are fine.
  EXPECT_TRUE(Unpack(Archive({{"a..b/.c/..d.exe", "ok"}}), nullptr));
}

TEST_F(PacketArchiveTest, FailedWriteNamesTheFile) {
  dir_.Write("game/blocker", "file where a folder must go");
  const Bytes archive = Archive({{"one.exe", "1"}, {"blocker/two.exe", "2"}, {"three.exe", "3"}});
  EXPECT_FALSE(Unpack(archive, nullptr));
  EXPECT_EQ(error_, (ArchiveError{ArchiveFailure::FileNotWritten, 0, "blocker/two.exe"}));
  // Nothing is put in place before every file is complete.
  EXPECT_EQ(Tree(game_), std::set<std::string>{"blocker"});
}

// A disk failing at any write of a packet (the journal's, or any file's) leaves every target
// as it was, no temporary file and no folder it made; a full disk is told apart.
TEST_F(PacketArchiveTest, FailingWriteAtAnyPointLeavesEveryTargetOld) {
  dir_.Write("game/a.exe", "old a");
  dir_.Write("game/sub/b.exe", "old b");
  const std::vector<File> files = {{"a.exe", "new a"}, {"sub\\b.exe", "new b"}, {"new/c.exe", "new c"}};
  const Bytes archive = Archive(files);
  PacketEntry packet;
  packet.files = {"a.exe", "sub\\b.exe", "new/c.exe"};
  packet.hash = InstalledHash(files);
  const std::set<std::string> before = Tree(game_);
  // One write each: the journal first, then the files in table order.
  const std::string failingAt[] = {"updater.staged", "a.exe", "sub\\b.exe", "new/c.exe"};
  for (bool noSpace : {false, true}) {
    for (unsigned nth = 1; nth <= 4; ++nth) {
      platform::PlanFileFault({.at = nth,
                               .fault = noSpace ? platform::FileFault::NoSpace : platform::FileFault::Fail,
                               .writesOnly = true});
      EXPECT_FALSE(Unpack(archive, &packet)) << nth;
      platform::PlanFileFault({});
      EXPECT_EQ(error_, (ArchiveError{noSpace ? ArchiveFailure::NoSpace : ArchiveFailure::FileNotWritten, 0,
                                      failingAt[nth - 1]}))
          << nth << " " << Why();
      EXPECT_EQ(Tree(game_), before) << nth;
      EXPECT_EQ(dir_.Read("game/a.exe"), "old a");
      EXPECT_EQ(dir_.Read("game/sub/b.exe"), "old b");
    }
  }
  ASSERT_TRUE(Unpack(archive, &packet)) << Why();
  EXPECT_EQ(dir_.Read("game/sub/b.exe"), "new b");
  EXPECT_EQ(dir_.Read("game/new/c.exe"), "new c");
  EXPECT_EQ(Tree(game_), (std::set<std::string>{"a.exe", "sub", "sub/b.exe", "new", "new/c.exe"}));
}

// A few kilobytes expanding towards the 4 GiB they declare pass through bounded memory (see the
// archive benchmark) and are refused without a trace: by the packet hash, or by outgrowing
// their declared length.
TEST_F(PacketArchiveTest, ExpandingStreamIsRefusedLeavingNothing) {
  dir_.Write("game/bomb.exe", "old");
  constexpr uint64_t kExpanded = uint64_t{64} << 20;
  PacketEntry packet;
  packet.files = {"bomb.exe"};
  packet.hash = InstalledHash({{"bomb.exe", "anything else"}});
  struct Case {
    const char* what;
    uint32_t declared;
    const PacketEntry* packet;
    ArchiveError error;
  } cases[] = {
      {"checked against the packet", 0xFFFFFFFFu, &packet, {ArchiveFailure::WrongHash}},
      {"beyond the declared length", 16u << 20, nullptr, {ArchiveFailure::Decompression, BZ_OUTBUFF_FULL}},
  };
  for (const Case& c : cases) {
    const Bytes archive = ZeroArchive("bomb.exe", kExpanded, c.declared);
    EXPECT_LT(archive.size(), 4096u) << c.what;
    EXPECT_FALSE(Unpack(archive, c.packet)) << c.what;
    EXPECT_EQ(error_, c.error) << c.what;
    EXPECT_EQ(Tree(game_), std::set<std::string>{"bomb.exe"}) << c.what;
    EXPECT_EQ(dir_.Read("game/bomb.exe"), "old") << c.what;
  }
}

// Random damage to the table and the stream must end in an error or in files below the
// game folder - never a crash or an out-of-bounds read (the sanitizer build watches).
TEST_F(PacketArchiveTest, RandomDamageStaysInsideTheGameFolder) {
  const Bytes content = Content({{"a/one.txt", "first file"}, {"two.exe", "second"}, {"b/c/three.dat", "x"}});
  // A fixed seed makes a failing round repeat exactly.
  std::mt19937 random(20240601);
  for (int round = 0; round < 400; ++round) {
    Bytes damaged = content;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    // Every fifth round also cuts the content, possibly down to nothing.
    if (round % 5 == 0) damaged.resize(random() % damaged.size());
    // The smallest block size keeps the many compressions cheap; any size decompresses alike.
    Bytes archive = Archive(
        damaged,
        round % 7 == 0 ? static_cast<uint32_t>(random()) % 200 : static_cast<uint32_t>(damaged.size()), 1);
    // At least the four length bytes stay and at least one byte of the stream is lost.
    if (round % 3 == 0) archive.resize(4 + random() % (archive.size() - 4));
    // The result is ignored, since a change that hits only file data still unpacks.
    Unpack(archive, nullptr);
  }
  // Only the direct children of the root are listed, so a file that climbed out of the game folder
  // by one step would show up beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Root())) {
    EXPECT_EQ(entry.path().filename(), "game");
  }
  for (int round = 0; round < 200; ++round) {
    Bytes noise(random() % 64);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    // Half of the rounds place the signature right behind the length, so that some noise gets as
    // far as the decompressor. Seven bytes are the least that hold both.
    if (noise.size() >= 7 && round % 2 == 0) std::copy_n("BZh", 3, noise.begin() + 4);
    EXPECT_FALSE(Unpack(noise, nullptr));
  }
}

}  // namespace
}  // namespace korvalume
