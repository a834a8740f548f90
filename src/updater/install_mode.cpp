// Installation mode: one packet file from disk, descrambled with its path and unpacked here.
#include <cstdint>
#include <limits>
#include <vector>

#include "framework/ascii.h"
#include "framework/log.h"
#include "framework/system.h"
#include "framework/text.h"
#include "platform/files.h"
#include "updatedata/digest_store.h"
#include "updatedata/packet_archive.h"
#include "updater/error_texts.h"
#include "updater/updater.h"

namespace korvalume {

namespace {

// The next start takes the installed files' digests from here instead of reading them. The
// store counts starts of the update, not installs, so its count is kept as it was.
void RecordInstalledDigests(const std::vector<std::pair<std::string, Sha256Digest>>& written) {
  DigestStore store(kDigestStoreFile);
  if (store.Load() == DigestStoreLoad::Ignored)
    UpdaterLog(std::string("digest cache ignored: ") + kDigestStoreFile);
  for (const auto& [path, digest] : written) store.Wrote(path, digest);
  if (!store.Save()) UpdaterLog(std::string("digest cache not saved: ") + kDigestStoreFile);
}

}  // namespace

void InstallPacketFile(const std::string& path, std::u16string& errorText) {
  if (path.empty()) return;
  UpdaterLog("installing " + path);

  bool unpacked = false;
  std::vector<uint8_t> packet;
  // An empty file is no packet, and one of 2 GiB or more is beyond the archive's lengths: neither
  // is read. A packet too large for memory is a failed installation, not a crash.
  const int64_t size = System::FileSize(path);
  const platform::LoadResult loaded =
      size > 0 ? platform::ReadWholeFile(NormalizePath(path), packet, std::numeric_limits<int32_t>::max())
               : platform::LoadResult::NotOpened;
  if (loaded != platform::LoadResult::NotOpened) {
    UpdaterLog("reading");
    if (loaded == platform::LoadResult::Loaded) {
      // Descrambling cannot fail, so both steps are logged before the shared install runs them.
      UpdaterLog("descramble");
      UpdaterLog("unpackage");
      std::vector<std::pair<std::string, Sha256Digest>> written;
      const ArchiveError error = InstallPacket(packet, path, nullptr, {}, &written);
      if (!error.Failed()) RecordInstalledDigests(written);
      errorText += ArchiveErrorText(error);
      unpacked = !error.Failed();
    }
    UpdaterLog("installed");
  }
  if (unpacked) return;
  UpdaterLog("install error");
  // The unpacker names its own failure; one that never reached it says why here, so the
  // publisher who ran the mode learns more than the packet's name.
  switch (loaded) {
    case platform::LoadResult::Loaded:
      break;
    case platform::LoadResult::NotOpened:
      errorText += size == 0 ? u"File Error: empty packet file" : u"File Error: could not open packet file";
      break;
    case platform::LoadResult::NotRead:
      errorText += u"File Error: could not read packet file";
      break;
    case platform::LoadResult::TooLarge:
      errorText += u"File Error: packet file too large";
      break;
  }
  errorText += u"\nArchive: ";
  errorText += WidenName(path);
}

}  // namespace korvalume
