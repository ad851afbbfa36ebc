// CDiskVisualPanelLegend: the colour legend strip under the disk map, all
// five entries, "Used space" included.
#pragma once

#include <wx/panel.h>

class CDiskVisualPanelLegend : public wxPanel {
 public:
  explicit CDiskVisualPanelLegend(wxWindow* parent);

 private:
  void OnSize(wxSizeEvent& event) {}
  void OnPaint(wxPaintEvent& event);

  wxDECLARE_EVENT_TABLE();
};
