// The user's texts of the errors the data and network layers report as values.
#pragma once

#include <string>

#include "net/download.h"
#include "updatedata/packet_archive.h"

namespace korvalume {

/// Why an archive was not unpacked, in the configured language; empty without a failure.
std::u16string ArchiveErrorText(const ArchiveError& error);

/// Why an update job failed, in the configured language; empty without a failure (a job
/// whose retried answer had no data says so).
std::u16string JobErrorText(const JobError& error);

}  // namespace korvalume
