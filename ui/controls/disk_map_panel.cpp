/*
 * Stacks the disk map over its legend in a vertical sizer, where the map's proportion of 1 gives
 * it all the spare height.
 */
#include "ui/controls/disk_map_panel.h"

CDiskVisualPanel::CDiskVisualPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE, "panel") {
  m_sizer = new wxBoxSizer(wxVERTICAL);
  m_impl = new CDiskVisualPanelImpl(this);
  m_legend = new CDiskVisualPanelLegend(this);
  m_sizer->Add(m_impl, 1, wxEXPAND);
  m_sizer->Add(m_legend, 0, wxEXPAND);
  SetSizer(m_sizer);
}

CDiskVisualPanel::~CDiskVisualPanel() {
  // A deleted child leaves its parent's child list, so wxPanel's destructor does not delete it
  // again.
  delete m_impl;
  delete m_legend;
}
