#include "ui/app/restore_points.h"

#include <algorithm>

#include <wx/listctrl.h>

#include "ui/controls/display_texts.h"

FILETIME VersionFileTime(UINT64 time) {
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(time);
  out.dwHighDateTime = static_cast<DWORD>(time >> 32);
  return out;
}

void FillRestorePointRows(wxListCtrl& list, const ImageBackupInfo& info) {
  list.DeleteAllItems();
  for (size_t i = 0; i < info.Versions.size(); ++i) {
    const ImageVersionEntry& version = info.Versions[i];
    const long row = list.InsertItem(static_cast<long>(i), FormatFileTime(VersionFileTime(version.CreationTime)));
    list.SetItem(row, 1, ImageKindText(version.Kind != 0));
    list.SetItem(row, 2, FormatSize(version.DataBytes));
  }
  FitListColumns(list, 0, 2);
  const int rows = list.GetItemCount();
  if (rows > 0) {
    list.SetItemState(rows - 1, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                      wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  }
}

void FitListColumns(wxListCtrl& list, int first, int last) {
  for (int column = first; column <= last && column < list.GetColumnCount(); ++column) {
    list.SetColumnWidth(column, wxLIST_AUTOSIZE);
    const int rows = list.GetColumnWidth(column);
    list.SetColumnWidth(column, wxLIST_AUTOSIZE_USEHEADER);
    // Not every native list counts the header's own margins (Wine's does
    // not): never narrower than the caption with them.
    wxListItem caption;
    caption.SetMask(wxLIST_MASK_TEXT);
    list.GetColumn(column, caption);
    const int least = std::max(rows, list.GetTextExtent(caption.GetText()).x + list.FromDIP(24));
    if (list.GetColumnWidth(column) < least) list.SetColumnWidth(column, least);
  }
  // The toolkit's generic list (the one on GTK) lays its header out at the
  // new widths but leaves the old picture on the screen: captions at their
  // old places, over one another. The whole list, header too, is drawn again.
  list.Refresh();
}

UINT64 RestorePointDataBytes(const ImageBackupInfo& info, DWORD versionIndex) {
  UINT64 total = 0;
  for (size_t i = 0; i < info.Versions.size() && i <= versionIndex; ++i) total += info.Versions[i].DataBytes;
  return total;
}
