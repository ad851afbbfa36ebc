// CDiskVisualPanelImpl: the scrolled drawing of the disk map, one disk row of
// g_DiskMap under the other, with selection, tips for cut labels and the
// right-click notification the disk page answers with its context menu.
#pragma once

#include <wx/brush.h>
#include <wx/event.h>
#include <wx/scrolwin.h>
#include <wx/tipwin.h>

#include "ui/controls/disk_map.h"

// A right click on a partition or gap: X and Y where the button was
// released, in the drawing's client coordinates.
class CDiskVisualPanelEvent : public wxNotifyEvent {
 public:
  explicit CDiskVisualPanelEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
  wxEvent* Clone() const override { return new CDiskVisualPanelEvent(*this); }

  int X = 0;
  int Y = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(CDiskVisualPanelEvent);
};

wxDECLARE_EVENT(EVT_DISKVISUALPANEL_RCLICK, CDiskVisualPanelEvent);

class CDiskVisualPanelImpl : public wxScrolledWindow {
 public:
  explicit CDiskVisualPanelImpl(wxWindow* parent);
  ~CDiskVisualPanelImpl() override;

  // The partition, logical drive or gap under a client point; never an
  // extended partition's own box.
  PartitionViewItem* HitTest(int x, int y);
  // Into g_DiskMap's models; dropped whenever the map is rebuilt.
  PartitionViewItem* GetSelectedItem();

 private:
  // The map's models are replaced on every rebuild: drop the pointers into
  // the old ones and size the scrolled area for the new disk count.
  void FollowDiskMap();
  int ScrollOffset() const;
  void Select(const wxPoint& at);

  void OnSize(wxSizeEvent& event);
  void OnEraseBackground(wxEraseEvent& event) {}
  void OnPaint(wxPaintEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnIgnoredMouse(wxMouseEvent& event) {}
  void OnRightDown(wxMouseEvent& event);
  void OnRightUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeaveWindow(wxMouseEvent& event);
  void OnScroll(wxScrollWinEvent& event);

  const int m_scrollUnit = kDiskMapRowPitch;
  bool m_rightPressed = false;
  PartitionViewItem* m_selectedItem = nullptr;
  wxBrush* m_backgroundBrush = nullptr;
  wxTipWindow* m_tipWindow = nullptr;
  wxString m_lastTipText;
  unsigned m_mapGeneration = 0;  // of the models m_selectedItem points into
  int m_modelCount = -1;         // the disk rows the virtual height was set for

  wxDECLARE_EVENT_TABLE();
};
