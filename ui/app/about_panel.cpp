#include "ui/app/about_panel.h"

#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "ui/controls/resource_images.h"

wxBEGIN_EVENT_TABLE(CAboutPanel, wxPanel)
wxEND_EVENT_TABLE()

namespace {

// Where the product picture leaves room for its tag line: the baseline's
// left end, the colour, the height of the letters in pixels.
constexpr int kTagX = 131;
constexpr int kTagBaseline = 90;
constexpr unsigned char kTagColour[3] = {196, 224, 246};
constexpr int kTagPixels = 14;

// The picture with the translated tag line on it. The text is drawn white on
// black apart and blended in by its coverage, so the picture's own alpha
// (its rounded corners) stays as it is.
wxBitmap ProductPicture() {
  const wxBitmap picture = TrxLoadBitmap("BMP_HBX");
  if (!picture.IsOk()) return picture;
  wxImage image = picture.ConvertToImage();
  const wxString tag = _("Disk imaging, backup and restore");
  wxBitmap mask(image.GetWidth(), image.GetHeight(), 24);
  int ascent = 0;
  {
    wxMemoryDC dc(mask);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    wxFont font(wxFontInfo().Family(wxFONTFAMILY_SWISS));
    font.SetPixelSize(wxSize(0, kTagPixels));
    dc.SetFont(font);
    dc.SetTextForeground(*wxWHITE);
    wxCoord width = 0, height = 0, descent = 0;
    dc.GetTextExtent(tag, &width, &height, &descent);
    ascent = height - descent;
    dc.DrawText(tag, kTagX, kTagBaseline - ascent);
  }
  const wxImage coverage = mask.ConvertToImage();
  for (int y = 0; y < image.GetHeight(); ++y) {
    for (int x = kTagX; x < image.GetWidth(); ++x) {
      const int a = coverage.GetRed(x, y);
      if (a == 0) continue;
      const unsigned char r = image.GetRed(x, y), g = image.GetGreen(x, y), b = image.GetBlue(x, y);
      image.SetRGB(x, y, static_cast<unsigned char>((r * (255 - a) + kTagColour[0] * a) / 255),
                   static_cast<unsigned char>((g * (255 - a) + kTagColour[1] * a) / 255),
                   static_cast<unsigned char>((b * (255 - a) + kTagColour[2] * a) / 255));
    }
  }
  return wxBitmap(image);
}

}  // namespace

CAboutPanel::CAboutPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(100);
  sizer->Add(new wxStaticBitmap(this, wxID_ANY, ProductPicture(), wxDefaultPosition, wxDefaultSize, 0,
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
