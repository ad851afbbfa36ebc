#include "ui/app/trovex.h"

#include <wx/frame.h>
#include <wx/intl.h>

#include "ui/controls/resource_images.h"

bool MyApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  // Before any window, so that every text comes out in one language; without
  // a catalog for it the English texts stay.
  m_Language.Load(wxLocale::GetSystemLanguage());
  // The program's short name, not translated.
  auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxDefaultPosition, wxDefaultSize,
                            wxDEFAULT_FRAME_STYLE, "frame");
  wxIconBundle icons = TrxLoadIconBundle("appicon");
  if (!icons.IsEmpty()) frame->SetIcons(icons);
  frame->Show();
  return true;
}
