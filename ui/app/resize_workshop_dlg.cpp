/*
 * Edits a list of resize steps against a source disk that stays unchanged, and previews the result
 * after each edit. The selection in the disk control decides whether Resize / Move is enabled.
 * OnResizeMove turns one partition's new values into a step, aligns it, merges or appends it to a
 * copy of the plan, and keeps that copy only if RefusePlan lets it pass. List rows mirror
 * m_operations one to one, so a change to either needs the same change to the other.
 * RunResizeWorkshop hands the plan back on OK.
 */
#include "ui/app/resize_workshop_dlg.h"

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "ui/app/resize_partition_dlg.h"
#include "ui/app/trx_util.h"
#include "ui/controls/default_button_keys.h"
#include "ui/controls/display_texts.h"

namespace {

// kResizeMove and kUndo tie the buttons to the event table, and a double click posts kResizeMove
// itself. kBorder is a sizer margin in pixels, not an id.
constexpr int kDiskCtrl = 140;
constexpr int kResizeMove = 141;
constexpr int kUndo = 142;
constexpr int kList = 143;
constexpr int kBorder = 10;

using CDiskCtrlEventFunction = void (wxEvtHandler::*)(CDiskCtrlEvent&);
// Binds by event type with wxID_ANY, so the sender's id plays no part. The cast turns a handler
// with another signature into a compile error.
#define DISKCTRL_EVT(type, func) \
  wx__DECLARE_EVT1(type, wxID_ANY, wxEVENT_HANDLER_CAST(CDiskCtrlEventFunction, func))

// The handlers' debug checks name this source and the handler.
#define WORKSHOP_ASSERT(cond, func) \
  do {                              \
    if (!(cond)) wxOnAssert("ResizeWorkshopDlg", __LINE__, func, "Partition", "Partition"); \
  } while (0)

// One text serves every code CheckResizePlan returns, so the user sees no error number.
wxString RefusalText() {
  return _("The planned partition changes do not fit the destination disk: a partition would lie outside the disk "
           "or over another one.");
}

// Why a grow the restore could not carry out is refused.
wxString UngrowableText(const PartitionDesc& p) {
  return wxString::Format(_("The restore cannot grow partition %u (file system: %s). Only partitions that hold an "
                            "NTFS or ext file system can be made larger."),
                          static_cast<unsigned>(p.Index), PartitionFileSystemText(p.FileSystem));
}

// The plan's refusal, shown; false when the restore would carry it out.
bool RefusePlan(const DiskDesc& disk, const std::vector<ResizeOperation>& plan, UINT64 capacity,
                DWORD bytesPerSector) {
  // The file system is tested first because its message names the partition, while the layout
  // check yields just the general text. A plan that fails both shows one box.
  if (const PartitionDesc* p = FindUngrowablePartition(disk, plan)) {
    TrxMessageBox(UngrowableText(*p), wxOK | wxICON_ERROR);
    return true;
  }
  if (CheckResizePlan(disk, plan, capacity, bytesPerSector) != 0) {
    TrxMessageBox(RefusalText(), wxOK | wxICON_ERROR);
    return true;
  }
  return false;
}

}  // namespace

wxBEGIN_EVENT_TABLE(CResizeWorkshopDlg, wxDialog)
  DISKCTRL_EVT(EVT_DISKCTRL_LCLICK, CResizeWorkshopDlg::OnDiskCtrlLClick)
  DISKCTRL_EVT(EVT_DISKCTRL_RCLICK, CResizeWorkshopDlg::OnDiskCtrlRClick)
  DISKCTRL_EVT(EVT_DISKCTRL_LDCLICK, CResizeWorkshopDlg::OnDiskCtrlLDClick)
  EVT_BUTTON(kResizeMove, CResizeWorkshopDlg::OnResizeMove)
  EVT_BUTTON(kUndo, CResizeWorkshopDlg::OnUndo)
  EVT_BUTTON(wxID_OK, CResizeWorkshopDlg::OnOk)
wxEND_EVENT_TABLE()

CResizeWorkshopDlg::CResizeWorkshopDlg(const DiskDesc* disk, UINT64 capacity, DWORD tracksPerCylinder,
                                       DWORD sectorsPerTrack, DWORD bytesPerSector,
                                       const std::vector<ResizeOperation>& operations, wxWindow* parent)
    : m_disk(disk),
      m_capacity(capacity),
      m_tracksPerCylinder(tracksPerCylinder),
      m_sectorsPerTrack(sectorsPerTrack),
      m_bytesPerSector(bytesPerSector),
      m_alignment(MakeResizeAlignment(disk->Alignment, tracksPerCylinder, sectorsPerTrack, bytesPerSector)),
      m_operations(operations) {
  // Create comes last because it reads m_capacity and m_operations to build the texts, the preview
  // and the rows.
  Create(parent, _("Resize Workshop"));
}

CResizeWorkshopDlg::~CResizeWorkshopDlg() {
  // wxWidgets takes a deleted child off its parent's list, so the wxDialog destructor that runs
  // afterwards does not delete these controls a second time.
  delete m_diskCtrl;
  m_diskCtrl = nullptr;
  delete m_resizeMove;
  m_resizeMove = nullptr;
  delete m_undo;
  m_undo = nullptr;
  delete m_list;
  m_list = nullptr;
}

bool CResizeWorkshopDlg::Create(wxWindow* parent, const wxString& title) {
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                        wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialog"))
    return false;
  // The dialog takes its parent's size, or 800 by 560 pixels without a parent.
  const wxSize size = parent != nullptr ? parent->GetSize() : wxSize(800, 560);

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->AddSpacer(10);
  top->Add(new wxStaticText(this, wxID_ANY, wxString::Format(_("New disk capacity: %s"), FormatSize(m_capacity)),
                            wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL),
           0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
  m_diskCtrl = new CDiskCtrl(this, kDiskCtrl, "DiskCtrl");
  top->Add(m_diskCtrl, 0, wxEXPAND | wxLEFT | wxRIGHT, kBorder);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  m_resizeMove = new wxButton(this, kResizeMove, _("Resize / Move"));
  m_undo = new wxButton(this, kUndo, _("Undo"));
  row->Add(m_resizeMove);
  row->AddSpacer(80);
  row->Add(m_undo);
  m_resizeMove->Disable();
  // Steps handed in can be undone right away, whereas Resize / Move waits for a selection.
  m_undo->Enable(!m_operations.empty());
  top->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);

  top->Add(new wxStaticText(this, wxID_ANY, _("Operations:")), 0, wxLEFT | wxRIGHT, kBorder);
  m_list = new wxListCtrl(this, kList, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, "listCtrl");
  m_list->InsertColumn(0, _("No."), wxLIST_FORMAT_CENTRE, wxLIST_AUTOSIZE_USEHEADER);
  // Four fifths of the dialog's width go to the step text, 640 of 800 pixels.
  m_list->InsertColumn(1, _("Operation"), wxLIST_FORMAT_LEFT, size.x * 4 / 5);
  top->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, kBorder);
  top->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 1);
  top->AddSpacer(5);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, _("OK"));
  buttons->Add(ok, 0, wxRIGHT, kBorder);
  buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")));
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, kBorder);
  ok->SetDefault();
  PressDefaultOnReturn(this);

  // Needs the controls built above: the preview goes to m_diskCtrl and the rows to m_list, in plan
  // order.
  RefreshPreview();
  for (const ResizeOperation& op : m_operations) AddRow(op);

  SetSizer(top);
  SetInitialSize(size);
  // The starting size is also the minimum, so dragging the border can only enlarge the dialog.
  SetMinSize(size);
  Centre(wxBOTH);
  return true;
}

// Replays the whole plan from m_disk each time, which is why undo needs no inverse step. If the
// planned layout cannot be built, the disk is shown without any step.
void CResizeWorkshopDlg::RefreshPreview() {
  DiskDesc planned;
  if (PlannedDisk(*m_disk, m_operations, planned) != 0) {
    m_diskCtrl->SetDisk(m_disk, m_capacity);
    return;
  }
  m_diskCtrl->SetDisk(&planned, m_capacity);
}

void CResizeWorkshopDlg::AddRow(const ResizeOperation& op) {
  // Row k shows step k as number k + 1, the same number OnResizeMove gives in its merge question.
  const long k = m_list->GetItemCount();
  m_list->InsertItem(k, wxString::Format("%d", static_cast<int>(k + 1)));
  m_list->SetItem(k, 1, FormatResizeStep(op));
}

// A merge can alter a step anywhere in the plan, so every row is rebuilt instead of one being
// added.
void CResizeWorkshopDlg::RefillRows() {
  m_list->DeleteAllItems();
  for (const ResizeOperation& op : m_operations) AddRow(op);
}

// Drops the last row and the last step together to keep them paired; an empty plan is left alone.
void CResizeWorkshopDlg::RemoveLastOperation() {
  if (m_operations.empty()) return;
  m_list->DeleteItem(m_list->GetItemCount() - 1);
  m_operations.pop_back();
}

// Free space can be selected but not resized, so it disables the button just as no selection does.
void CResizeWorkshopDlg::SelectionChanged() {
  const PartitionViewItem* item = m_diskCtrl->m_selectedItem;
  m_resizeMove->Enable(item != nullptr && item->RealPartition.Type != PT_UNALLOCATED);
}

// The assertion only reports a missing selection; SelectionChanged still runs and copes with null.
void CResizeWorkshopDlg::OnDiskCtrlLClick(CDiskCtrlEvent& event) {
  WORKSHOP_ASSERT(m_diskCtrl->m_selectedItem, "CResizeWorkshopDlg::OnDiskCtrlLClick");
  SelectionChanged();
}

void CResizeWorkshopDlg::OnDiskCtrlRClick(CDiskCtrlEvent& event) {
  WORKSHOP_ASSERT(m_diskCtrl->m_selectedItem, "CResizeWorkshopDlg::OnDiskCtrlRClick");
  SelectionChanged();
}

void CResizeWorkshopDlg::OnDiskCtrlLDClick(CDiskCtrlEvent& event) {
  WORKSHOP_ASSERT(m_diskCtrl->m_selectedItem, "CResizeWorkshopDlg::OnDiskCtrlLDClick");
  SelectionChanged();
  const PartitionViewItem* item = m_diskCtrl->m_selectedItem;
  if (item == nullptr || item->RealPartition.Type == PT_UNALLOCATED) return;
  // The click is queued, so the modal partition dialog opens after this handler has returned and
  // not inside it. QueueEvent takes ownership of the heap event, so it must not be deleted here.
  auto* click = new wxCommandEvent(wxEVT_BUTTON, kResizeMove);
  click->SetEventObject(m_resizeMove);
  QueueEvent(click);
}

void CResizeWorkshopDlg::OnResizeMove(wxCommandEvent& event) {
  const PartitionViewItem* item = m_diskCtrl->m_selectedItem;
  const DiskViewModel* model = m_diskCtrl->m_model;
  if (item == nullptr || model == nullptr || item->RealPartition.Type == PT_UNALLOCATED) return;
  // The selected item carries the planned layout. The same partition is looked up in the source
  // disk to get its length before any step.
  const PartitionDesc* stored =
      TrxFindPartition(*m_disk, static_cast<int>(item->RealPartition.Entry.PartitionNumber),
                       static_cast<int>(item->RealPartition.Index));
  if (stored == nullptr) return;
  // An ordinary partition's minimum is its source length: one of 100 MiB already planned at 150
  // gets 100 as its minimum, not 150. An extended partition's minimum comes from the planned
  // position of its last drive.
  const UINT64 minimum = stored->Type == PT_EXTENDED
                             ? GetExtendedPartitionMinSize(*m_disk, *item)
                             : static_cast<UINT64>(stored->Entry.PartitionLength.QuadPart);

  ResizeValues initial, current;
  {
    CResizePartitionDlg dialog(item, minimum, &model->Partitions, &m_alignment,
                               DestinationBounds(*m_disk, m_capacity, m_bytesPerSector), this);
    if (dialog.ShowModal() != wxID_OK) return;
    initial = dialog.Initial();
    current = dialog.Current();
  }
  ResizeOperation op = MakeResizeOperation(*item, m_alignment, initial, current, stored->Entry.PartitionLength.QuadPart);
  // Nothing was changed, so no step is made.
  if (op.moveOffset == 0 && op.sizeChange == 0) return;
  // Alignment works on the planned model, because the previous partition's end may itself have
  // been moved by an earlier step.
  if (model->Disk.Alignment == 0 && !AlignToCylinder(*model, op)) wxFAIL_MSG("0");
  // Alignment can cancel a step: with cylinders of 8,225,280 bytes, growing by 1 MiB a partition
  // that ends on a boundary rounds back down to a change of 0.
  if (op.moveOffset == 0 && op.sizeChange == 0) return;

  const int target = FindMergeTarget(m_operations, op);
  if (target >= 0) {
    const wxString question = wxString::Format(_("The operation '%s'\r\n\r\nwill be merged with existed operation %d."),
                                               FormatResizeStep(op), target + 1);
    if (TrxMessageBox(question, wxOK | wxCANCEL | wxICON_QUESTION) != wxOK) return;
  }
  // The new plan is a separate copy, so a refusal leaves m_operations, the rows and the preview as
  // they were.
  std::vector<ResizeOperation> plan = PlanWith(m_operations, op, target);
  if (RefusePlan(*m_disk, plan, m_capacity, m_bytesPerSector)) return;
  m_operations = std::move(plan);
  if (target >= 0) {
    RefillRows();
  } else {
    AddRow(m_operations.back());
  }
  m_undo->Enable();
  RefreshPreview();
  // Stays disabled until the next click in the disk control, or an undo, evaluates the selection
  // again.
  m_resizeMove->Disable();
}

// Removes the whole last step, including whatever was merged into it: a grow of 100 MiB merged
// with one of 50 goes as a single 150.
void CResizeWorkshopDlg::OnUndo(wxCommandEvent& event) {
  RemoveLastOperation();
  if (m_operations.empty()) m_undo->Disable();
  RefreshPreview();
  SelectionChanged();
}

// Returning without EndModal keeps the dialog open after a refusal. An empty plan skips the check,
// which would otherwise refuse a disk with an empty layout even though nothing changes.
void CResizeWorkshopDlg::OnOk(wxCommandEvent& event) {
  // A plan passed in may not fit this destination.
  if (!m_operations.empty() && RefusePlan(*m_disk, m_operations, m_capacity, m_bytesPerSector)) return;
  EndModal(wxID_OK);
}

bool RunResizeWorkshop(const DiskDesc& disk, UINT64 capacity, DWORD tracksPerCylinder, DWORD sectorsPerTrack,
                       DWORD bytesPerSector, std::vector<ResizeOperation>& plan, wxWindow* parent) {
  // The dialog edits its own copy of the plan and borrows the disk by pointer, so the disk must
  // outlive this call, as the reference parameter ensures.
  CResizeWorkshopDlg dialog(&disk, capacity, tracksPerCylinder, sectorsPerTrack, bytesPerSector, plan, parent);
  if (dialog.ShowModal() != wxID_OK) return false;
  plan = dialog.Operations();
  return true;
}
