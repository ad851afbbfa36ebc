// The start-up splash: its picture and status line painted before the
// start-up blocks, and a posted close that is safe in every order with the
// splash's deletion.
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/weakref.h>

#include "ui/controls/resource_images.h"
#include "ui/controls/splash_screen.h"
#include "ui/support/window/window_test.h"

namespace {

using SplashScreenWindowTest = uitest::WindowTest;

// What the screen shows of the window right now, without running any event:
// the start-up is busy and does not yield.
wxImage ScreenNow(wxWindow* window) {
  wxClientDC source(window);
  const wxSize size = window->GetClientSize();
  wxBitmap bitmap(size, 24);
  {
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, size.x, size.y, &source, 0, 0);
  }
  return bitmap.ConvertToImage();
}

// Dark pixels, as text leaves them, inside `area` of `image`.
int DarkPixels(const wxImage& image, const wxRect& area) {
  int dark = 0;
  for (int y = area.y; y < area.GetBottom(); ++y) {
    for (int x = area.x; x < area.GetRight(); ++x) {
      if (image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y) < 3 * 110) ++dark;
    }
  }
  return dark;
}

TEST_F(SplashScreenWindowTest, StatusTextIsPaintedBeforeABlockingStep) {
  const wxBitmap picture = TrxLoadBitmap("BMP_SPLASH");
  ASSERT_TRUE(picture.IsOk());
  auto* splash = new CSplashScreenEx(picture);
  // Shown by the constructor, above a status line as wide as the picture.
  EXPECT_TRUE(splash->IsShown());
  EXPECT_TRUE(splash->GetExtraStyle() & wxWS_EX_TRANSIENT);
  EXPECT_EQ(splash->GetName(), "frame");
  ASSERT_TRUE(uitest::PumpUntil([splash] { return splash->IsShownOnScreen(); }));
  uitest::PumpUntilIdle();
  const wxRect text = splash->m_statusText->GetRect();
  EXPECT_EQ(splash->m_bitmapWindow->GetRect().GetPosition(), wxPoint(0, 0));
  EXPECT_EQ(text.x, 0);
  EXPECT_EQ(text.width, picture.GetWidth());
  EXPECT_GE(text.y, picture.GetHeight());
  EXPECT_EQ(DarkPixels(ScreenNow(splash), text), 0);

  // As the start-up does: the label, a repaint, then work that runs no events.
  splash->m_statusText->SetLabel("Scan disks and volumes...");
  splash->Refresh();
  splash->Update();
  const wxImage shot = ScreenNow(splash);
  EXPECT_GT(DarkPixels(shot, text), 20);
  // The label keeps the width and stays centred: as much ink left of the
  // middle as right of it, give or take a few glyph columns.
  const int left = DarkPixels(shot, wxRect(text.x, text.y, text.width / 2, text.height));
  const int right = DarkPixels(shot, wxRect(text.x + text.width / 2, text.y, text.width / 2, text.height));
  EXPECT_NEAR(left, right, (left + right) / 4);
  EXPECT_EQ(splash->m_statusText->GetRect(), text);
  uitest::SaveScreenshot(splash, "SplashWithStatus");
  delete splash;
}

// Every order of the posted close with the owner's deletion and the
// splash's own closing. The sanitizer turns any use after free into a
// failure.
TEST_F(SplashScreenWindowTest, PostedCloseIsSafeInEveryOrder) {
  const wxBitmap picture = TrxLoadBitmap("BMP_SPLASH");

  // Posted, then deleted at once: the queued event goes with the frame.
  auto* splash = new CSplashScreenEx(picture);
  CSplashScreenEx::PostClose(splash);
  delete splash;
  uitest::PumpUntilIdle();
  EXPECT_FALSE(CSplashScreenEx::IsAlive(splash));

  // Deleted, then posted: nothing is touched.
  splash = new CSplashScreenEx(picture);
  delete splash;
  CSplashScreenEx::PostClose(splash);
  uitest::PumpUntilIdle();

  // Posted and handled: the splash closes and destroys itself.
  splash = new CSplashScreenEx(picture);
  wxWeakRef<CSplashScreenEx> watched(splash);
  CSplashScreenEx::PostClose(splash);
  CSplashScreenEx::PostClose(splash);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !watched; }));
  EXPECT_FALSE(CSplashScreenEx::IsAlive(splash));
  // Posted again after it went: nothing.
  CSplashScreenEx::PostClose(splash);
  uitest::PumpUntilIdle();

  // Closed and waiting for its deferred deletion, then deleted by the owner:
  // deleted once.
  splash = new CSplashScreenEx(picture);
  splash->Close(true);
  EXPECT_TRUE(wxPendingDelete.Member(splash));
  delete splash;
  EXPECT_FALSE(wxPendingDelete.Member(splash));
  uitest::PumpUntilIdle();
}

}  // namespace
