// Packet archives (".gar"): a table of names and offsets, then the files, bzip2-compressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalume {

struct PacketEntry;

/// The longest file name a packet table takes.
inline constexpr size_t kMaxArchiveName = 122;

/// Unpacks a descrambled archive (T as 32-bit little-endian, then one bzip2 stream) and
/// writes its files through SaveFile, each below `baseDir` (empty: the working folder).
/// With a packet, the content the listed files will have once installed must first give the
/// packet's hash, and only the files it lists are written; without one every file is written.
/// On failure appends "Bad Magic Bytes", "Decompression Error <code>", "Bad Archive Header"
/// (also for a name that is empty, absolute, has a drive letter or a ".." component), the
/// "wrong paket hash" text, or the "fail file update" text, a line end and the name, and
/// returns false. Nothing is written unless the table and the hash check pass; files written
/// before a failing write stay.
bool UnpackArchive(const uint8_t* bytes, size_t length, std::u16string& error, const PacketEntry* packet,
                   const std::string& baseDir = {});

/// Installs a packet as it was downloaded or read from disk: descrambles the bytes in place
/// with `key` (the packet's file name, or the path a local packet was given by), then unpacks
/// and checks them as UnpackArchive does, with its results and error texts.
bool InstallPacket(std::vector<uint8_t>& bytes, std::string_view key, std::u16string& error,
                   const PacketEntry* packet, const std::string& baseDir = {});

/// One file to pack: its name relative to the source folder and its listed size.
struct ArchiveFile {
  std::string name;
  uint64_t size = 0;
};

/// Packs the files (read from sourceDir + name) in list order, compresses them, scrambles
/// the result with `key` and saves it as `targetPath`. Returns the bytes written, or 0 with
/// a "File Error: ..." text in `error` (naming `displayName` where the archive is meant) when
/// a file cannot be opened, read or copied, a name is longer than kMaxArchiveName, the content
/// would not fit the 32-bit length, compression fails or the file cannot be written.
uint64_t WriteArchive(const std::vector<ArchiveFile>& files, const std::string& sourceDir,
                      const std::string& key, const std::string& targetPath, const std::string& displayName,
                      std::u16string& error);

}  // namespace korvalume
