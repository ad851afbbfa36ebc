// Pictures from the program's resources decode without a display.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/build_trees.h"
#include "ui/controls/resource_images.h"
#include "ui/support/common/log_recorder.h"

namespace {

// The folder in the source tree is the list of names, so a picture added there is tested without a
// change here. Each file's stem must be its resource name: a picture stored under another name
// fails.
TEST(ResourceImages, EveryPictureDecodes) {
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::SourceDir() + "/resources/pictures")) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    wxImage image = TrxLoadImage(name.c_str());
    ASSERT_TRUE(image.IsOk());
    EXPECT_GT(image.GetWidth(), 0);
    EXPECT_GT(image.GetHeight(), 0);
  }
}

TEST(ResourceImages, SamplePicturePixelsAndTransparency) {
  // TRX_SAMPLE: 16 x 16, red, green and blue quarters, the fourth transparent.
  wxImage image = TrxLoadImage("trx_sample");
  ASSERT_TRUE(image.IsOk());
  ASSERT_EQ(image.GetSize(), wxSize(16, 16));
  // GetAlpha below needs an alpha channel to read, so the test stops here without one.
  ASSERT_TRUE(image.HasAlpha());
  struct Probe {
    int x, y;
    unsigned char red, green, blue, alpha;
  };
  for (const Probe& p : {Probe{2, 2, 208, 48, 48, 255}, Probe{12, 2, 48, 160, 48, 255},
                         Probe{2, 12, 48, 80, 208, 255}, Probe{12, 12, 0, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "(" << p.x << ", " << p.y << ")");
    EXPECT_EQ(image.GetAlpha(p.x, p.y), p.alpha);
    // At (12, 12) the alpha is 0; the colour under it is never seen and is left unchecked.
    if (p.alpha == 0) continue;
    EXPECT_EQ(image.GetRed(p.x, p.y), p.red);
    EXPECT_EQ(image.GetGreen(p.x, p.y), p.green);
    EXPECT_EQ(image.GetBlue(p.x, p.y), p.blue);
  }
}

TEST(ResourceImages, MissingOrUndecodableResourceGivesNoImageQuietly) {
  // Messages left by earlier tests in the process would otherwise fail the last check.
  uitest::ClearLog();
  EXPECT_FALSE(TrxLoadImage("BMP_NO_SUCH_PICTURE").IsOk());
  // A catalog is a resource but no picture.
  EXPECT_FALSE(TrxLoadImage("TROVEX_ZH_CN").IsOk());
  // The streamed part runs only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(uitest::LoggedMessages().empty()) << uitest::LoggedMessages().front().text;
}

}  // namespace
