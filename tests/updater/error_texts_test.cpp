// The user's texts of archive and job errors: the exact wording, and the language it follows.
#include "updater/error_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/text_tables.h"

namespace korvalume {
namespace {

std::string Narrow(const std::u16string& wide) { return std::string(wide.begin(), wide.end()); }

JobError Packet(ArchiveError archive, std::string name, bool afterNoData = false) {
  JobError error{JobFailure::PacketNotInstalled, std::move(name)};
  error.archive = std::move(archive);
  error.afterNoData = afterNoData;
  return error;
}

class ErrorTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { TextTables::Instance().SetLanguage("en"); }
  void TearDown() override { TextTables::Release(); }
};

// Every text a user can be shown for a failed job, word for word; a wrong word, a lost line
// end or a missing name shows here.
TEST_F(ErrorTextsTest, JobErrorsReadAsTheyAlwaysHave) {
  JobError badVersionFile{JobFailure::BadVersionFile};
  badVersionFile.versionFile = {VersionFileFault::NoMagic, 0};
  JobError afterRetry{JobFailure::UpdaterNotSaved, "1f_updater"};
  afterRetry.afterNoData = true;
  const struct {
    JobError error;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{JobFailure::NoUrl}, u"Couldn't download URL: no url.\n"},
      {{JobFailure::BadUrl, "10.0.0.7"}, u"Couldn't download URL: bad format.\n10.0.0.7"},
      {{JobFailure::NoData}, u"No data received."},
      {{JobFailure::NoConnection}, u"No Connection"},
      {{JobFailure::LocalFileMissing, "missing.txt"}, u"local file not found: missing.txt"},
      {{JobFailure::LocalFileUnreadable, "v.txt"}, u"read error from local file: v.txt"},
      {{JobFailure::NotDecrypted}, u"no data decrypted"},
      {{JobFailure::NotUnzipped}, u"unzip error"},
      {{JobFailure::VersionCheck}, u"version check error"},
      {badVersionFile, u"Bad VersionFile! (no magic) line 0"},
      {{JobFailure::UnsafeUpdaterName, "a\\b.exe"}, u"Could not download the new Updater.\na\\b.exe"},
      {{JobFailure::UpdaterDownload}, u"Could not download the new Updater."},
      {{JobFailure::NothingToSave}, u"Nothing to save.\n"},
      {{JobFailure::EmptyPacket, "v2.gar"}, u"no data to save.\nv2.gar"},
      {Packet({ArchiveFailure::WrongHash}, "v2_patch.gar"), u"Wrong paket hash.\nArchive: v2_patch.gar"},
      {Packet({ArchiveFailure::Decompression, -4}, "p.gar"), u"Decompression Error -4\nArchive: p.gar"},
      {Packet({ArchiveFailure::FileNotWritten, 0, "data/a.txt"}, "p.gar"),
       u"The file could not be updated.\ndata/a.txt\nArchive: p.gar"},
      {{JobFailure::UpdaterNotSaved, "1f_updater"}, u"The file could not be updated.1f_updater"},
      // What a retried answer without data left stays in front of the failure added to it.
      {afterRetry, u"No data received.The file could not be updated.1f_updater"},
      {Packet({ArchiveFailure::WrongHash}, "v2.gar", true),
       u"No data received.Wrong paket hash.\nArchive: v2.gar"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, JobErrorText(c.error)) << Narrow(c.text);
}

TEST_F(ErrorTextsTest, ArchiveErrorsAndTheirLanguage) {
  const struct {
    ArchiveError error;
    std::u16string text;
  } cases[] = {
      {{}, u""},
      {{ArchiveFailure::BadMagic}, u"Bad Magic Bytes"},
      {{ArchiveFailure::Decompression, -8}, u"Decompression Error -8"},
      {{ArchiveFailure::BadHeader}, u"Bad Archive Header"},
      {{ArchiveFailure::WrongHash}, u"Wrong paket hash."},
      {{ArchiveFailure::FileNotWritten, 0, "blocker/two.exe"},
       u"The file could not be updated.\nblocker/two.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, ArchiveErrorText(c.error)) << Narrow(c.text);

  // The localized parts follow the language chosen when the text is made.
  TextTables::Instance().SetLanguage("de");
  EXPECT_EQ(u"Falscher Paket Hash.", ArchiveErrorText({ArchiveFailure::WrongHash}));
  EXPECT_EQ(u"Keine Verbindung", JobErrorText({JobFailure::NoConnection}));
}

}  // namespace
}  // namespace korvalume
