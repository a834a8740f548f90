// Installation mode: one packet file from disk, descrambled with its path and unpacked here.
#include <cstdio>
#include <memory>
#include <new>

#include "framework/log.h"
#include "framework/system.h"
#include "updatedata/packet_archive.h"
#include "updatedata/scramble.h"
#include "updater/error_texts.h"
#include "updater/updater.h"

namespace korvalume {

void InstallPacketFile(const std::string& path, std::u16string& errorText) {
  if (path.empty()) return;
  UpdaterLog("installing " + path);

  bool unpacked = false;
  const int32_t size = System::FileSize(path);
  FilePointer file = size > 0 ? System::OpenFile(path, "rb") : FilePointer();
  if (file) {
    // A packet too large for memory is a failed installation, not a crash.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    UpdaterLog("reading");
    if (buffer &&
        std::fread(buffer.get(), 1, static_cast<size_t>(size), file.get()) == static_cast<size_t>(size)) {
      UpdaterLog("descramble");
      Scramble(path, buffer.get(), static_cast<size_t>(size));
      UpdaterLog("unpackage");
      const ArchiveError error = UnpackArchive(buffer.get(), static_cast<size_t>(size), nullptr);
      errorText += ArchiveErrorText(error);
      unpacked = !error.Failed();
    }
    UpdaterLog("installed");
  }
  if (unpacked) return;
  UpdaterLog("install error");
  errorText += u"\nArchive: ";
  errorText += WidenName(path);
}

}  // namespace korvalume
