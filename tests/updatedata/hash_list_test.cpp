// Walking a tree into a hash list, reading and writing lists, "updater.hash".
#include "updatedata/hash_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "updatedata/hashes.h"

namespace korvalume {
namespace {

// Keeps the list's own order, so a test can check positions as well as which names are there.
std::vector<std::string> Names(const FileHashList& list) {
  std::vector<std::string> names;
  for (const FileHashEntry& e : list.Entries()) names.push_back(e.name);
  return names;
}

TEST(HashTree, ListsVisibleFilesWithInstalledFormHashes) {
  // Three visible files among hidden ones at three places: a file at the root, a file inside a
  // visible folder, and a visible name inside a hidden folder. The last shows that a hidden folder
  // is not entered at all.
  testing::TempDir dir;
  dir.Write("game.exe", "MZ");
  dir.Write("data/readme.txt", "Hello");
  dir.Write("data/sub/x.dll", "dll");
  dir.Write(".hidden", "no");
  dir.Write("data/.secret.txt", "no");
  dir.Write(".git/config", "no");
  // A hidden named pipe is left out like any hidden entry, never opened (a read would block).
  const bool pipe = std::system(("mkfifo '" + dir.Path("data/.pipe.dat") + "' 2>/dev/null").c_str()) == 0;
  FileHashList list;
  list.Add({"keep", "game.exe", 2, false});  // already listed: not replaced
  HashTree(dir.Path() + "/", list);

  std::vector<std::string> names = Names(list);
  // Stops here on a wrong count, since the lines below index the names directly.
  ASSERT_EQ(names.size(), 3u) << (pipe ? "with a named pipe" : "no named pipe could be made");
  EXPECT_EQ(names[0], "game.exe");
  // The entry added by hand comes first because it was in the list before the walk. The order in
  // which the walk meets the other two is not fixed, so only those are sorted.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names[1], "data/readme.txt");
  EXPECT_EQ(names[2], "data/sub/x.dll");

  for (const FileHashEntry& e : list.Entries()) {
    if (e.name == "game.exe") {
      // "keep" can't be a real digest, so finding it here with changed still false proves the walk
      // left the entry alone.
      EXPECT_EQ(e.hash, "keep");
      EXPECT_FALSE(e.changed);
    } else if (e.name == "data/readme.txt") {
      // "Hello" scrambled with the key data/readme.txt, hashed.
      EXPECT_EQ(e.hash, "1b3cb5e2a3199380c5804177363a18cb927cc1fd784a81c0b1ee7663edc253d9");
      EXPECT_EQ(e.size, 5u);
      EXPECT_TRUE(e.changed);
    } else {
      // A .dll keeps its plain form, so its listed hash is simply that of the bytes on disk.
      EXPECT_EQ(e.hash, Sha256Text(FileSha256(dir.Path("data/sub/x.dll"))));
    }
  }
}

TEST(ReadHashList, LinesAndSyntaxErrors) {
  const std::string hash(64, 'a');
  struct Case {
    std::string content;
    HashListRead result;
    // Lines read before a syntax error stay in the result: a good first line followed by a bad
    // second one leaves 1.
    size_t lines;
    std::string error;  // after the path
  } cases[] = {
      {hash + " a.txt\r\n" + hash + " dir/b c.txt\r\n", HashListRead::Ok, 2, ""},
      {hash + " last-without-line-end", HashListRead::Ok, 1, ""},
      {"", HashListRead::Ok, 0, ""},
      {hash + " a.txt\r\n\r\n" + hash + " b.txt\r\n", HashListRead::SyntaxError, 1, "' at line 2"},
      {hash + " a.txt\r\n\r\n", HashListRead::SyntaxError, 1, "' at line 2"},
      {hash + " a.txt\r\n" + hash + "\r\n", HashListRead::SyntaxError, 1, "' at line 2"},
  };
  testing::TempDir dir;
  const std::string path = dir.Path("old.hash");
  for (const Case& c : cases) {
    dir.Write("old.hash", c.content);
    std::vector<HashListLine> lines;
    std::u16string error;
    EXPECT_EQ(ReadHashList(path, lines, error), c.result) << c.content;
    EXPECT_EQ(lines.size(), c.lines) << c.content;
    if (c.error.empty()) {
      EXPECT_TRUE(error.empty()) << c.content;
      continue;
    }
    // Only the last case has a hash directly followed by a line end, which means the name is
    // missing. The other failing cases stop at a blank line, where the hash itself is missing.
    const std::u16string kind = c.content.find(hash + "\r\n") != std::string::npos
                                    ? u"Syntax Error: no filename found in old_hashes '"
                                    : u"Syntax Error: no hash found in old_hashes '";
    // Widening the path char by char is right only while the temporary path is plain ASCII.
    EXPECT_EQ(error, kind + std::u16string(path.begin(), path.end()) +
                         std::u16string(c.error.begin(), c.error.end()))
        << c.content;
  }
  dir.Write("old.hash", hash + " dir/b c.txt\r\n");
  std::vector<HashListLine> lines;
  std::u16string error;
  ASSERT_EQ(ReadHashList(path, lines, error), HashListRead::Ok);
  EXPECT_EQ(lines[0].hash, hash);
  EXPECT_EQ(lines[0].name, "dir/b");  // a name with a space keeps its first part

  EXPECT_EQ(ReadHashList(dir.Path("missing"), lines, error), HashListRead::Missing);
}

TEST(WriteHashList, CrLfLinesInListOrder) {
  testing::TempDir dir;
  FileHashList list;
  list.Add({"h2", "z.txt", 1, true});
  list.Add({"h1", "a/b.txt", 1, false});
  // A second entry of the same name is refused and the first stays, so h3 is absent from the file
  // below.
  EXPECT_FALSE(list.Add({"h3", "z.txt", 1, true}));
  ASSERT_TRUE(WriteHashList(dir.Path("new.hash"), list));
  // z.txt before a/b.txt shows that nothing is sorted on writing. Size and changed flag are not
  // written.
  EXPECT_EQ(dir.Read("new.hash"), "h2 z.txt\r\nh1 a/b.txt\r\n");
  EXPECT_FALSE(WriteHashList(dir.Path("no/such/new.hash"), list));
}

TEST(WriteUpdaterHash, WritesTheDigestWithoutLineEnd) {
  testing::TempDir dir;
  dir.Write("updater", "abc");
  std::u16string error;
  ASSERT_TRUE(WriteUpdaterHash(dir.Path("updater"), dir.Path("updater.hash"), error));
  EXPECT_EQ(dir.Read("updater.hash"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string unwritable[] = {dir.Path("no/such/updater.hash"), "/dev/full"};
  for (const std::string& target : unwritable) {
    if (!std::filesystem::exists(target)) continue;
    // Cleared so that the text checked below can only come from this call.
    error.clear();
    EXPECT_FALSE(WriteUpdaterHash(dir.Path("updater"), target, error)) << target;
    EXPECT_EQ(error, u"File Error: could not write hash file\n") << target;
  }
}

}  // namespace
}  // namespace korvalume
