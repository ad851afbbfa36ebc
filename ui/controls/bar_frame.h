// wxBarFrame: the pane the notebook's aui manager sizes. Never a native
// window: it only holds one bar and places the bar and the page windows in
// the rectangle it is given, the bar at the left (or at the right).
#pragma once

#include <wx/window.h>

class CBarTabCtrl;

class wxBarFrame : public wxWindow {
 public:
  wxBarFrame() = default;
  ~wxBarFrame() override;

  // Places the bar and every catalog page in m_rect.
  void DoSizing();

  // Not a native window: showing and repainting it means nothing.
  bool Show(bool show = true) override { return false; }
  void Update() override {}

  wxRect m_rect{0, 0, 800, 600};
  wxRect m_tab_rect;
  CBarTabCtrl* m_tabs = nullptr;  // owned
  int m_tabCtrlHeight = 200;      // the bar's width

 protected:
  void DoSetSize(int x, int y, int width, int height, int sizeFlags) override;
  void DoSetClientSize(int width, int height) override;
  void DoGetSize(int* width, int* height) const override;
  void DoGetClientSize(int* width, int* height) const override;
};
