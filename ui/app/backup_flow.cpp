// The backup flow: wizard, question, the job under the progress dialog, its
// result and record.
#include "ui/app/job_flows.h"

void DoBackup(CreateImageParams& /*params*/, wxWindow* /*parent*/) {}

void StartBackup(wxWindow* parent) {
  CreateImageParams params;
  params.diskNumber = static_cast<DWORD>(-1);  // the wizard asks
  DoBackup(params, parent);
}
