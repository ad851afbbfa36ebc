// CDiskVisualPanel: the graphical half of the "Disks" page, the scrolled disk
// map above its colour legend. Right clicks on a partition or gap reach the
// owner as EVT_DISKVISUALPANEL_RCLICK from the map.
#pragma once

#include <wx/panel.h>
#include <wx/sizer.h>

#include "ui/controls/disk_legend.h"
#include "ui/controls/disk_map_view.h"

class CDiskVisualPanel : public wxPanel {
 public:
  explicit CDiskVisualPanel(wxWindow* parent);
  ~CDiskVisualPanel() override;

  CDiskVisualPanelImpl* GetMap() const { return m_impl; }
  CDiskVisualPanelLegend* GetLegend() const { return m_legend; }

 private:
  wxBoxSizer* m_sizer = nullptr;
  CDiskVisualPanelImpl* m_impl = nullptr;
  CDiskVisualPanelLegend* m_legend = nullptr;
};
