/*
 * Lets the user plan a partition's place and size as three linked MiB values, through a draggable
 * bar and three spin fields. A drag, an arrow step or typed text changes m_current, and
 * ShowCurrent then writes the result back to the other controls. While it writes, m_showing is set
 * so that the resulting text events are not taken for typing. Typed text is recomputed on every
 * keystroke from m_beforeTyping, and a field is read once more when it loses focus or OK is
 * pressed. m_initial keeps the starting values.
 */
#include "ui/app/resize_partition_dlg.h"

#include <algorithm>
#include <limits>

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "ui/controls/default_button_keys.h"

namespace {

// These ids tie each spin made in Create to its event table entries and to its case in ApplySpin,
// so a new field needs all three.
constexpr int kSpinBefore = 141;
constexpr int kSpinSize = 142;
constexpr int kSpinAfter = 143;
constexpr int kAlignChoice = 144;
constexpr int kBorder = 8;

}  // namespace

// Cancel has no entry and gets wxDialog's own handling. Nothing rolls m_current back, so its
// values count only when the dialog ended with OK.
wxBEGIN_EVENT_TABLE(CResizePartitionDlg, wxDialog)
  EVT_RESIZECTRL(ID_RESIZECTRL, CResizePartitionDlg::OnResizeCtrlChanged)
  EVT_SPINCTRL(kSpinBefore, CResizePartitionDlg::OnSpinChanged)
  EVT_SPINCTRL(kSpinSize, CResizePartitionDlg::OnSpinChanged)
  EVT_SPINCTRL(kSpinAfter, CResizePartitionDlg::OnSpinChanged)
  EVT_TEXT(kSpinBefore, CResizePartitionDlg::OnSpinText)
  EVT_TEXT(kSpinSize, CResizePartitionDlg::OnSpinText)
  EVT_TEXT(kSpinAfter, CResizePartitionDlg::OnSpinText)
  EVT_BUTTON(wxID_OK, CResizePartitionDlg::OnOK)
wxEND_EVENT_TABLE()

CResizePartitionDlg::CResizePartitionDlg(const PartitionViewItem* item, UINT64 minimum,
                                         const std::vector<PartitionViewItem>* items, const ResizeAlignment* alignment,
                                         const ResizeBounds& bounds, wxWindow* parent)
    : m_item(item), m_items(items), m_alignment(alignment), m_minimum(minimum) {
  // The item, the list and the alignment are kept as pointers, not copied. Create comes last
  // because it fills the controls from m_initial, m_minimum and m_alignment.
  FindResizeItem(*items, item->RealPartition.Index, &m_previous, &m_next);
  m_initial = InitialResizeValues(*items, *item, bounds);
  m_current = m_initial;
  Create(wxString::Format(_("Resize partition %u"), static_cast<unsigned>(item->RealPartition.Index)), parent);
}

wxSpinCtrl* CResizePartitionDlg::MakeSpin(wxWindowID id) {
  // The range 0 to 100 is a placeholder; Create sets the real one once the totals are known.
  auto* spin = new wxSpinCtrl(this, id, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                              wxSP_ARROW_KEYS | wxALIGN_RIGHT, 0, 100, 0, "wxSpinCtrl");
  // Focus events do not travel up to the parent window, so the dialog's event table would not see
  // them; each spin is bound directly.
  spin->Bind(wxEVT_KILL_FOCUS, &CResizePartitionDlg::OnSpinLeft, this);
  return spin;
}

bool CResizePartitionDlg::Create(const wxString& title, wxWindow* parent) {
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"))
    return false;
  // Three quarters of the parent's width: a parent 1024 wide gives 768.
  const int width = parent != nullptr ? parent->GetSize().x * 3 / 4 : 480;
  // ApplySpin and OnSpinText round m_minimum the same way, so the bar, the label, the size field's
  // range and the later changes share one limit.
  const int32_t minimum = RoundMiB(m_minimum);
  const int64_t maximum = m_initial.Total();

  auto* top = new wxBoxSizer(wxVERTICAL);
  m_resizeCtrl = new CResizeCtrl(this, "ResizeCtrl");
  CResizeLayout& l = m_resizeCtrl->m_layout;
  l.m_initialBefore = l.m_before = m_initial.before;
  l.m_initialSize = l.m_size = m_initial.size;
  l.m_initialAfter = l.m_after = m_initial.after;
  l.m_minimumSize = minimum;
  m_resizeCtrl->UpdateLayout();
  m_resizeCtrl->Refresh();
  top->Add(m_resizeCtrl, 0, wxEXPAND | wxALL, kBorder);

  auto* limits = new wxBoxSizer(wxHORIZONTAL);
  limits->Add(new wxStaticText(this, wxID_ANY, wxString::Format(_("Minimum size: %d MiB"), minimum)));
  limits->AddSpacer(20);
  limits->Add(new wxStaticText(this, wxID_ANY, wxString::Format(_("Maximum size: %d MiB"), static_cast<int>(maximum))));
  top->Add(limits, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);

  auto* grid = new wxFlexGridSizer(2);
  const auto row = [&](const wxString& label, wxWindow* control) {
    grid->Add(new wxStaticText(this, wxID_ANY, label), 1, wxALIGN_CENTER_VERTICAL | wxALL, 2);
    grid->Add(control, 1, wxALIGN_CENTER_VERTICAL | wxALL, 2);
  };
  m_freeBefore = MakeSpin(kSpinBefore);
  m_newSize = MakeSpin(kSpinSize);
  m_freeAfter = MakeSpin(kSpinAfter);
  row(_("Free space preceding (MiB):") + " \t", m_freeBefore);
  row(_("New size (MiB):"), m_newSize);
  row(_("Free space following (MiB):"), m_freeAfter);
  // Two spacers fill both columns of one grid row. With a single one, the alignment label would
  // slip into the control column.
  grid->Add(10, 10, 1, wxALL, 2);
  grid->Add(10, 10, 1, wxALL, 2);
  m_alignChoice = new wxChoice(this, kAlignChoice, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
                               wxDefaultValidator, "choice");
  row(_("Align to:"), m_alignChoice);
  top->Add(grid, 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, kBorder);

  // The slack below the initial size is free space the spins may offer.
  const int64_t slack = std::max<int64_t>(int64_t{m_initial.size} - minimum, 0);
  // With 100 before, size 500, 50 after and a minimum of 300, the slack is 200 and either free
  // space field may go up to 350. The sum is made in 64 bits and capped, because the spins take an
  // int.
  const int totalFree = static_cast<int>(
      std::min<int64_t>(int64_t{m_initial.before} + m_initial.after + slack, std::numeric_limits<int>::max()));
  // Setting the fields is no typing.
  m_showing = true;
  // Each range is set before its value, since a value above the placeholder limit of 100 would not
  // be kept.
  m_freeBefore->SetRange(0, totalFree);
  m_freeBefore->SetValue(m_initial.before);
  m_newSize->SetRange(minimum, static_cast<int>(std::min<int64_t>(maximum, std::numeric_limits<int>::max())));
  m_newSize->SetValue(m_initial.size);
  m_freeAfter->SetRange(0, totalFree);
  m_freeAfter->SetValue(m_initial.after);
  m_showing = false;

  m_alignChoice->Append(_("Cylinder"));
  m_alignChoice->Append(_("MiB"));
  m_alignChoice->Append(_("None"));
  // The kind serves as the list index, so the order of the Append calls matters. No alignment, or
  // a kind above 2, shows "None". The choice is disabled and only informs.
  m_alignChoice->SetSelection(m_alignment != nullptr && m_alignment->kind <= 2 ? static_cast<int>(m_alignment->kind) : 2);
  m_alignChoice->Disable();

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, _("OK"));
  buttons->Add(ok, 0, wxRIGHT, kBorder);
  buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel")));
  top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, kBorder);
  // Return in a field presses OK, which takes the number typed there first.
  ok->SetDefault();
  PressDefaultOnReturn(this);

  SetSizer(top);
  SetInitialSize(wxSize(width, -1));
  Fit();
  // Fit may have shrunk the dialog to its contents; this restores the wanted width but keeps the
  // fitted height. Contents wider than that keep their own width.
  SetSize(wxSize(std::max(width, GetSize().x), GetSize().y));
  Centre(wxBOTH);
  return true;
}

void CResizePartitionDlg::ShowCurrent(bool bar, wxSpinCtrl* typing) {
  m_showing = true;
  // Setting the field being typed into would replace its text under the user's hands, so that one
  // is skipped.
  if (typing != m_freeBefore) m_freeBefore->SetValue(m_current.before);
  if (typing != m_newSize) m_newSize->SetValue(m_current.size);
  if (typing != m_freeAfter) m_freeAfter->SetValue(m_current.after);
  m_showing = false;
  // When the bar itself reported the change it already shows the values, and only the spins need
  // them.
  if (!bar) return;
  CResizeLayout& l = m_resizeCtrl->m_layout;
  l.m_before = m_current.before;
  l.m_size = m_current.size;
  l.m_after = m_current.after;
  m_resizeCtrl->UpdateLayout();
  m_resizeCtrl->Refresh();
}

void CResizePartitionDlg::OnResizeCtrlChanged(CResizeCtrlEvent& event) {
  // A drag ends the typing, so the next keystroke takes a new snapshot that includes the dragged
  // values.
  m_typing = nullptr;
  m_current.before = event.before;
  m_current.size = event.size;
  m_current.after = event.after;
  ShowCurrent(false);
}

void CResizePartitionDlg::ApplySpin(int id, int value) {
  // A step or a field left ends the typing: what it made stands.
  m_typing = nullptr;
  const int32_t minimum = RoundMiB(m_minimum);
  switch (id) {
    case kSpinBefore:
      ChangeFreeBefore(m_current, value, minimum);
      break;
    case kSpinSize:
      ChangeSize(m_current, value, minimum);
      break;
    case kSpinAfter:
      ChangeFreeAfter(m_current, value, minimum);
      break;
    default:
      return;
  }
  ShowCurrent(true);
}

void CResizePartitionDlg::OnSpinChanged(wxSpinEvent& event) { ApplySpin(event.GetId(), event.GetPosition()); }

// Every change of a field's text counts at once, so the other fields and the
// bar never show values the typed one no longer allows: a number within the
// field's range moves the others as a step of its arrows from the values
// before the typing would, its own text left as typed. No number yet, or one
// outside the range, shows those values until the field is left (TakeTyped).
void CResizePartitionDlg::OnSpinText(wxCommandEvent& event) {
  if (m_showing || IsBeingDeleted()) return;
  auto* spin = wxDynamicCast(event.GetEventObject(), wxSpinCtrl);
  if (spin == nullptr) return;
  if (spin != m_typing) {
    m_typing = spin;
    m_beforeTyping = m_current;
  }
  // Starting again from the snapshot keeps half-typed numbers from adding up. With a minimum of
  // 300, typing 500 passes through 5 and 50, which are out of range and leave the snapshot
  // standing; only 500 is applied, and to the values from before the first key.
  m_current = m_beforeTyping;
  long value = 0;
  wxString text = spin->GetTextValue();
  text.Trim().Trim(false);
  if (text.ToLong(&value) && value >= spin->GetMin() && value <= spin->GetMax()) {
    const int32_t minimum = RoundMiB(m_minimum);
    if (spin == m_freeBefore) {
      ChangeFreeBefore(m_current, static_cast<int>(value), minimum);
    } else if (spin == m_newSize) {
      ChangeSize(m_current, static_cast<int>(value), minimum);
    } else {
      ChangeFreeAfter(m_current, static_cast<int>(value), minimum);
    }
  }
  // Runs without a usable number too, so the other fields and the bar return to the snapshot.
  ShowCurrent(true, spin);
}

void CResizePartitionDlg::TakeTyped(wxSpinCtrl* spin) {
  // GetValue reads the typed text, kept within the spin's range.
  const int value = spin->GetValue();
  const int32_t shown = spin == m_freeBefore ? m_current.before : spin == m_newSize ? m_current.size : m_current.after;
  // A number OnSpinText already applied normally equals the current value and is not applied
  // twice. A 50 typed as size under a minimum of 300 was not applied: GetValue gives 300, which
  // differs from the current 500, so ApplySpin takes it and rewrites the field.
  if (value != shown) ApplySpin(spin->GetId(), value);
}

void CResizePartitionDlg::OnSpinLeft(wxFocusEvent& event) {
  // The native control needs the focus event as well, so it is passed on whatever happens below.
  event.Skip();
  // A dialog being destroyed takes nothing more.
  if (IsBeingDeleted()) return;
  if (auto* spin = wxDynamicCast(event.GetEventObject(), wxSpinCtrl)) TakeTyped(spin);
}

void CResizePartitionDlg::OnOK(wxCommandEvent& event) {
  // Return can press OK while the focus is still in a field, so the fields are read here before
  // the dialog closes.
  for (wxSpinCtrl* spin : {m_freeBefore, m_newSize, m_freeAfter}) TakeTyped(spin);
  // Skipping hands the event to wxDialog's own OK handling, which ends the modal loop.
  event.Skip();
}
