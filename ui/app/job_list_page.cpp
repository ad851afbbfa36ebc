#include "ui/app/job_list_page.h"

#include <algorithm>
#include <ctime>

#include <wx/imaglist.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/app/job_message.h"
#include "ui/app/text_wrap.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/resource_images.h"

namespace {

constexpr int kIconSuccess = 0;
constexpr int kIconFailure = 2;  // icon 1 of the strip is not used here
constexpr int kDetailsBorder = 5;
const char kDetailsName[] = "jobDetails";

wxStaticText* DetailsOf(const wxListCtrl* list) {
  return wxDynamicCast(wxWindow::FindWindowByName(kDetailsName, list->GetParent()), wxStaticText);
}

// The chosen job's result whole, in lines the page's width holds: the
// engine's words run far past the list's edge, the disk's state last.
void ShowDetails(wxListCtrl* list) {
  wxStaticText* details = DetailsOf(list);
  if (details == nullptr) return;
  const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  const wxString text = row >= 0 ? list->GetItemText(row, 3) : wxString();
  const int width = list->GetParent()->GetClientSize().GetWidth() - 2 * kDetailsBorder;
  const wxString shown = width > 0 ? WrapToWidth(*details, text, width) : text;
  if (shown == details->GetLabelText() && details->IsShown() == !shown.empty()) return;
  details->SetLabelText(shown);
  details->Show(!shown.empty());
  list->GetParent()->Layout();
}

wxImageList* MakeStatusIcons() {
  auto* icons = new wxImageList(16, 16, true);
  const wxBitmap strip = TrxLoadBitmap("BMP_STATUS");
  if (strip.IsOk()) icons->Add(strip, *wxWHITE);
  return icons;
}

}  // namespace

wxListCtrl* BuildJobListPage(wxPanel* page, const wxString& caption) {
  auto* text = new wxStaticText(page, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL,
                                "staticText");
  auto* list = new wxListCtrl(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES,
                              wxDefaultValidator, "listCtrl");
  list->AssignImageList(MakeStatusIcons(), wxIMAGE_LIST_SMALL);
  list->InsertColumn(0, _("Status"), wxLIST_FORMAT_CENTRE, 48);
  // 128 pixels hold the time in the font it was measured in; a wider font
  // gets what the text needs.
  const int timeWidth = std::max(128, list->GetTextExtent("0000-00-00 00:00:00").GetWidth() + 16);
  list->InsertColumn(1, _("Start time"), wxLIST_FORMAT_CENTRE, timeWidth);
  list->InsertColumn(2, _("Job"), wxLIST_FORMAT_CENTRE, 300);
  list->InsertColumn(3, _("Result"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  auto* details = new wxStaticText(page, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, kDetailsName);
  details->Hide();
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(text, 0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(list, 1, wxEXPAND);
  sizer->Add(details, 0, wxEXPAND | wxALL, kDetailsBorder);
  page->SetSizer(sizer);
  list->Bind(wxEVT_LIST_ITEM_SELECTED, [list](wxListEvent& event) {
    event.Skip();
    ShowDetails(list);
  });
  list->Bind(wxEVT_LIST_ITEM_DESELECTED, [list](wxListEvent& event) {
    event.Skip();
    ShowDetails(list);
  });
  page->Bind(wxEVT_SIZE, [list](wxSizeEvent& event) {
    event.Skip();
    ShowDetails(list);
  });
  return list;
}

wxString FormatJobStartTime(INT64 startTime) {
  const std::time_t time = static_cast<std::time_t>(startTime);
  const std::tm* local = std::localtime(&time);
  if (local == nullptr) return wxString();
  return wxString::Format("%4d-%02d-%02d %02d:%02d:%02d", local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
                          local->tm_hour, local->tm_min, local->tm_sec);
}

void FillJobList(wxListCtrl* list, const std::vector<JobListRow>& rows) {
  list->DeleteAllItems();
  for (size_t i = 0; i < rows.size(); ++i) {
    const long row = list->InsertItem(static_cast<long>(i), wxString(), rows[i].result != 0 ? kIconFailure : kIconSuccess);
    list->SetItem(row, 1, FormatJobStartTime(rows[i].startTime));
    list->SetItem(row, 2, rows[i].description);
    // The fixed word of the result, then what the engine said happened.
    const wxString result = TaskResultText(static_cast<DWORD>(rows[i].result));
    wxString why = rows[i].result != 0 ? JobMessageFor(rows[i].message, result) : wxString();
    why.Replace("\n", _("; "));
    list->SetItem(row, 3, why.empty() ? result : result + _(": ") + why);
  }
  // A result with the engine's words is longer than its column was made
  // for: the column takes the widest text, never less than its header.
  if (!rows.empty()) {
    list->SetColumnWidth(3, wxLIST_AUTOSIZE_USEHEADER);
    const int header = list->GetColumnWidth(3);
    list->SetColumnWidth(3, wxLIST_AUTOSIZE);
    if (list->GetColumnWidth(3) < header) list->SetColumnWidth(3, header);
    // The newest job, last, is the one shown whole until another is chosen.
    const long last = list->GetItemCount() - 1;
    list->SetItemState(last, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                       wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    list->EnsureVisible(last);
  }
  ShowDetails(list);
}
