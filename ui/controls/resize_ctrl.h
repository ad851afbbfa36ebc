// CResizeCtrl: the bar in which one partition's new place and size are
// planned by dragging: the free space before it, the partition and the free
// space after it, in MiB, drawn to scale in one row. Dragging the partition
// moves it, dragging the marker at either edge moves that edge; each change
// is reported at once with EVT_RESIZECTRL_CHANGED.
#pragma once

#include <cstdint>

#include <wx/brush.h>
#include <wx/cursor.h>
#include <wx/event.h>
#include <wx/pen.h>
#include <wx/window.h>

#include "ui/controls/resize_layout.h"

constexpr int ID_RESIZECTRL = 140;

// The new free space before, size and free space after, in MiB.
class CResizeCtrlEvent : public wxNotifyEvent {
 public:
  explicit CResizeCtrlEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
  wxEvent* Clone() const override { return new CResizeCtrlEvent(*this); }

  int32_t before = 0;
  int32_t size = 0;
  int32_t after = 0;

 private:
  wxDECLARE_DYNAMIC_CLASS(CResizeCtrlEvent);
};

wxDECLARE_EVENT(EVT_RESIZECTRL_CHANGED, CResizeCtrlEvent);
using CResizeCtrlEventFunction = void (wxEvtHandler::*)(CResizeCtrlEvent&);
#define CResizeCtrlEventHandler(func) wxEVENT_HANDLER_CAST(CResizeCtrlEventFunction, func)
// For event tables: EVT_RESIZECTRL(id, handler).
#define EVT_RESIZECTRL(id, func) wx__DECLARE_EVT1(EVT_RESIZECTRL_CHANGED, id, CResizeCtrlEventHandler(func))

class CResizeCtrl : public wxWindow {
 public:
  CResizeCtrl() = default;
  CResizeCtrl(wxWindow* parent, const wxString& name);
  ~CResizeCtrl() override;

  bool Create(wxWindow* parent, const wxString& name);
  // After the owner changed the values in m_layout.
  void UpdateLayout() { m_layout.UpdateLayout(); }

  // The owner writes the initial, current and minimum MiB values directly,
  // then calls UpdateLayout and asks for a repaint.
  CResizeLayout m_layout;

 protected:
  wxSize DoGetBestSize() const override { return wxSize(300, 80); }

 private:
  void OnSize(wxSizeEvent& event);
  void OnPaint(wxPaintEvent& event);
  void OnIgnoredMouse(wxMouseEvent& event) {}
  void OnEraseBackground(wxEraseEvent& event) {}
  void OnLeftDown(wxMouseEvent& event);
  void OnLeftUp(wxMouseEvent& event);
  void OnMotion(wxMouseEvent& event);
  void OnLeaveWindow(wxMouseEvent& event);
  void OnCaptureLost(wxMouseCaptureLostEvent& event);
  void SetHoverMode(CResizeLayout::Mode mode);

  wxBrush* m_backgroundBrush = nullptr;
  wxBrush* m_partitionBrush = nullptr;
  wxBrush* m_freeSpaceBrush = nullptr;
  wxPen* m_partitionPen = nullptr;
  wxBrush* m_narrowPartitionBrush = nullptr;
  CResizeLayout::Mode m_hoverMode = CResizeLayout::kNone;
  wxCursor m_defaultCursor, m_moveCursor, m_edgeCursor;
  bool m_dragging = false;
  int m_lastX = 0, m_lastY = 0;

  wxDECLARE_DYNAMIC_CLASS(CResizeCtrl);
  wxDECLARE_EVENT_TABLE();
};
