// What the "Backup" and "Restore" job pages share: a centred caption over a
// report list of the jobs with a status icon, start time, description and
// result, rebuilt whole from the job manager's list on every refresh; under
// it the chosen job's result whole, in lines that fit the page.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/types.h"

class wxListCtrl;
class wxPanel;

struct JobListRow {
  INT64 startTime;  // seconds since 1970, UTC
  wxString description;
  int result;
  std::wstring message;  // the engine's words, shown translated after the result
};

// Gives `page` its caption, its list and their sizer; returns the list.
wxListCtrl* BuildJobListPage(wxPanel* page, const wxString& caption);
// Replaces every row of the list by one row per job, in order; the last is
// chosen.
void FillJobList(wxListCtrl* list, const std::vector<JobListRow>& rows);
// "yyyy-mm-dd hh:mm:ss" in local time; empty for a time the runtime cannot
// convert.
wxString FormatJobStartTime(INT64 startTime);

// The rows of one of the job manager's lists.
template <class Job>
std::vector<JobListRow> JobListRows(const std::vector<Job>& jobs) {
  std::vector<JobListRow> rows;
  rows.reserve(jobs.size());
  for (const Job& job : jobs) rows.push_back({job.startTime, job.description, job.result, job.message});
  return rows;
}
