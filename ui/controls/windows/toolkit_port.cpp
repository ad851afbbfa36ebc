#include "ui/controls/toolkit_port.h"

#include <commctrl.h>

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

#include "platform/files.h"

bool ToolScreenRect(wxToolBar* bar, int position, wxRect& rect) {
  const wxToolBarToolBase* tool = bar->GetToolByPos(position);
  const HWND hwnd = static_cast<HWND>(bar->GetHandle());
  if (tool == nullptr || hwnd == nullptr) return false;
  // The native bar's own index of the button, whatever the toolkit put
  // between its tools.
  const LRESULT index = ::SendMessageW(hwnd, TB_COMMANDTOINDEX, tool->GetId(), 0);
  RECT box{};
  if (index < 0 || !::SendMessageW(hwnd, TB_GETITEMRECT, index, reinterpret_cast<LPARAM>(&box))) return false;
  POINT corner{box.left, box.top};
  ::ClientToScreen(hwnd, &corner);
  rect = wxRect(corner.x, corner.y, box.right - box.left, box.bottom - box.top);
  return true;
}

void LetPointerThrough(wxWindow* tip) {
  const HWND hwnd = static_cast<HWND>(tip->GetHandle());
  if (hwnd == nullptr) return;
  // A layered window that is transparent to the pointer: Windows sends its
  // events to the window beneath. Fully opaque, so it looks as before.
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED | WS_EX_TRANSPARENT);
  ::SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
}

void ShowPasswordText(wxTextCtrl* field, bool show) {
  // An edit control takes ES_PASSWORD only when made; its password
  // character switches the text's visibility and keeps the text. The style
  // flag is kept in step, so the program still knows the field for a key.
  const long style = field->GetWindowStyleFlag();
  field->SetWindowStyleFlag(show ? style & ~wxTE_PASSWORD : style | wxTE_PASSWORD);
  const HWND hwnd = static_cast<HWND>(field->GetHandle());
  ::SendMessageW(hwnd, EM_SETPASSWORDCHAR, show ? 0 : 0x25CF, 0);
  ::InvalidateRect(hwnd, nullptr, TRUE);
}

bool AddToSystemMenu(wxFrame* frame, int id, const wxString& label) {
  wxMenu* menu = frame->MSWGetSystemMenu();
  if (menu == nullptr) return false;
  menu->AppendSeparator();
  menu->Append(id, label);
  return true;
}

bool IsFolderOfThisUserAlone(const wxString& folder) {
  // The layer's check refuses a file, a link and a missing folder too.
  return IsFolderClosedToOthersW(folder.wc_str()) != FALSE;
}
