// JobStatus: what the parts of an update job share and its owner reads.
#pragma once

#include <utility>

#include "framework/framework_string.h"
#include "net/download.h"
#include "net/transfer.h"
#include "ui/job_state.h"

namespace korvalume {

/// The state, error and current file name of one update job; every part of the job writes
/// them, only in the order the job's steps give.
struct JobStatus {
  JobState state = JobState::Created;
  JobError error;
  /// The current download's file name; after UpdaterSaved the saved updater file.
  FrameworkString fileName;

  /// Replaces the error; see DownloadFields::SetError for `addsToEarlier`.
  void SetError(JobError newError, bool addsToEarlier = false) {
    newError.afterNoData = addsToEarlier && error.failure == JobFailure::NoData;
    error = std::move(newError);
  }
  void Fail(JobError newError) {
    SetError(std::move(newError));
    state = JobState::Failed;
  }
};

/// What a job makes of its running download's answer.
enum class JobAnswer : uint8_t {
  Ready,      // the body can be used
  Pending,    // still running; Step returns false
  Retry,      // an attempt is spent; the caller starts the download again
  Missing,    // the server has no such file, as the start's rule tells it
  TooLong,    // the body passed its limit, as the start's rule takes it
  NotStored,  // the body's sink could not take it (see TransferAnswer::NotStored)
  Stop,       // the job is failed or offline; Step returns true
};

/// Polls the transfer for up to `budgetMs` and settles what every part handles alike: no
/// request fails the job with `noRequest`; a web page fails it; a spent budget, silence or
/// deadline takes it offline (logged); an answer without data leaves NoData as its error.
JobAnswer AwaitAnswer(Transfer& transfer, JobStatus& status, uint32_t budgetMs, JobFailure noRequest);

}  // namespace korvalume
