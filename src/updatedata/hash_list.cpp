// Hash lists between releases: walking a tree, reading and writing the list, "updater.hash".
#include "updatedata/hash_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/ascii.h"
#include "framework/system.h"
#include "platform/file_stream.h"
#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/scramble.h"

namespace korvalume {

namespace {

// Whether the walk leaves an entry out. A leading "." hides a name on POSIX and the hidden and
// system marks do so on Windows; taking both everywhere makes one tree one release on any
// system. A pipe, socket or device is not left out: a release without it would not be the
// tree the publisher meant, so the walk stops there.
bool Skipped(const platform::FolderEntry& entry) {
  return entry.isHidden || (entry.isSystem && !entry.isSpecial) || entry.name.empty() || entry.name[0] == '.';
}

// Collects the files below root + prefix, each folder's entries in byte-wise order of their
// names, so the order never depends on what the file system lists first.
TreeWalk WalkFolder(const std::string& root, const std::string& resolvedRoot, const std::string& prefix,
                    const FileHashList& list, std::vector<InstalledFormFile>& files) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(root + prefix, entries)) return {TreeFault::NotListed, prefix};
  std::sort(entries.begin(), entries.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
  for (const platform::FolderEntry& entry : entries) {
    if (Skipped(entry)) continue;
    const std::string name = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (HasControlCharacter(entry.name)) return {TreeFault::ControlCharacter, name};
    if (entry.isSpecial) return {TreeFault::SpecialFile, name};
    const std::string path = root + name;
    if (entry.isFolder) {
      if (entry.isLink) return {TreeFault::FolderLink, name};
      TreeWalk below = WalkFolder(root, resolvedRoot, name, list, files);
      if (below.fault != TreeFault::None) return below;
      continue;
    }
    if (entry.isLink && !IsFileInsideTree(resolvedRoot, path)) return {TreeFault::OutsideTree, name};
    if (list.Contains(name)) continue;
    files.push_back({path, name});
  }
  return {};
}

// The tokens of one line, split at spaces, CR and LF.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\r' || line[i] == '\n')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\r' && line[i] != '\n') ++i;
    // Separators at the end of the line leave an empty run here, which must not count as a token.
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

bool FileHashList::Add(FileHashEntry entry) {
  if (index_.contains(entry.name)) return false;
  // Index first: size() is still the position the entry is about to take, and the name has to be
  // copied before the move below takes it away.
  index_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
  return true;
}

bool FileHashList::Contains(std::string_view name) const { return index_.contains(std::string(name)); }

TreeWalk HashTree(const std::string& root, FileHashList& list, unsigned threads) {
  const std::string resolvedRoot = platform::ResolvedPath(root);
  if (resolvedRoot.empty()) return {TreeFault::NotListed, ""};
  // The walk first, the hashing after it: the files it met before a fault are listed all the same.
  std::vector<InstalledFormFile> files;
  const TreeWalk walk = WalkFolder(root, resolvedRoot, "", list, files);
  const std::vector<InstalledFormDigest> digests = InstalledFormSha256s(files, threads);
  for (size_t i = 0; i < files.size(); ++i) {
    LogInstalledFormHashing(digests[i], files[i].path);
    FileHashEntry file;
    file.hash = Sha256Text(digests[i].digest);
    file.name = std::move(files[i].name);
    const int64_t size = platform::FileSize(files[i].path);
    file.size = size < 0 ? 0 : static_cast<uint64_t>(size);
    file.changed = true;
    list.Add(std::move(file));
  }
  return walk;
}

bool HasControlCharacter(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool IsFileInsideTree(const std::string& resolvedRoot, const std::string& path) {
  if (resolvedRoot.empty() || !platform::FileExists(path)) return false;
  std::string inside = resolvedRoot;
  if (inside.back() != platform::PathSeparator()) inside += platform::PathSeparator();
  return platform::ResolvedPath(path).starts_with(inside);
}

HashListRead ReadHashList(const std::string& path, std::vector<HashListLine>& out, std::u16string& error) {
  FilePointer file(platform::OpenReadStream(path));
  if (!file) return HashListRead::Missing;
  // A line longer than the buffer goes on as the next line, as the lists have always been read.
  char buffer[2048];
  for (int lineNumber = 1; std::fgets(buffer, sizeof buffer, file.get()) != nullptr; ++lineNumber) {
    // The tokens are views into `buffer`, which the next fgets overwrites, so the strings added to
    // `out` must be copies.
    const std::vector<std::string_view> tokens = Tokens(std::string_view(buffer, std::strlen(buffer)));
    // A blank line counts as one without a hash and ends the reading; tokens after the second are
    // ignored.
    if (tokens.size() < 2) {
      error = tokens.empty() ? u"Syntax Error: no hash found in old_hashes '"
                             : u"Syntax Error: no filename found in old_hashes '";
      error += WidenName(path);
      error += u"' at line ";
      error += WidenBytes(std::to_string(lineNumber));
      return HashListRead::SyntaxError;
    }
    out.push_back({std::string(tokens[0]), std::string(tokens[1])});
  }
  return HashListRead::Ok;
}

bool WriteHashList(const std::string& path, const FileHashList& list) {
  std::string text;
  for (const FileHashEntry& entry : list.Entries()) text += entry.hash + " " + entry.name + "\r\n";
  return platform::SaveFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool WriteUpdaterHash(const std::string& executable, const std::string& hashFile, std::u16string& error) {
  // The text of a file that cannot be read would be "0", and a version file carrying it would
  // make every updater renew itself in vain.
  const std::optional<Sha256Digest> digest = FileSha256(executable);
  if (!digest) {
    error = u"File Error: could not read '" + WidenName(executable) + u"' to hash it";
    return false;
  }
  const std::string text = Sha256Text(digest);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  // A hash file that cannot be saved whole (a full disk) is a failure like one never created.
  if (!platform::SaveFile(hashFile, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    error = u"File Error: could not write hash file\n";
    return false;
  }
  return true;
}

}  // namespace korvalume
