// Whole-file and folder operations on UTF-8 paths; the backend converts to native paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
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

/// Reads the whole file into `out`; false (and `out` empty) when it cannot be read completely.
bool LoadFile(const std::string& path, std::vector<uint8_t>& out);

/// Writes the bytes, replacing the file; creates missing parent folders. False on any
/// failure to create, write or close.
bool SaveFile(const std::string& path, const uint8_t* data, size_t size);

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
};

/// Lists the entries of a folder ("." and ".." left out) in the order the system gives;
/// false when the folder cannot be read.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& out);

/// The current working folder, empty on failure.
std::string CurrentFolder();

/// The native separator between folders: '/' on POSIX, '\\' on Windows.
char PathSeparator();

}  // namespace korvalume::platform
