// File and folder operations of the platform layer.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace korvalume::platform {
namespace {

using korvalume::testing::TempDir;

// The range constructor turns each char into its byte, so bytes above 0x7F keep their bit pattern
// and texts compare directly with what the load calls fill in.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(FilesTest, SaveIntoCreatedFoldersAndLoadReadsBack) {
  TempDir dir;
  const std::string path = dir.Path("one/two/three.bin");
  const std::string content(200000, 'z');
  // The save makes no folders: a name in a missing folder fails and leaves none behind.
  EXPECT_FALSE(SaveFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  // The topmost missing folder is the one checked, so a save that made only part of the path would
  // show too.
  EXPECT_FALSE(dir.Exists("one"));
  ASSERT_TRUE(CreateFolders(dir.Path("one/two")));
  ASSERT_TRUE(SaveFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(FolderExists(dir.Path("one/two")));
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(dir.Path("one")));
  EXPECT_FALSE(FolderExists(path));
  EXPECT_EQ(FileSize(path), 200000);

  // The stray 9 shows that LoadFile replaces what the vector held; ReadWholeFile, further down,
  // appends instead.
  std::vector<uint8_t> out{9};
  ASSERT_TRUE(LoadFile(path, out));
  EXPECT_EQ(out, Bytes(content));

  // Replacing truncates; an empty save gives an empty file.
  ASSERT_TRUE(SaveFile(path, nullptr, 0));
  EXPECT_EQ(FileSize(path), 0);
  // The vector still holds 200000 bytes here, so an empty file has to clear it and still count as
  // loaded.
  ASSERT_TRUE(LoadFile(path, out));
  EXPECT_TRUE(out.empty());
}

// Every file name in the folder, so a temporary name left behind shows.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<FolderEntry> entries;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one. After a failed listing the caller's comparison goes on with
  // whatever was filled in.
  EXPECT_TRUE(ListFolder(dir.Path(), entries));
  std::vector<std::string> names;
  for (const FolderEntry& entry : entries) names.push_back(entry.name);
  // Sorted, so callers can compare with a fixed list whatever order the system lists the folder
  // in.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, ReplacingKeepsTheOldFilesModeAndLeavesNoTemporaryName) {
  TempDir dir;
  dir.Write("game.bin", "old content, longer than the new");
  const std::string path = dir.Path("game.bin");
  namespace fs = std::filesystem;
  const bool posix = PathSeparator() == '/';
  // This is mode 0741. A file newly created with the usual 0666 less the umask has no execute
  // bits, so the check below passes only if the old file's mode is carried over to its
  // replacement.
  if (posix) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  ASSERT_TRUE(SaveFile(path, reinterpret_cast<const uint8_t*>("new"), 3));
  EXPECT_EQ(dir.Read("game.bin"), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"game.bin"});
  if (posix) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  }

  // A save given up before its commit leaves the old file and nothing else.
  {
    // The inner block matters: the saver's destructor runs at its end without a Commit, and that
    // is what has to discard the four bytes and the temporary file.
    FileSaver saver(path);
    ASSERT_TRUE(saver);
    EXPECT_TRUE(saver.Write("half", 4));
  }
  EXPECT_EQ(dir.Read("game.bin"), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"game.bin"});

  // Pieces written one after the other make up the content.
  FileSaver saver(path);
  ASSERT_TRUE(saver.Write("one ", 4) && saver.Write("two", 3));
  EXPECT_EQ(dir.Read("game.bin"), "new") << "visible before the commit";
  ASSERT_TRUE(saver.Commit());
  EXPECT_EQ(dir.Read("game.bin"), "one two");
  // A committed saver takes no more bytes. It is still in scope at the folder check that follows,
  // so it is the commit, not the destructor, that made the temporary name go away.
  EXPECT_FALSE(saver.Write("x", 1));
  EXPECT_EQ(Names(dir), std::vector<std::string>{"game.bin"});

  EXPECT_FALSE(SaveFile(dir.Path(), reinterpret_cast<const uint8_t*>("x"), 1)) << "a folder is no file";
}

TEST(FilesTest, PrivateFilesAreNewAndOwnerOnly) {
  TempDir dir;
  const std::string path = dir.Path("key.pem");
  ASSERT_TRUE(SaveFile(path, reinterpret_cast<const uint8_t*>("secret"), 6, SaveMode::CreatePrivate));
  EXPECT_EQ(dir.Read("key.pem"), "secret");
  if (PathSeparator() == '/') {
    namespace fs = std::filesystem;
    // Exactly 0600 is expected: the private mode may give group and others nothing.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // CreatePrivate refuses a name that exists instead of replacing it, so the first key survives a
  // second save.
  EXPECT_FALSE(SaveFile(path, reinterpret_cast<const uint8_t*>("other"), 5, SaveMode::CreatePrivate));
  EXPECT_EQ(dir.Read("key.pem"), "secret");
  {
    // No older file stands at this name, so giving up the save has to leave no file at all.
    FileSaver abandoned(dir.Path("half.pem"), SaveMode::CreatePrivate);
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(abandoned.Write("part", 4));
  }
  EXPECT_FALSE(dir.Exists("half.pem"));
}

#ifndef _WIN32
// A write limit makes the disk run full part way through, for root as for anyone.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error the saver can report. It has to be ignored before the limit is
    // set.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // Starting from the old limits keeps the hard limit as it was. Only the soft one is lowered,
    // so the destructor can raise it again without special rights.
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit goes first and the signal handler second, so no write can meet the limit with the
  // old handler back in place. Until then the limit holds for the whole process, not just for one
  // file.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool Active() const { return active_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool active_ = false;
};

TEST(FilesTest, ASaveCutShortLeavesTheOldFile) {
  TempDir dir;
  dir.Write("config.bin", "old");
  dir.Write("keep.txt", "kept");
  const std::vector<uint8_t> large(256 * 1024, 'n');
  // Four times less than the 256 KiB to be saved, so the first 65536 bytes fit and a later write
  // fails. The small files are written before this point, and the limit, declared after the
  // folder, is lifted before the folder's own destructor runs.
  FileSizeLimit limit(64 * 1024);
  ASSERT_TRUE(limit.Active());
  EXPECT_FALSE(SaveFile(dir.Path("config.bin"), large.data(), large.size()));
  EXPECT_FALSE(SaveFile(dir.Path("new.bin"), large.data(), large.size()));
  EXPECT_FALSE(SaveFile(dir.Path("key.pem"), large.data(), large.size(), SaveMode::CreatePrivate));
  EXPECT_EQ(dir.Read("config.bin"), "old");
  // Neither new.bin nor key.pem is listed: a save cut short removes its partial file whether or
  // not an older one stood at the name.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"config.bin", "keep.txt"}));
}

TEST(FilesTest, SavingThroughALinkReplacesWhatItPointsTo) {
  TempDir dir;
  dir.Write("real.txt", "old");
  namespace fs = std::filesystem;
  // The link's target is relative, so it resolves against the link's own folder and not the
  // current one.
  fs::create_symlink("real.txt", dir.Root() / "link.txt");
  ASSERT_TRUE(SaveFile(dir.Path("link.txt"), reinterpret_cast<const uint8_t*>("new"), 3));
  // Renaming the finished file over the link itself would turn the link into a plain file and
  // leave real.txt old; the save has to follow the link first.
  EXPECT_TRUE(fs::is_symlink(dir.Root() / "link.txt"));
  EXPECT_EQ(dir.Read("real.txt"), "new");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"link.txt", "real.txt"}));
  // A device has no content to replace: it is written in place, and a full one fails.
  EXPECT_FALSE(SaveFile("/dev/full", reinterpret_cast<const uint8_t*>("x"), 1));
  // Renaming a temporary file over this name would replace the device itself where the user has
  // the rights, hence the write in place.
  EXPECT_TRUE(SaveFile("/dev/null", reinterpret_cast<const uint8_t*>("x"), 1));
}
#endif

TEST(FilesTest, StagedSaveWaitsSealedUnderItsTemporaryNameUntilCommit) {
  TempDir dir;
  dir.Write("a.dat", "old");
  const std::string target = dir.Path("a.dat");
  const std::string temp = StagingPath(target, ".tmp-1");
  {
    // The suffix is added to the target's full name, so the staged bytes lie beside it as
    // a.dat.tmp-1.
    FileSaver saver(target, std::string(".tmp-1"));
    ASSERT_TRUE(saver);
    ASSERT_TRUE(saver.Write("new", 3));
    // Seal ends the writing but not the save: later writes are refused, the staged file already
    // reads back complete, and the target changes only at Commit, which succeeds once.
    ASSERT_TRUE(saver.Seal());
    EXPECT_FALSE(saver.Write("more", 4));
    EXPECT_EQ(dir.Read("a.dat"), "old");
    EXPECT_EQ(dir.Read("a.dat.tmp-1"), "new");
    ASSERT_TRUE(saver.Commit());
    EXPECT_FALSE(saver.Commit());
  }
  EXPECT_EQ(dir.Read("a.dat"), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.dat"});

  {
    // Sealing does not make a save permanent: without a Commit the destructor still removes the
    // staged file.
    FileSaver given(target, std::string(".tmp-1"));
    ASSERT_TRUE(given.Write("lost", 4));
    ASSERT_TRUE(given.Seal());
  }
  EXPECT_EQ(dir.Read("a.dat"), "new");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.dat"});

  // Neither a name already taken nor a folder as target is written.
  dir.Write("a.dat.tmp-2", "someone's");
  dir.Write("folder/x", "x");
  // The first pair has a good target but a taken temporary name, the second a free temporary name
  // but a folder as target.
  for (const auto& [path, suffix] : {std::pair{target, ".tmp-2"}, std::pair{dir.Path("folder"), ".tmp-3"}}) {
    FileSaver refused(path, std::string(suffix));
    EXPECT_FALSE(refused) << path;
    EXPECT_FALSE(refused.Seal()) << path;
    EXPECT_EQ(refused.Error(), SaveError::Failed) << path;
  }
  EXPECT_EQ(dir.Read("a.dat.tmp-2"), "someone's");
  // A refused saver's destructor must not delete a.dat.tmp-2, which it did not create, and no
  // folder.tmp-3 may appear.
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.dat", "a.dat.tmp-2", "folder"}));
}

TEST(FilesTest, FailingWritesTellAFullDiskApart) {
  TempDir dir;
  dir.Write("a.dat", "old");
  for (bool noSpace : {false, true}) {
    FileSaver saver(dir.Path("a.dat"));
    // This write comes before the round's own plan. In the second round the first round's plan is
    // still set, with its fault already spent, so the write has to pass.
    ASSERT_TRUE(saver.Write("n", 1));
    // The count starts with the plan: "e" is write 1 and passes, "w" is write 2 and fails.
    PlanFileFault({.at = 2, .fault = noSpace ? FileFault::NoSpace : FileFault::Fail, .writesOnly = true});
    EXPECT_TRUE(saver.Write("e", 1));
    EXPECT_FALSE(saver.Write("w", 1));
    EXPECT_EQ(saver.Error(), noSpace ? SaveError::NoSpace : SaveError::Failed);
    // One failed write spoils the whole save, even though "n" and "e" were accepted; committing
    // would put a shortened file in place of the old one.
    EXPECT_FALSE(saver.Commit());
    EXPECT_EQ(dir.Read("a.dat"), "old");
  }
  // The plan outlives the savers, so an empty one is set to keep faults out of the checks and
  // tests that follow.
  PlanFileFault({});
  EXPECT_EQ(Names(dir), std::vector<std::string>{"a.dat"});
#ifndef _WIN32
  FileSaver full("/dev/full");
  // The device answers each write with a real out-of-space error, and it has to show at Write
  // itself, not only at the commit.
  EXPECT_FALSE(full.Write("x", 1));
  EXPECT_EQ(full.Error(), SaveError::NoSpace);
#endif
  EXPECT_GT(FreeSpace(dir.Path()), 0);
  // -1 means the space is unknown, which 0, a full disk, could not express.
  EXPECT_EQ(FreeSpace(dir.Path("missing")), -1);
}

TEST(FilesTest, WholeFileReadsAppendWithinTheLimit) {
  TempDir dir;
  dir.Write("data", "0123456789");
  // The file holds 10 bytes and the limit is inclusive: 10 loads it, 9 is too large.
  struct Case {
    const char* name;
    size_t limit;
    LoadResult result;
  } cases[] = {
      {"data", SIZE_MAX, LoadResult::Loaded}, {"data", 10, LoadResult::Loaded},
      {"data", 9, LoadResult::TooLarge},      {"missing", SIZE_MAX, LoadResult::NotOpened},
      {"", SIZE_MAX, LoadResult::NotOpened},
  };
  for (const Case& c : cases) {
    // The vector starts with "head:" so that both rules show: a load appends behind it, and a
    // failure, an exceeded limit included, leaves it exactly as it was.
    std::vector<uint8_t> out = Bytes("head:");
    // An empty name in the table stands for an empty path and is passed on without the test folder
    // in front.
    EXPECT_EQ(ReadWholeFile(*c.name ? dir.Path(c.name) : "", out, c.limit), c.result) << c.name << c.limit;
    EXPECT_EQ(out, Bytes(c.result == LoadResult::Loaded ? "head:0123456789" : "head:")) << c.name << c.limit;
  }
  // POSIX opens a folder and then refuses to read it; Windows does not open it at all.
  std::vector<uint8_t> out;
  const LoadResult folder = ReadWholeFile(dir.Path(), out);
  EXPECT_TRUE(folder == LoadResult::NotRead || folder == LoadResult::NotOpened);
  EXPECT_TRUE(out.empty());
}

TEST(FilesTest, FailuresLeaveNothingBehind) {
  TempDir dir;
  std::vector<uint8_t> out{1};
  EXPECT_FALSE(LoadFile(dir.Path("missing"), out));
  EXPECT_TRUE(out.empty());
  // Filled again because the failed load above emptied it; LoadFile clears its output on failure
  // too.
  out = {1};
  EXPECT_FALSE(LoadFile(dir.Path(), out)) << "a folder is not a file";
  EXPECT_TRUE(out.empty());
  // A missing file gives -1, since 0 is the size of an empty one.
  EXPECT_EQ(FileSize(dir.Path("missing")), -1);
  EXPECT_EQ(FileSize(""), -1);

  dir.Write("file", "x");
  const uint8_t byte = 1;
  // "file" is a regular file, so nothing can be made below it.
  EXPECT_FALSE(SaveFile(dir.Path("file/below"), &byte, 1));
  EXPECT_FALSE(CreateFolders(dir.Path("file/below")));
  // A name that exists is fine for CreateFolder only when it is a folder; compare p/q in the next
  // test.
  EXPECT_FALSE(CreateFolder(dir.Path("file")));
  EXPECT_FALSE(DeleteFile(dir.Path("missing")));
  EXPECT_FALSE(RenameFile(dir.Path("missing"), dir.Path("other")));
  EXPECT_FALSE(CopyFile(dir.Path("missing"), dir.Path("other")));
  // The failed copy must not have created its destination before finding that there is no source.
  EXPECT_FALSE(dir.Exists("other"));
  EXPECT_EQ(OpenFile(dir.Path("missing"), "rb"), nullptr);
}

TEST(FilesTest, FoldersRenameCopyDelete) {
  TempDir dir;
  // Repeating the call succeeds, since folders that exist count as made. The folder p also serves
  // the last check, whose path p/../to needs it to resolve.
  EXPECT_TRUE(CreateFolders(dir.Path("p/q/r")));
  EXPECT_TRUE(CreateFolders(dir.Path("p/q/r")));
  EXPECT_TRUE(CreateFolder(dir.Path("p/q")));
  EXPECT_TRUE(FolderExists(dir.Path("p/q/r")));

  dir.Write("from", "new");
  dir.Write("to", "old content");
  // The target exists and is replaced. The C library's rename refuses that on Windows, so the
  // platform call may not rely on it there.
  ASSERT_TRUE(RenameFile(dir.Path("from"), dir.Path("to")));
  EXPECT_FALSE(dir.Exists("from"));
  EXPECT_EQ(dir.Read("to"), "new");

  ASSERT_TRUE(CopyFile(dir.Path("to"), dir.Path("copy")));
  EXPECT_EQ(dir.Read("copy"), "new");
  EXPECT_EQ(dir.Read("to"), "new");

  ASSERT_TRUE(DeleteFile(dir.Path("copy")));
  EXPECT_FALSE(dir.Exists("copy"));

  // A copy onto the source itself (also by another spelling) must not empty it.
  EXPECT_FALSE(CopyFile(dir.Path("to"), dir.Path("p/../to")));
  EXPECT_EQ(dir.Read("to"), "new");
}

TEST(FilesTest, CopyKeepsAProgramRunnable) {
  if (PathSeparator() != '/') GTEST_SKIP() << "permission bits are a POSIX matter";
  TempDir dir;
  dir.Write("tool", "#!/bin/sh\n");
  namespace fs = std::filesystem;
  fs::permissions(dir.Root() / "tool", fs::perms::owner_all);
  ASSERT_TRUE(CopyFile(dir.Path("tool"), dir.Path("tool2")));
  EXPECT_NE(fs::status(dir.Root() / "tool2").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(FilesTest, ListFolderNamesEntriesAndKinds) {
  TempDir dir;
  dir.Write("a.txt", "a");
  dir.Write(".hidden", "h");
  dir.Write("sub/inner.txt", "i");
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir.Path(), entries));
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  // Three entries, not more: the listing leaves out "." and ".." and does not go down to
  // sub/inner.txt.
  ASSERT_EQ(entries.size(), 3u);
  // The sort compares bytes, and '.' comes before the letters, which fixes the indexes used here.
  EXPECT_EQ(entries[0].name, ".hidden");
  // Windows goes by the hidden attribute, which a leading dot does not set.
  if (PathSeparator() == '/') {
    EXPECT_TRUE(entries[0].isHidden);
  }
  EXPECT_EQ(entries[1].name, "a.txt");
  EXPECT_FALSE(entries[1].isFolder);
  EXPECT_FALSE(entries[1].isHidden);
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].isFolder);

  EXPECT_FALSE(ListFolder(dir.Path("absent"), entries));
  // The vector still held the three entries from before; a failed listing clears them.
  EXPECT_TRUE(entries.empty());
}

// Paths are UTF-8 on every system. A Windows backend that handed them to the narrow calls
// would create mangled names (or fail); they must come back byte for byte.
TEST(FilesTest, NonAsciiNamesRoundTrip) {
  TempDir dir;
  // The literal is split because a hex escape takes in every hex digit after it: "\x9fe" would be
  // read as one escape. The same goes for the "d" in the name below.
  const std::string folder = dir.Path() + PathSeparator() +
                             "Gr\xc3\xbc\xc3\x9f"
                             "e \xce\xa9";
  const std::string name =
      "\xc5\x81\xc3\xb3"
      "d\xc5\xba \xf0\x9f\x8e\xae.txt";  // with a surrogate pair in UTF-16
  const std::string path = folder + PathSeparator() + name;
  const std::string content = "unicode";
  ASSERT_TRUE(CreateFolders(folder));
  ASSERT_TRUE(SaveFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(FolderExists(folder));
  std::vector<uint8_t> out;
  ASSERT_TRUE(LoadFile(path, out));
  EXPECT_EQ(out, Bytes(content));

  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(folder, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, name);

  std::FILE* file = OpenFile(path, "rb");
  ASSERT_NE(file, nullptr);
  char buffer[16] = {};
  // Seven bytes are read into a zeroed buffer of 16, so the rest ends the string built from it
  // below.
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), content.size());
  std::fclose(file);
  EXPECT_EQ(std::string(buffer), content);
}

// std::filesystem reads a narrow path in the ANSI code page on Windows; through the pair it names
// the files the platform's own calls name, both ways, names beyond the code page included.
TEST(FilesTest, FilesystemPathsFromAndToUtf8NameTheSameFiles) {
  TempDir dir;
  const std::string folder = dir.Path() +
                             "/donn\xc3\xa9"
                             "es";
  const std::string name =
      "stra\xc3\x9f"
      "e \xf0\x9f\x8e\xae.txt";
  const std::string content = "unicode";
  std::error_code ec;
  // The folder is made through std::filesystem and looked up by the platform call; the file below
  // goes the other way round.
  ASSERT_TRUE(std::filesystem::create_directories(PathFromUtf8(folder + "/" + name + ".d"), ec))
      << ec.message();
  EXPECT_TRUE(FolderExists(folder + "/" + name + ".d"));
  ASSERT_TRUE(
      SaveFile(folder + "/" + name, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(std::filesystem::is_regular_file(PathFromUtf8(folder + "/" + name), ec));
  EXPECT_EQ(std::filesystem::file_size(PathFromUtf8(folder + "/" + name), ec), content.size());

  std::vector<std::string> seen;
  // The error code overloads keep a failure from throwing. A failed open or step sets ec, which
  // ends the loop and is reported after it.
  for (std::filesystem::directory_iterator it(PathFromUtf8(folder), ec), end; !ec && it != end;
       it.increment(ec))
    seen.push_back(Utf8FromPath(it->path()));
  ASSERT_FALSE(ec) << ec.message();
  std::sort(seen.begin(), seen.end());
  // The base goes through the same conversion pair as the listed paths, so both sides spell the
  // folder alike.
  const std::string base = Utf8FromPath(PathFromUtf8(folder));
  // The file's name is a prefix of the folder's, so it sorts first and seen[0] is the regular
  // file.
  EXPECT_EQ(seen, (std::vector<std::string>{base + "/" + name, base + "/" + name + ".d"}));
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(folder + "/" + name).filename()), name);
  EXPECT_TRUE(FileExists(seen[0]));

  // The system would cut a name at a NUL and act on a shorter one: such a text names nothing.
  EXPECT_TRUE(PathFromUtf8(std::string("a\0b", 3)).empty());
}

TEST(FilesTest, CurrentFolderExists) {
  const std::string here = CurrentFolder();
  ASSERT_FALSE(here.empty());
  EXPECT_TRUE(FolderExists(here));
  // Compared as paths rather than strings, so a different style of separator does not count as a
  // difference.
  EXPECT_EQ(std::filesystem::path(here), std::filesystem::current_path());
}

}  // namespace
}  // namespace korvalume::platform
