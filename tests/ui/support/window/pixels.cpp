#include "ui/support/window/pixels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "ui/support/window/event_pump.h"

namespace uitest {

wxImage Snapshot(wxWindow* window, bool whole) {
  wxTopLevelWindow* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window));
  if (top != nullptr) top->Raise();
  window->Refresh();
  window->Update();
  PumpUntilIdle();
  std::unique_ptr<wxWindowDC> source(whole ? new wxWindowDC(window) : new wxClientDC(window));
  const wxSize size = whole ? window->GetSize() : window->GetClientSize();
  wxBitmap bitmap(size, 24);
  {
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, size.x, size.y, source.get(), 0, 0);
  }
  return bitmap.ConvertToImage();
}

wxColour PixelAt(const wxImage& image, int x, int y) {
  if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) {
    ADD_FAILURE() << "pixel (" << x << ", " << y << ") lies outside the snapshot";
    return wxColour();
  }
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

bool SameColour(const wxColour& a, const wxColour& b, int tolerance) {
  return a.IsOk() && b.IsOk() && std::abs(a.Red() - b.Red()) <= tolerance &&
         std::abs(a.Green() - b.Green()) <= tolerance && std::abs(a.Blue() - b.Blue()) <= tolerance;
}

std::string ColourText(const wxColour& colour) {
  if (!colour.IsOk()) return "(no colour)";
  char text[32];
  std::snprintf(text, sizeof text, "(%d, %d, %d)", colour.Red(), colour.Green(), colour.Blue());
  return text;
}

std::string ScreenshotFolder() {
  const char* folder = std::getenv("TROVEX_SCREENSHOT_DIR");
  return folder != nullptr && *folder ? folder : TROVEX_BINARY_DIR "/screenshots";
}

std::string SaveScreenshot(wxWindow* window, const std::string& name) {
  std::string stem = name;
  if (stem.empty()) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    stem = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "screenshot";
  }
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  std::error_code ignored;
  std::filesystem::create_directories(ScreenshotFolder(), ignored);
  const std::string path = ScreenshotFolder() + "/" + stem + ".png";
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image = Snapshot(window, true);
  EXPECT_TRUE(image.IsOk() && image.SaveFile(path, wxBITMAP_TYPE_PNG)) << "could not save " << path;
  return path;
}

}  // namespace uitest
