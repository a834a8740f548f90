// Whole-file and folder operations on UTF-8 paths; the backend converts to native paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvalume::platform {

/// Size in bytes, or -1 when the path does not name an existing file or folder.
int64_t FileSize(const std::string& path);

/// Opens the file with an fopen mode ("rb", "wb" ...); null on failure.
std::FILE* OpenFile(const std::string& path, const char* mode);

/// True when the path names an existing regular file.
bool FileExists(const std::string& path);

/// True when the path names an existing folder.
bool FolderExists(const std::string& path);

/// True when the existing file could be opened for writing now. Nothing is created, truncated
/// or written, so asking about a program that must stay intact is safe; a program that is
/// running (POSIX: ETXTBSY) or a file another process holds without sharing answers false.
bool CanOpenForWriting(const std::string& path);

/// What an opening for writing (as CanOpenForWriting, nothing changed) says of a file.
enum class WriteProbe {
  Writable,
  InUse,    // a running program's file, or one another process holds (POSIX: ETXTBSY, EBUSY;
            // Windows: a sharing or lock violation): waiting may free it
  Refused,  // any other error (missing, immutable, read-only, no right, ...): waiting will not help
};

/// CanOpenForWriting, telling a file that is only in use from one that refuses the opening.
WriteProbe ProbeForWriting(const std::string& path);

/// Lets everyone who may read the regular file also execute it, so a program saved like any
/// other file can be started; true when it can be afterwards. Windows has no such bit: true
/// for any existing file.
bool MakeExecutable(const std::string& path);

/// How a whole-file read ended.
enum class LoadResult {
  Loaded,
  NotOpened,  // missing, or the system refused to open it
  NotRead,    // opened, but no regular file or a read failed
  TooLarge,   // beyond the caller's limit, or more than memory holds
};

/// Appends the whole regular file to `out`, read to its end rather than to the size it had when
/// opened, so a file another process is still writing comes back whole or not at all. Anything
/// but Loaded leaves `out` as it was. `limit` bounds the bytes taken from this file.
LoadResult ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);

/// The whole file in `out`; false (and `out` empty) when it cannot be read completely.
inline bool LoadFile(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  return ReadWholeFile(path, out) == LoadResult::Loaded;
}

/// How a save treats the name it writes to.
enum class SaveMode {
  /// The file is replaced as a whole: the bytes go to a new file beside it, which reaches the
  /// disk before it is renamed over the old one, so a kill or a full disk leaves the old file or
  /// the new one, never a cut one. On POSIX the old file's permission bits carry over, a new
  /// file gets 0644 less the umask, a device or pipe is written in place and a symbolic link
  /// keeps pointing at the replaced file; a link owned by neither the running user nor root
  /// fails the save.
  Replace,
  /// A new file only its owner may read and write; fails when the name exists already. A file
  /// the save could not complete is removed again.
  CreatePrivate,
};

/// Why a save failed, where the user is told something else for each.
enum class SaveError {
  None,
  NoSpace,  // the disk (or the user's quota) is full
  Failed,   // any other refusal of the system
};

/// One whole-file save written in pieces: the bytes become the file's content at Commit, and a
/// save given up (destroyed uncommitted, or failed) leaves the name as it was. No folder is
/// created.
class FileSaver {
 public:
  explicit FileSaver(const std::string& path, SaveMode mode = SaveMode::Replace);

  /// A replacing save whose temporary name is StagingPath(path, tempSuffix), so that whoever
  /// knows the suffix can find the file again after a kill. Fails when that name exists or the
  /// target is no regular file (a folder, device or pipe is never written in place here).
  FileSaver(const std::string& path, const std::string& tempSuffix);
  ~FileSaver();
  FileSaver(const FileSaver&) = delete;
  FileSaver& operator=(const FileSaver&) = delete;

  /// False when the file could not be created; Write and Commit then fail.
  explicit operator bool() const;

  /// Appends the bytes; false once any write has failed.
  bool Write(const void* data, size_t size);

  /// Lets everyone who may read the new file also execute it, as MakeExecutable does, so that it
  /// is runnable from the moment it takes its name. Before Seal; false when the file is not one
  /// of this save's own (no file, or a device written in place) or the system refuses. Windows
  /// has no such bit: true while the file is open.
  bool MakeExecutable();

  /// Brings the written bytes to the disk and closes the file under its temporary name, so that
  /// many finished saves can wait for their Commit without holding a descriptor each. Write
  /// fails afterwards; false (and the temporary file removed) when any step failed.
  bool Seal();

  /// Puts the written bytes in place (sealing first, unless done); false, with the name as it
  /// was, when any step failed.
  bool Commit();

  /// Why the save failed so far; None while it has not.
  SaveError Error() const;

  /// The backend's open file and what it needs to put it in place.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// Saves the bytes as the file's whole content with one FileSaver; false on any failure, and
/// then the name is as it was. Missing folders are not created.
bool SaveFile(const std::string& path, const uint8_t* data, size_t size, SaveMode mode = SaveMode::Replace);

/// True for the name a plain save (SaveMode::Replace) writes until its rename,
/// "<name>.tmp-<process id>-<number>": a kill in between leaves it, and no later save of the
/// target reuses it, so whoever owns the folder may remove it.
bool IsInterruptedSaveName(std::string_view name);

/// The temporary name a save with `tempSuffix` writes for `path`: beside the file a symbolic
/// link points to, since the save replaces that file and keeps the link.
std::string StagingPath(const std::string& path, const std::string& tempSuffix);

/// Bytes an unprivileged user may still write on the file system holding the folder (empty:
/// the working folder); -1 when the system does not tell.
int64_t FreeSpace(const std::string& folder);

/// Removes an empty folder; false when it is not there, not empty or cannot be removed.
bool DeleteFolder(const std::string& path);

/// Creates one folder; true when it exists afterwards.
bool CreateFolder(const std::string& path);

/// Creates the folder and every missing parent; true when it exists afterwards.
bool CreateFolders(const std::string& path);

/// Deletes a file; false when it did not exist or could not be deleted.
bool DeleteFile(const std::string& path);

/// Renames (moves) a file, replacing the target; false on failure.
bool RenameFile(const std::string& from, const std::string& to);

/// Copies a file's content, replacing the target; false on failure.
bool CopyFile(const std::string& from, const std::string& to);

/// One entry of a folder listing.
struct FolderEntry {
  std::string name;  // the entry's own name, no path
  bool isFolder = false;
  bool isHidden = false;  // POSIX: name begins with "."; Windows: hidden attribute
  bool isSystem = false;  // POSIX: a pipe, socket or device; Windows: system attribute
  // POSIX: a pipe, socket or device, what no reader may open as a file (isSystem as well);
  // Windows: never, a system mark is no such thing.
  bool isSpecial = false;
  // A symbolic link (Windows: any reparse point, junctions too); isFolder then tells whether
  // it stands for a folder.
  bool isLink = false;
};

/// Lists the entries of a folder ("." and ".." left out) in the order the system gives;
/// false when the folder cannot be read.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& out);

/// The absolute path the existing file or folder has with every link on the way resolved;
/// empty when it does not exist, a link leads nowhere or links form a loop.
std::string ResolvedPath(const std::string& path);

/// The current working folder, empty on failure.
std::string CurrentFolder();

/// The native separator between folders: '/' on POSIX, '\\' on Windows.
char PathSeparator();

}  // namespace korvalume::platform
