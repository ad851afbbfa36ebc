// CResizePartitionDlg: the modal dialog in which the resize workshop plans
// one partition's move and size, in whole MiB: the free space before it, its
// size and the free space after it, as a bar to drag and as three spin
// controls kept in step. It changes nothing itself: after OK the workshop
// reads the initial and the current values.
#pragma once

#include <vector>

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/spinctrl.h>

#include "platform/types.h"
#include "ui/app/resize_workshop_plan.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/resize_ctrl.h"

class CResizePartitionDlg : public wxDialog {
 public:
  // The item among the preview's top-level items; bounds limit the free
  // space at the ends of the disk.
  CResizePartitionDlg(const PartitionViewItem* item, UINT64 minimum, const std::vector<PartitionViewItem>* items,
                      const ResizeAlignment* alignment, const ResizeBounds& bounds, wxWindow* parent);

  bool Create(const wxString& title, wxWindow* parent);

  const ResizeValues& Initial() const { return m_initial; }
  const ResizeValues& Current() const { return m_current; }

 private:
  void OnResizeCtrlChanged(CResizeCtrlEvent& event);
  void OnSpinChanged(wxSpinEvent& event);
  void OnSpinLeft(wxFocusEvent& event);
  void OnSpinText(wxCommandEvent& event);
  void OnOK(wxCommandEvent& event);
  // One spin's value, a step of its arrows or a typed number, changes the
  // current values as that spin's field does.
  void ApplySpin(int id, int value);
  // A number typed into the spin counts once the field is left or OK is
  // pressed, whether or not the toolkit reported it as a spin change.
  void TakeTyped(wxSpinCtrl* spin);
  // The spins and the bar show the current values; `typing`, when given,
  // keeps its text as the user is typing it.
  void ShowCurrent(bool bar, wxSpinCtrl* typing = nullptr);
  wxSpinCtrl* MakeSpin(wxWindowID id);

  const PartitionViewItem* m_item;
  const std::vector<PartitionViewItem>* m_items;
  const ResizeAlignment* m_alignment;
  const PartitionViewItem* m_previous = nullptr;
  const PartitionViewItem* m_next = nullptr;
  UINT64 m_minimum;
  ResizeValues m_initial;
  ResizeValues m_current;
  CResizeCtrl* m_resizeCtrl = nullptr;
  wxSpinCtrl* m_freeBefore = nullptr;
  wxSpinCtrl* m_newSize = nullptr;
  wxSpinCtrl* m_freeAfter = nullptr;
  wxChoice* m_alignChoice = nullptr;
  bool m_showing = false;  // the spins are being set, not typed into
  // The field being typed into, and the values from before its typing: each
  // change of its text counts from those, never from what a number typed on
  // the way to another made.
  wxSpinCtrl* m_typing = nullptr;
  ResizeValues m_beforeTyping;

  wxDECLARE_EVENT_TABLE();
};
