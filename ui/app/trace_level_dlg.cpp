/*
 * Shows a dialog with a three-step slider and keeps the position chosen. The constructor just
 * stores the starting value; Create builds the window and has to succeed before the dialog is
 * shown. After that m_Value changes in OnOK alone, so leaving by Cancel keeps the starting value.
 * The level is not applied here: the caller reads it with GetValue.
 */
#include "ui/app/trace_level_dlg.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "ui/controls/default_button_keys.h"

// Cancel needs no entry, since wxDialog itself ends the dialog for wxID_CANCEL.
wxBEGIN_EVENT_TABLE(CTraceLevelDlg, wxDialog)
  EVT_BUTTON(wxID_OK, CTraceLevelDlg::OnOK)
wxEND_EVENT_TABLE()

bool CTraceLevelDlg::Create(wxWindow* parent, const wxString& title) {
  if (!wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                        "dialog"))
    return false;

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(10);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Select trace level:"), wxDefaultPosition, wxDefaultSize, 0,
                              "staticText"),
             0, wxLEFT, 10);
  m_Slider = new wxSlider(this, ID_SLIDER, m_Value, 0, 2, wxDefaultPosition, wxSize(200, -1), wxSL_HORIZONTAL,
                          wxDefaultValidator, "slider");
  sizer->Add(m_Slider, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);

  // One word under each of the slider's three positions.
  auto* names = new wxBoxSizer(wxHORIZONTAL);
  // Three labels of 100 make a row of 300. Centred like the slider of 200, their middles fall at
  // 50, 150 and 250 of that row, which is under the slider's left end, middle and right end. A
  // change to one width needs the other changed with it.
  for (const wxString& name : {_("Brief"), _("Detail"), _("Debug")})
    names->Add(new wxStaticText(this, wxID_ANY, name, wxDefaultPosition, wxSize(100, -1), wxALIGN_CENTRE_HORIZONTAL,
                                "staticText"));
  sizer->Add(names, 0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 10);
  sizer->AddSpacer(10);

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(this, wxID_OK, _("OK"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  buttons->Add(ok);
  buttons->Add(new wxButton(this, wxID_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0,
                            wxDefaultValidator, "button"));
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
  // Return on the slider takes its position, as OK does.
  ok->SetDefault();
  PressDefaultOnReturn(this);

  // Sizes the window to its controls; centring comes after, as it depends on the final size.
  SetSizerAndFit(sizer);
  Centre(wxBOTH);
  return true;
}

void CTraceLevelDlg::OnOK(wxCommandEvent&) {
  // No validators or data transfer: the slider's position is the whole answer.
  m_Value = m_Slider->GetValue();
  EndModal(wxID_OK);
}
