/*
 * Simulates mouse and keyboard input one step at a time. Each step's result goes to Handled, which
 * records a test failure if it was not sent and pumps events until idle, so the next step meets a
 * window that has already reacted. Clicks and drags move the pointer first, because button events
 * take no position of their own.
 */
#include "ui/support/window/user_input.h"

#include <gtest/gtest.h>

#include <wx/uiaction.h>
#include <wx/window.h>

#include "ui/support/window/event_pump.h"

namespace uitest {
namespace {

wxPoint OnScreen(wxWindow* window, wxPoint point) { return window->ClientToScreen(point); }

void Handled(bool sent, const char* what) {
  EXPECT_TRUE(sent) << "the X server did not take the simulated " << what;
  PumpUntilIdle();
}

}  // namespace

wxPoint CentreOf(wxWindow* window) {
  const wxSize size = window->GetClientSize();
  return wxPoint(size.x / 2, size.y / 2);
}

void MovePointer(wxWindow* window, wxPoint point) {
  wxUIActionSimulator simulator;
  Handled(simulator.MouseMove(OnScreen(window, point)), "pointer move");
}

void Click(wxWindow* window, wxPoint point, int button) {
  MovePointer(window, point);
  wxUIActionSimulator simulator;
  Handled(simulator.MouseClick(button), "click");
}

void DoubleClick(wxWindow* window, wxPoint point, int button) {
  MovePointer(window, point);
  wxUIActionSimulator simulator;
  Handled(simulator.MouseDblClick(button), "double click");
}

void Drag(wxWindow* window, wxPoint from, wxPoint to, int button) {
  MovePointer(window, from);
  wxUIActionSimulator simulator;
  Handled(simulator.MouseDown(button), "button press");
  // In steps, so that the window sees motion while the button is held.
  for (int step = 1; step <= 4; ++step) {
    // Multiplying before dividing keeps the integer steps even: x from 10 to 20 gives 12, 15, 17,
    // 20, ending exactly on the target.
    wxPoint at(from.x + (to.x - from.x) * step / 4, from.y + (to.y - from.y) * step / 4);
    Handled(simulator.MouseMove(OnScreen(window, at)), "drag motion");
  }
  // Reached even after a failed motion, since Handled does not stop the test, so the button is not
  // left held.
  Handled(simulator.MouseUp(button), "button release");
}

void TypeText(const char* text) {
  wxUIActionSimulator simulator;
  Handled(simulator.Text(text), "typing");
}

void PressKey(int keycode, int modifiers) {
  wxUIActionSimulator simulator;
  Handled(simulator.Char(keycode, modifiers), "key");
}

}  // namespace uitest
