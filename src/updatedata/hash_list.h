// Lists of installed-form file hashes kept between releases, and "updater.hash".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalume {

/// One file of a hash list.
struct FileHashEntry {
  std::string hash;  // SHA-256 text of the installed form
  std::string name;  // relative to the tree's root, "/" between folders
  uint64_t size = 0;
  bool changed = false;  // new or different from the previous release
};

/// Files in the order they were added; a name occurs at most once.
class FileHashList {
 public:
  /// Adds the entry unless its name is already listed; true when it was added.
  bool Add(FileHashEntry entry);
  bool Contains(std::string_view name) const;
  const std::vector<FileHashEntry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<FileHashEntry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

/// Why a tree cannot be released as it lies.
enum class TreeFault {
  None,
  NotListed,         // a folder, the root too, that could not be listed
  ControlCharacter,  // a name with a byte below 0x20 or 0x7F: the lists are split into lines
  FolderLink,        // a link to a folder: never followed, so no loop can hold the walk
  OutsideTree,       // a link that leads nowhere, or to something that is no file inside the tree
  SpecialFile,       // a pipe, socket or device: no release can carry it, and a pipe blocks its reader
};

/// How a tree walk ended: the first fault met and the name it was met at, relative to the root
/// ("/" between folders; empty for the root itself).
struct TreeWalk {
  TreeFault fault = TreeFault::None;
  std::string name;
};

/// Adds every file below `root` (which ends with a separator) as a changed entry with its
/// installed-form hash and size, each folder's entries in byte-wise order of their names and a
/// folder's files where the folder stands in that order. Skipped on every system alike:
/// entries whose name begins with ".", hidden and Windows system entries. A pipe, socket or
/// device (or a link to one) not so skipped is a fault, never opened. A link to a file inside
/// the tree is taken as that file under the link's name. Stops at the first fault; the entries met before it
/// stay in the list. The files are hashed on `threads` threads (0: every core); the list is the same for any
/// count.
TreeWalk HashTree(const std::string& root, FileHashList& list, unsigned threads = 0);

/// True when the name holds a byte below 0x20 or 0x7F.
bool HasControlCharacter(std::string_view name);

/// True when `path` leads, through any links, to a regular file below the folder whose
/// resolved path is `resolvedRoot` (platform::ResolvedPath of the root).
bool IsFileInsideTree(const std::string& resolvedRoot, const std::string& path);

/// One line of a hash list as read.
struct HashListLine {
  std::string hash;
  std::string name;
};

enum class HashListRead { Ok, Missing, SyntaxError };

/// Reads a hash list (lines of up to 2,047 bytes, tokens split at spaces, CR and LF).
/// Missing when the file cannot be opened; SyntaxError, with "Syntax Error: no hash found in
/// old_hashes '<path>' at line <n>" or "... no filename found ..." in `error`, at the first
/// line lacking a hash or a name (lines before it are in `out`).
HashListRead ReadHashList(const std::string& path, std::vector<HashListLine>& out, std::u16string& error);

/// Writes "hash name\r\n" for each entry in list order, replacing the file; false when it
/// cannot be created or written.
bool WriteHashList(const std::string& path, const FileHashList& list);

/// Prints the SHA-256 text of `executable` with a line end on standard output and writes it
/// without one to `hashFile`; false with "File Error: could not write hash file\n" in `error`
/// when that file cannot be created or written. An executable that cannot be read (missing, no
/// regular file) is false with "File Error: could not read '<path>' to hash it", and nothing
/// is printed or written.
bool WriteUpdaterHash(const std::string& executable, const std::string& hashFile, std::u16string& error);

}  // namespace korvalume
