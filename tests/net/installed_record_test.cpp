// The installed record's renewal lines: kept apart from the installed numbers, skipped where not
// understood, and every line the writer does not know survives its saves.
#include "net/installed_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/current_folder.h"
#include "support/temp_dir.h"

namespace korvalume {
namespace {

const std::string kPath = "/g/pc/live/e/_main.txt.bin";

TEST(InstalledRecord, RenewalLinesStandApartAndUnknownLinesSurviveEverySave) {
  testing::TempDir dir;
  testing::CurrentFolder current{dir.Root()};
  // A later build's line, a line of another product, a line without a path.
  const std::string foreign = "checkpoint 9 " + kPath + " extra\nrenewal x " + kPath + "\nstray\n";
  dir.Write(kInstalledRecordFile, "3 " + kPath + "\n" + foreign + "7 /other\n");
  EXPECT_EQ(std::nullopt, RenewedByUpdateNumber(kPath));

  ASSERT_TRUE(RecordRenewal(kPath, 5));
  ASSERT_TRUE(RecordRenewal(kPath, 4));  // the highest stays
  ASSERT_TRUE(RecordInstalledUpdateNumber(kPath, 4));
  ASSERT_TRUE(RecordManifestSeen(kPath, 4));
  EXPECT_EQ(std::optional<int32_t>(5), RenewedByUpdateNumber(kPath));
  // A renewal is no installed version, and an installed version no renewal.
  EXPECT_EQ(std::optional<int32_t>(4), InstalledUpdateNumber(kPath));
  EXPECT_EQ(std::optional<int32_t>(7), InstalledUpdateNumber("/other"));
  EXPECT_EQ(std::nullopt, RenewedByUpdateNumber("/other"));
  EXPECT_EQ("4 " + kPath + "\n" + foreign + "7 /other\nrenewal 5 " + kPath + "\nmanifest 4 " + kPath + "\n",
            dir.Read(kInstalledRecordFile));
}

// A renewal line begins with a word, so a reader that takes only "<number> <path>" lines (every
// earlier build) skips it; here too it records neither an installed version nor a manifest.
TEST(InstalledRecord, ARenewalAloneRecordsNoInstalledVersion) {
  testing::TempDir dir;
  testing::CurrentFolder current{dir.Root()};
  ASSERT_TRUE(RecordRenewal(kPath, 6));
  EXPECT_EQ("renewal 6 " + kPath + "\n", dir.Read(kInstalledRecordFile));
  EXPECT_EQ(std::nullopt, InstalledUpdateNumber(kPath));
  EXPECT_EQ(std::nullopt, ManifestSeenSince(kPath));
}

}  // namespace
}  // namespace korvalume
