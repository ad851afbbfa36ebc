// CBarNotebookEvent: the bar notebook's event, a book-control event that also
// names the notebook a dragged page comes from. Row presses and selection
// changes carry page ids; the aui-style events (close, buttons, drags, middle
// and right clicks) carry indices of the plain page list, -1 for a row.
#pragma once

#include <wx/bookctrl.h>

class CBarNotebook;

class CBarNotebookEvent : public wxBookCtrlEvent {
 public:
  explicit CBarNotebookEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxBookCtrlEvent(type, id) {}

  wxEvent* Clone() const override { return new CBarNotebookEvent(*this); }

  void SetDragSource(CBarNotebook* source) { m_dragSource = source; }
  CBarNotebook* GetDragSource() const { return m_dragSource; }

 private:
  CBarNotebook* m_dragSource = nullptr;

  wxDECLARE_DYNAMIC_CLASS_NO_ASSIGN(CBarNotebookEvent);
};

wxDECLARE_EVENT(EVT_BARNOTEBOOK_PAGE_CLOSE, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_PAGE_CLOSED, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_PAGE_CHANGING, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_PAGE_CHANGED, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_BUTTON, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_BEGIN_DRAG, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_END_DRAG, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_CANCEL_DRAG, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_DRAG_MOTION, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_ALLOW_DND, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_BG_DCLICK, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_DRAG_DONE, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_TAB_MIDDLE_UP, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_TAB_MIDDLE_DOWN, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_TAB_RIGHT_UP, CBarNotebookEvent);
wxDECLARE_EVENT(EVT_BARNOTEBOOK_TAB_RIGHT_DOWN, CBarNotebookEvent);

typedef void (wxEvtHandler::*CBarNotebookEventFunction)(CBarNotebookEvent&);
#define CBarNotebookEventHandler(func) wxEVENT_HANDLER_CAST(CBarNotebookEventFunction, func)

// Event-table entries: EVT_BARNOTEBOOK(EVT_BARNOTEBOOK_PAGE_CHANGED, id, fn)
// for one window id, EVT_BARNOTEBOOK_RANGE(type, first, last, fn) for a range.
#define EVT_BARNOTEBOOK(type, winid, fn) wx__DECLARE_EVT1(type, winid, CBarNotebookEventHandler(fn))
#define EVT_BARNOTEBOOK_RANGE(type, first, last, fn) \
  wx__DECLARE_EVT2(type, first, last, CBarNotebookEventHandler(fn))
