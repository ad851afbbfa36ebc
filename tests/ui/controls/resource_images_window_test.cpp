// Bitmaps, icons and cursors made from the program's resources, and the
// frame's icon set from them.
#include <wx/frame.h>

#include "ui/controls/resource_images.h"
#include "ui/support/window/window_test.h"

namespace {

using ResourceImagesWindowTest = uitest::WindowTest;

TEST_F(ResourceImagesWindowTest, BitmapAndIconKeepTheSizeAndTransparency) {
  wxBitmap bitmap = TrxLoadBitmap("TRX_SAMPLE");
  ASSERT_TRUE(bitmap.IsOk());
  EXPECT_EQ(bitmap.GetSize(), wxSize(16, 16));
  wxImage back = bitmap.ConvertToImage();
  EXPECT_EQ(back.GetRed(2, 2), 208);
  // Depending on the platform, wxBitmap gives transparency back as an alpha channel or as a mask;
  // in either form (12, 12) must be transparent.
  EXPECT_TRUE(back.HasAlpha() ? back.GetAlpha(12, 12) == 0 : back.IsTransparent(12, 12));

  // The lower-case name must find the same resource as TRX_SAMPLE above: the lookup ignores case.
  wxIcon icon = TrxLoadIcon("trx_sample");
  ASSERT_TRUE(icon.IsOk());
  EXPECT_EQ(icon.GetSize(), wxSize(16, 16));
}

TEST_F(ResourceImagesWindowTest, IconBundleGoesOnAFrame) {
  wxIconBundle icons = TrxLoadIconBundle("TRX_SAMPLE");
  ASSERT_FALSE(icons.IsEmpty());
  // FALLBACK_NONE asks for exactly 16 x 16; with a fallback, an icon of another size could pass
  // the check.
  EXPECT_TRUE(icons.GetIcon(wxSize(16, 16), wxIconBundle::FALLBACK_NONE).IsOk());
  auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex");
  frame->SetIcons(icons);
  frame->Show();
  uitest::PumpUntilIdle();
  EXPECT_FALSE(frame->GetIcons().IsEmpty());
}

// GTK on X cannot give a cursor's hot spot back; a window takes the cursor.
TEST_F(ResourceImagesWindowTest, CursorFromAPictureGoesOnAWindow) {
  wxCursor cursor = TrxLoadCursor("TRX_SAMPLE", 7, 9);
  ASSERT_TRUE(cursor.IsOk());
  auto* frame = new wxFrame(nullptr, wxID_ANY, "trovex");
  frame->Show();
  frame->SetCursor(cursor);
  // With the pointer over the frame the cursor is really put to use, not just stored in the
  // window.
  uitest::MovePointer(frame, uitest::CentreOf(frame));
  EXPECT_TRUE(frame->GetCursor().IsOk());
}

TEST_F(ResourceImagesWindowTest, MissingResourcesGiveObjectsThatAreNotOk) {
  EXPECT_FALSE(TrxLoadBitmap("BMP_NO_SUCH_PICTURE").IsOk());
  EXPECT_FALSE(TrxLoadIcon("BMP_NO_SUCH_PICTURE").IsOk());
  EXPECT_TRUE(TrxLoadIconBundle("BMP_NO_SUCH_PICTURE").IsEmpty());
  EXPECT_FALSE(TrxLoadCursor("BMP_NO_SUCH_PICTURE", 15, 15).IsOk());
  // This resource exists but holds no picture; it must end like a missing one, as an empty bundle.
  EXPECT_TRUE(TrxLoadIconBundle("TROVEX_ZH_CN").IsEmpty());
}

}  // namespace
