// CDiskCtrl: one disk as a single bar with a four-entry legend below it, for
// the check-image dialog and the resize workshop. It keeps a selected item,
// reports left clicks, double clicks and right clicks with its own events,
// and shows tips for cut labels and for the extended partition's frame.
#pragma once

#include <wx/brush.h>
#include <wx/event.h>
#include <wx/timer.h>
#include <wx/tipwin.h>
#include <wx/window.h>

#include "platform/types.h"
#include "ui/controls/disk_map.h"

constexpr int ID_DISKCTRL_TIMER = 140;

// A click on the control: X and Y in its client coordinates.
class CDiskCtrlEvent : public wxNotifyEvent {
 public:
  explicit CDiskCtrlEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
  wxEvent* Clone() const override { return new CDiskCtrlEvent(*this); }

  int X = 0;
  int Y = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(CDiskCtrlEvent);
};

wxDECLARE_EVENT(EVT_DISKCTRL_LCLICK, CDiskCtrlEvent);
wxDECLARE_EVENT(EVT_DISKCTRL_RCLICK, CDiskCtrlEvent);
wxDECLARE_EVENT(EVT_DISKCTRL_LDCLICK, CDiskCtrlEvent);

class CDiskCtrl : public wxWindow {
 public:
  CDiskCtrl();
  CDiskCtrl(wxWindow* parent, wxWindowID id, const wxString& name = "CDiskCtrl");
  ~CDiskCtrl() override;

  bool Create(wxWindow* parent, wxWindowID id, const wxString& name = "CDiskCtrl");
  // Shows a disk (null clears the control); capacity 0 means its Length.
  // False only when the new model cannot be made; the old one then stays.
  bool SetDisk(const DiskDesc* disk, UINT64 capacity);

  // The item under a point: a partition, gap or logical drive; with
  // includeExtendedBorder, also the extended partition through its frame.
  PartitionViewItem* HitTest(int x, int y, bool includeExtendedBorder);
  // Whether the point lies on the extended partition's 5-px frame.
  bool HitTestBorder(int x, int y) const;

  // Read by the resize workshop.
  PartitionViewItem* m_selectedItem = nullptr;  // into m_model
  DiskViewModel* m_model = nullptr;

 protected:
  wxSize DoGetBestSize() const override;

 private:
  void Init();
  void LayoutModel();
  void Select(PartitionViewItem* item);
  void SendClick(wxEventType type, const wxPoint& at);
  void ShowExtendedTip(const wxPoint& at);
  void ShowLabelTip(const PartitionViewItem& item, const wxPoint& at);

  void OnSize(wxSizeEvent& event);
  void OnEraseBackground(wxEraseEvent& event) {}
  void OnPaint(wxPaintEvent& event);
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftDClick(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event) {}
  void OnRightDown(wxMouseEvent& event);
  void OnRightUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeaveWindow(wxMouseEvent& event);
  void OnTimer(wxTimerEvent& event);

  wxRect m_layoutRect;
  bool m_rightPressed = false;
  PartitionViewItem* m_extendedItem = nullptr;  // into m_model
  wxString m_extendedText;
  wxBrush* m_backgroundBrush = nullptr;
  wxTimer m_tipTimer;
  wxTipWindow* m_tipWindow = nullptr;
  wxString m_lastTipText;
  int m_skipNextMotion = 0;  // the timer has just closed the tip
  int m_tickCount = 0;       // timer ticks since the tip was opened

  wxDECLARE_DYNAMIC_CLASS(CDiskCtrl);
  wxDECLARE_EVENT_TABLE();
};
