#include "ui/app/trovex.h"

#include <wx/frame.h>

#include "ui/controls/resource_images.h"

bool MyApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  // The program's short name, not translated.
  auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex", wxDefaultPosition, wxDefaultSize,
                            wxDEFAULT_FRAME_STYLE, "frame");
  wxIconBundle icons = TrxLoadIconBundle("appicon");
  if (!icons.IsEmpty()) frame->SetIcons(icons);
  frame->Show();
  return true;
}
