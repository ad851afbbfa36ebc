/*
 * Lists volumes in a report control under a caption. The constructor creates the columns and then
 * calls FillList, which needs them to exist. FillList can be called again at any later time,
 * because it empties the rows first and leaves the columns in place.
 */
#include "ui/app/volume_panel.h"

#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/app/restore_points.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

wxBEGIN_EVENT_TABLE(CVolumePanel, wxPanel)
wxEND_EVENT_TABLE()

CVolumePanel::CVolumePanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  m_Caption = new wxStaticText(this, wxID_ANY, _("Volumes"), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL, "staticText");
  m_List = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES,
                          wxDefaultValidator, "listCtrl");
  // The first column keeps its 200 pixels. The others are fitted in FillList, once there is text
  // to measure. Their order here gives the column numbers that FillList writes to.
  m_List->InsertColumn(0, _("Volume"), wxLIST_FORMAT_CENTRE, 200);
  m_List->InsertColumn(1, _("File System"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_List->InsertColumn(2, _("Length"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_List->InsertColumn(3, _("Data"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);
  m_List->InsertColumn(4, _("Location"), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(m_Caption, 0, wxEXPAND);
  sizer->AddSpacer(5);
  // Proportion 1 gives the list the height that the caption and spacers leave over.
  sizer->Add(m_List, 1, wxEXPAND);
  SetSizer(sizer);
  FillList();
}

void CVolumePanel::FillList() {
  m_List->DeleteAllItems();
  // Without a snapshot the list stays empty, and the columns are not fitted.
  if (!g_StorageSnapshot) return;
  long row = 0;
  for (const VolumeDesc& volume : g_StorageSnapshot->volumes) {
    // InsertItem makes the row and fills column 0; SetItem works on a row that exists, so it has
    // to follow.
    m_List->InsertItem(row, FormatVolumeName(volume.MountPath, volume.Label));
    m_List->SetItem(row, 1, FileSystemKindName(volume.FileSystemKind));
    m_List->SetItem(row, 2, FormatSize(volume.Length));
    m_List->SetItem(row, 3, FormatSize(volume.UsedBytes));
    m_List->SetItem(row, 4, FormatVolumeLocation(volume.Extents));
    ++row;
  }
  // Each automatic column as wide as its widest text, caption included, so
  // that no caption is cut.
  FitListColumns(*m_List, 1, m_List->GetColumnCount() - 1);
}
