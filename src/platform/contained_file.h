// A file below a folder reached without following any link: for removals that must stay inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalume::platform {

/// Walks `relative` ("/"-separated; empty and "." parts are passed over) below `root` (empty:
/// the working folder; the root itself is taken as given), part by part from the root's own
/// descriptor, and answers false with the link's path (root joined with the parts up to it) in
/// `strangerLink` when a part is a symbolic link owned by neither the running user nor root: a
/// write, rename or removal through it could land wherever another user of the machine chose.
/// Links of the user or of root are followed, as the write would follow them. A part that does
/// not exist yet, or a ".." part, ends the walk with true: creating the rest, or refusing the
/// name, is the caller's. Windows: always true, reparse points are left to the system.
bool CheckPathOwnership(const std::string& root, std::string_view relative, std::string& strangerLink);

/// What opening a contained file came to.
enum class ContainedState {
  Opened,
  Missing,  // the file or a folder on the way is not there
  Link,     // the file or a folder on the way is a symbolic link (Windows: any reparse point)
  Refused,  // a bad name, no regular file, or the system refused
};

/// One regular file below `root`, every folder on the way and the file itself opened without
/// following links, so that nothing it reads or removes lies outside the root, whatever links
/// stand in the folder. The root itself is taken as given.
class ContainedFile {
 public:
  /// `relative` is "/"-separated; an empty, "." or ".." component is Refused.
  ContainedFile(const std::string& root, std::string_view relative);
  ~ContainedFile();
  ContainedFile(const ContainedFile&) = delete;
  ContainedFile& operator=(const ContainedFile&) = delete;

  ContainedState State() const;

  /// Hands the content to `sink` piece by piece; false when a read fails or nothing is open.
  bool Read(const std::function<void(const uint8_t* data, size_t size)>& sink);

  /// Removes the file from the folder it was opened in; false when it has been replaced there
  /// since (POSIX) or cannot be removed.
  bool Remove();

  /// After Remove: removes the folders on the way, deepest first, as long as each is empty,
  /// never the root. Returns the relative names of the folders removed.
  std::vector<std::string> RemoveEmptyFolders();

  /// The backend's handles.
  struct Handles;

 private:
  std::unique_ptr<Handles> handles_;
};

}  // namespace korvalume::platform
