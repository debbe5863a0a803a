#include "update/update_host.h"

namespace kavrix {

const char* OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::None: return "none";
    case UpdateOutcome::Success: return "success";
    case UpdateOutcome::Failed: return "failed";
    case UpdateOutcome::Rejected: return "rejected";
    case UpdateOutcome::InvalidImage: return "invalid-image";
    case UpdateOutcome::OpenError: return "open-error";
    case UpdateOutcome::ShortImage: return "short-image";
    case UpdateOutcome::DeviceGone: return "device-gone";
    case UpdateOutcome::Silence: return "silence";
    case UpdateOutcome::WriteFailed: return "write-failed";
    case UpdateOutcome::EndedBeforeStart: return "ended-before-start";
    case UpdateOutcome::Cancelled: return "cancelled";
    case UpdateOutcome::Stopped: return "stopped";
    case UpdateOutcome::NoDrive: return "no-drive";
    case UpdateOutcome::CopyFailed: return "copy-failed";
  }
  return "unknown";
}

}  // namespace kavrix
