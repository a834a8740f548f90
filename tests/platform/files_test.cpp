// File and folder operations of the platform layer.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvalume::platform {
namespace {

using korvalume::testing::TempDir;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(FilesTest, SaveCreatesParentsAndLoadReadsBack) {
  TempDir dir;
  const std::string path = dir.Path("one/two/three.bin");
  const std::string content(200000, 'z');
  ASSERT_TRUE(SaveFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(FolderExists(dir.Path("one/two")));
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(dir.Path("one")));
  EXPECT_FALSE(FolderExists(path));
  EXPECT_EQ(FileSize(path), 200000);

  std::vector<uint8_t> out{9};
  ASSERT_TRUE(LoadFile(path, out));
  EXPECT_EQ(out, Bytes(content));

  // Replacing truncates; an empty save gives an empty file.
  ASSERT_TRUE(SaveFile(path, nullptr, 0));
  EXPECT_EQ(FileSize(path), 0);
  ASSERT_TRUE(LoadFile(path, out));
  EXPECT_TRUE(out.empty());
}

TEST(FilesTest, FailuresLeaveNothingBehind) {
  TempDir dir;
  std::vector<uint8_t> out{1};
  EXPECT_FALSE(LoadFile(dir.Path("missing"), out));
  EXPECT_TRUE(out.empty());
  out = {1};
  EXPECT_FALSE(LoadFile(dir.Path(), out)) << "a folder is not a file";
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(FileSize(dir.Path("missing")), -1);
  EXPECT_EQ(FileSize(""), -1);

  dir.Write("file", "x");
  const uint8_t byte = 1;
  EXPECT_FALSE(SaveFile(dir.Path("file/below"), &byte, 1));
  EXPECT_FALSE(CreateFolders(dir.Path("file/below")));
  EXPECT_FALSE(CreateFolder(dir.Path("file")));
  EXPECT_FALSE(DeleteFile(dir.Path("missing")));
  EXPECT_FALSE(RenameFile(dir.Path("missing"), dir.Path("other")));
  EXPECT_FALSE(CopyFile(dir.Path("missing"), dir.Path("other")));
  EXPECT_FALSE(dir.Exists("other"));
  EXPECT_EQ(OpenFile(dir.Path("missing"), "rb"), nullptr);
}

TEST(FilesTest, FoldersRenameCopyDelete) {
  TempDir dir;
  EXPECT_TRUE(CreateFolders(dir.Path("p/q/r")));
  EXPECT_TRUE(CreateFolders(dir.Path("p/q/r")));
  EXPECT_TRUE(CreateFolder(dir.Path("p/q")));
  EXPECT_TRUE(FolderExists(dir.Path("p/q/r")));

  dir.Write("from", "new");
  dir.Write("to", "old content");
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
  fs::permissions(dir.path() / "tool", fs::perms::owner_all);
  ASSERT_TRUE(CopyFile(dir.Path("tool"), dir.Path("tool2")));
  EXPECT_NE(fs::status(dir.path() / "tool2").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(FilesTest, ListFolderNamesEntriesAndKinds) {
  TempDir dir;
  dir.Write("a.txt", "a");
  dir.Write(".hidden", "h");
  dir.Write("sub/inner.txt", "i");
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir.Path(), entries));
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 3u);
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
  EXPECT_TRUE(entries.empty());
}

// Paths are UTF-8 on every system. A Windows backend that handed them to the narrow calls
// would create mangled names (or fail); they must come back byte for byte.
TEST(FilesTest, NonAsciiNamesRoundTrip) {
  TempDir dir;
  const std::string folder = dir.Path() + PathSeparator() +
                             "Gr\xc3\xbc\xc3\x9f"
                             "e \xce\xa9";
  const std::string name =
      "\xc5\x81\xc3\xb3"
      "d\xc5\xba \xf0\x9f\x8e\xae.txt";  // with a surrogate pair in UTF-16
  const std::string path = folder + PathSeparator() + name;
  const std::string content = "unicode";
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
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), content.size());
  std::fclose(file);
  EXPECT_EQ(std::string(buffer), content);
}

TEST(FilesTest, CurrentFolderExists) {
  const std::string here = CurrentFolder();
  ASSERT_FALSE(here.empty());
  EXPECT_TRUE(FolderExists(here));
  EXPECT_EQ(std::filesystem::path(here), std::filesystem::current_path());
}

}  // namespace
}  // namespace korvalume::platform
