// The restore flow: wizard, question, the job under the progress dialog, its
// result and record.
#include "ui/app/job_flows.h"

void DoRestore(RestoreImageParams& /*params*/, wxWindow* /*parent*/) {}

void StartRestore(wxWindow* parent) {
  RestoreImageParams params;
  params.destinationDisk = -1;  // the wizard asks
  DoRestore(params, parent);
}
