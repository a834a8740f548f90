// The answers every part of an update job handles alike.
#include "net/job_status.h"

#include "framework/log.h"

namespace korvalume {

JobAnswer AwaitAnswer(Transfer& transfer, JobStatus& status, uint32_t budgetMs, JobFailure noRequest) {
  if (!transfer.Request()) {
    status.Fail({noRequest});
    return JobAnswer::Stop;
  }
  switch (transfer.Poll(budgetMs)) {
    case TransferAnswer::Pending:
      return JobAnswer::Pending;
    case TransferAnswer::Ready:
      return JobAnswer::Ready;
    case TransferAnswer::Missing:
      return JobAnswer::Missing;
    case TransferAnswer::TooLong:
      return JobAnswer::TooLong;
    case TransferAnswer::NotStored:
      return JobAnswer::NotStored;
    case TransferAnswer::WebPage:
      // A web page came back instead of the file; asking again would only bring it again.
      status.SetError({JobFailure::NoData});
      status.state = JobState::Failed;
      return JobAnswer::Stop;
    case TransferAnswer::Retry:
      if (transfer.EmptyAnswer()) status.SetError({JobFailure::NoData});
      return JobAnswer::Retry;
    case TransferAnswer::Offline:
      break;
  }
  switch (transfer.Cause()) {
    case OfflineCause::Silence:
      // The same end as a spent retry budget after a silent answer, only sooner.
      UpdaterLog("version check without progress: " + transfer.Url().text);
      UpdaterLog("offline");
      status.SetError({JobFailure::NoData});
      break;
    case OfflineCause::Deadline:
      // However steadily it drips, a version file that takes this long keeps the game waiting
      // for nothing a player would wait for; retries count, so a drip that breaks off and starts
      // again ends here too. The same end as a spent retry budget.
      UpdaterLog("version check past its deadline: " + transfer.Url().text);
      UpdaterLog("offline");
      status.SetError({JobFailure::NoData});
      break;
    case OfflineCause::Retries:
    case OfflineCause::None:
      if (transfer.EmptyAnswer()) status.SetError({JobFailure::NoData});
      break;
  }
  status.state = JobState::Offline;
  return JobAnswer::Stop;
}

}  // namespace korvalume
