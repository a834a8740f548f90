// Error values into the texts the user reads: the one place that knows their wording.
#include "updater/error_texts.h"

#include "framework/ascii.h"
#include "ui/text_tables.h"
#include "updatedata/version_file.h"

namespace korvalume {

std::u16string ArchiveErrorText(const ArchiveError& error) {
  switch (error.failure) {
    case ArchiveFailure::None:
      break;
    case ArchiveFailure::BadMagic:
      return u"Bad Magic Bytes";
    case ArchiveFailure::Decompression:
      return u"Decompression Error " + WidenName(std::to_string(error.code));
    case ArchiveFailure::BadHeader:
      return u"Bad Archive Header";
    case ArchiveFailure::WrongHash:
      return LocalizedText("wrong paket hash");
    case ArchiveFailure::FileNotWritten:
      return LocalizedText("fail file update") + u"\n" + WidenName(error.name);
    case ArchiveFailure::NoSpace:
      return error.name.empty() ? LocalizedText("no disk space")
                                : LocalizedText("no disk space") + u"\n" + WidenName(error.name);
  }
  return {};
}

namespace {

std::u16string FailureText(const JobError& error) {
  switch (error.failure) {
    case JobFailure::None:
      break;
    case JobFailure::NoUrl:
      return u"Couldn't download URL: no url.\n";
    case JobFailure::BadUrl:
      return u"Couldn't download URL: bad format.\n" + WidenName(error.detail);
    case JobFailure::NoData:
      return LocalizedText("no data");
    case JobFailure::NoConnection:
      return LocalizedText("no connection");
    case JobFailure::LocalFileMissing:
      return u"local file not found: " + WidenName(error.detail);
    case JobFailure::LocalFileUnreadable:
      return u"read error from local file: " + WidenName(error.detail);
    case JobFailure::NotDecrypted:
      return u"no data decrypted";
    case JobFailure::NotUnzipped:
      return u"unzip error";
    case JobFailure::VersionCheck:
      return u"version check error";
    case JobFailure::BadVersionFile:
      return WidenName(Describe(error.versionFile));
    case JobFailure::UnsafeUpdaterName:
      return LocalizedText("fail down updater") + u"\n" + WidenName(error.detail);
    case JobFailure::UpdaterDownload:
      return LocalizedText("fail down updater");
    case JobFailure::NothingToSave:
      return u"Nothing to save.\n";
    case JobFailure::EmptyPacket:
      return u"no data to save.\n" + WidenName(error.detail);
    case JobFailure::PacketNotInstalled:
      return ArchiveErrorText(error.archive) + u"\nArchive: " + WidenName(error.detail);
    case JobFailure::OlderVersion:
      return u"Older version refused: " + WidenName(error.detail);
    case JobFailure::ManifestRefused:
      return u"Manifest refused: " + WidenName(error.detail);
    case JobFailure::UpdaterNotSaved:
      return LocalizedText("fail file update") + WidenName(error.detail);
  }
  return {};
}

}  // namespace

std::u16string JobErrorText(const JobError& error) {
  std::u16string text = FailureText(error);
  // The prefix is added even when there is no failure, so such a job still yields the "no data"
  // text alone. No separator is put between the two parts.
  if (error.afterNoData) text = LocalizedText("no data") + text;
  return text;
}

}  // namespace korvalume
