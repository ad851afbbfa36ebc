/*
 * Paints the shared colour legend on a raised panel 30 pixels high; it keeps no state, and each
 * paint reads the colours and labels afresh from g_DiskLegend.
 */
#include "ui/controls/disk_legend.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "ui/controls/disk_map.h"

wxBEGIN_EVENT_TABLE(CDiskVisualPanelLegend, wxPanel)
  EVT_SIZE(CDiskVisualPanelLegend::OnSize)
  EVT_PAINT(CDiskVisualPanelLegend::OnPaint)
wxEND_EVENT_TABLE()

CDiskVisualPanelLegend::CDiskVisualPanelLegend(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_RAISED, "panel") {
  SetInitialSize(wxSize(wxDefaultCoord, 30));
}

void CDiskVisualPanelLegend::OnPaint(wxPaintEvent& event) {
  wxPaintDC dc(this);
  // DrawDiskLegend measures its step with this font.
  dc.SetFont(GetFont());
  dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
  DrawDiskLegend(dc, wxRect(GetClientAreaOrigin(), GetClientSize()), true);
}
