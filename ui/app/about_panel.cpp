#include "ui/app/about_panel.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "ui/controls/resource_images.h"

wxBEGIN_EVENT_TABLE(CAboutPanel, wxPanel)
wxEND_EVENT_TABLE()

CAboutPanel::CAboutPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(100);
  sizer->Add(new wxStaticBitmap(this, wxID_ANY, TrxLoadBitmap("BMP_HBX"), wxDefaultPosition, wxDefaultSize, 0,
                                "staticBitmap"),
             0, wxEXPAND);
  sizer->AddSpacer(20);
  // The version line is the same in every language.
  sizer->Add(new wxStaticText(this, wxID_ANY, wxString::Format("TROVEX %u.%u.%u", 1u, 0u, 0u), wxDefaultPosition,
                              wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL, "staticText"),
             0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Copyright (C) 2026 Quendle Software. All rights reserved."),
                              wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL, "staticText"),
             0, wxEXPAND);
  SetSizer(sizer);
}
