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

TreeWalk HashFolder(const std::string& root, const std::string& resolvedRoot, const std::string& prefix,
                    FileHashList& list) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(root + prefix, entries)) return {TreeFault::NotListed, prefix};
  for (const platform::FolderEntry& entry : entries) {
    if (entry.isHidden || entry.isSystem) continue;
    const std::string name = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (entry.isFolder && (entry.name.empty() || entry.name[0] == '.')) continue;
    if (HasControlCharacter(entry.name)) return {TreeFault::ControlCharacter, name};
    const std::string path = root + name;
    if (entry.isFolder) {
      if (entry.isLink) return {TreeFault::FolderLink, name};
      TreeWalk below = HashFolder(root, resolvedRoot, name, list);
      if (below.fault != TreeFault::None) return below;
      continue;
    }
    if (entry.isLink && !IsFileInsideTree(resolvedRoot, path)) return {TreeFault::OutsideTree, name};
    if (list.Contains(name)) continue;
    FileHashEntry file;
    file.hash = Sha256Text(InstalledFormSha256(path, name));
    file.name = name;
    const int64_t size = platform::FileSize(path);
    file.size = size < 0 ? 0 : static_cast<uint64_t>(size);
    file.changed = true;
    list.Add(std::move(file));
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
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

bool FileHashList::Add(FileHashEntry entry) {
  if (index_.contains(entry.name)) return false;
  index_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
  return true;
}

bool FileHashList::Contains(std::string_view name) const { return index_.contains(std::string(name)); }

TreeWalk HashTree(const std::string& root, FileHashList& list) {
  const std::string resolvedRoot = platform::ResolvedPath(root);
  if (resolvedRoot.empty()) return {TreeFault::NotListed, ""};
  return HashFolder(root, resolvedRoot, "", list);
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
    const std::vector<std::string_view> tokens = Tokens(std::string_view(buffer, std::strlen(buffer)));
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
  const std::string text = Sha256Text(FileSha256(executable));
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
