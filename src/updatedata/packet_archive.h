// Packet archives (".gar"): a table of names and offsets, then the files, bzip2-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "updatedata/hashes.h"
#include "updatedata/installed_file.h"

namespace korvalume {

struct PacketEntry;

/// The longest file name a packet table takes.
inline constexpr size_t kMaxArchiveName = 122;

/// Why an archive could not be unpacked.
enum class ArchiveFailure : uint8_t {
  None,
  BadMagic,        // too short, or no bzip2 stream after the length
  Decompression,   // the stream does not decompress; `code` is the library's
  BadHeader,       // the table does not fit the content, or names an unsafe file
  WrongHash,       // the content does not give the packet's hash
  FileNotWritten,  // `name` could not be saved
  NoSpace,         // the disk is too full for the packet (`name`: the file that found it, if any)
};

/// The outcome of UnpackArchive, with what the user is told about a failure.
struct ArchiveError {
  ArchiveError() = default;
  ArchiveError(ArchiveFailure failure, int code = 0, std::string name = {})
      : failure(failure), code(code), name(std::move(name)) {}

  ArchiveFailure failure = ArchiveFailure::None;
  int code = 0;
  std::string name;

  bool Failed() const { return failure != ArchiveFailure::None; }
  bool operator==(const ArchiveError&) const = default;
};

/// Unpacks a descrambled archive (T as 32-bit little-endian, then one bzip2 stream) into files
/// below `baseDir` (empty: the working folder), named, scrambled and put in folders as SaveFile
/// does. The stream is decoded piece by piece, each file written under a temporary name beside
/// its target, so memory stays bounded whatever T says. With a packet, the content the listed
/// files will have once installed must give the packet's hash, and only the files it lists are
/// written; without one every file is written. A name that is empty, absolute, has a drive
/// letter or a ".." component is a bad header. Only when everything passed are the files
/// renamed into place; any failure before leaves every target as it was.
ArchiveError UnpackArchive(const uint8_t* bytes, size_t length, const PacketEntry* packet,
                           const std::string& baseDir = {});

/// An archive unpacked and checked as UnpackArchive does it, with its files staged and not yet
/// in place.
struct StagedPacket {
  StagedPacket() = default;
  StagedPacket(ArchiveError error) : error(std::move(error)) {}

  ArchiveError error;
  /// The sealed files, for CommitPacket; null after a failure (which gave them up).
  std::unique_ptr<StagedFiles> files;
  /// The listed files the packet does not carry, which the check read as they lay on disk
  /// (backslashes as "/"): a set that is put in place first and writes one of them makes the
  /// check void.
  std::vector<std::string> readFromDisk;
  /// Where each file of the set will lie once put in place, with the digest of the content it
  /// gets there, so that a record of digests can take them without reading them back.
  std::vector<std::pair<std::string, Sha256Digest>> written;
};

/// The first part of UnpackArchive: everything up to the renames, safe on any thread. The set's
/// journal is the one of `journalSlot` (see StagedFiles); the log lines go to `log`. The bytes
/// are read once from start to end; `bytesDone`, when set, learns how many from the start are
/// read for good as the decoding passes them (so bytes mapped from a file can give up their
/// pages).
StagedPacket StagePacket(const uint8_t* bytes, size_t length, const PacketEntry* packet,
                         const std::string& baseDir, unsigned journalSlot, LogLines& log,
                         const std::function<void(size_t)>& bytesDone = {});

/// The second part: renames the staged files into place; a staged failure is returned as it is.
ArchiveError CommitPacket(StagedPacket& staged);

/// Installs a packet as it was downloaded or read from disk: descrambles the bytes in place
/// with `key` (the packet's file name, or the path a local packet was given by), then unpacks
/// and checks them as UnpackArchive does, with its outcome.
/// `written`, when given, receives StagedPacket::written once every file is in place.
ArchiveError InstallPacket(std::vector<uint8_t>& bytes, std::string_view key, const PacketEntry* packet,
                           const std::string& baseDir = {},
                           std::vector<std::pair<std::string, Sha256Digest>>* written = nullptr);

/// One file to pack: its name relative to the source folder and its listed size.
struct ArchiveFile {
  std::string name;
  uint64_t size = 0;
};

/// The most bytes a packet's unpacked content may take: its size is written in 32 bits.
inline constexpr uint64_t kMaxArchiveContent = UINT32_MAX;

/// The unpacked size of a packet of these files at their listed sizes: the table (5 bytes and
/// the name per file), the end mark and the files.
uint64_t ArchiveContentSize(const std::vector<ArchiveFile>& files);

/// Packs the files (read from sourceDir + name, each of its listed size) in list order,
/// compresses them, scrambles the result with `key` and saves it as `targetPath` by temporary
/// name and rename. The files are read, compressed, scrambled and written a piece at a time,
/// so memory does not grow with their sizes. Returns the bytes written, or 0 with a
/// "File Error: ..." text in `error` (naming `displayName` where the archive is meant) when a
/// file cannot be opened or read or no longer has its listed size, a name is longer than
/// kMaxArchiveName, the content would pass kMaxArchiveContent, compression fails or the file
/// cannot be written.
uint64_t WriteArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir,
                      const std::string& key, const std::string& targetPath, const std::string& displayName,
                      std::u16string& error);

/// A packet written whole under its temporary name and not yet in place.
struct BuiltArchive {
  std::unique_ptr<platform::FileSaver> file;  // sealed: it holds no descriptor
  uint64_t size = 0;                          // the packet's bytes
};

/// The first half of WriteArchive: the packet written and sealed under the temporary name of
/// `targetPath`, or false with the same texts and nothing left behind. It touches no shared
/// state, so several packets may be built at once on different threads.
bool BuildArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir, const std::string& key,
                  const std::string& targetPath, const std::string& displayName, BuiltArchive& built,
                  std::u16string& error);

/// The second half: puts the built packet in place as `targetPath`; its size, or 0 with the
/// text of a failed write in `error`. A built packet dropped without this leaves no file.
uint64_t SaveArchive(BuiltArchive& built, const std::string& targetPath, std::u16string& error);

}  // namespace korvalume
