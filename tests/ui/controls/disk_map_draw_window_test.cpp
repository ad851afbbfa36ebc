// The disk map's pictures pixel by pixel, drawn into a bitmap as the views
// draw them: the raised bar, each box's coloured strip and sunken body, the
// used-space fill, the selection, the extended partition's frame, the
// legend's swatches, and which labels were cut.
#include <wx/dcmemory.h>
#include <wx/imagpng.h>

#include <string>
#include <vector>

#include "ui/controls/bevel_rect.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/support/disk_views.h"
#include "ui/support/window/window_test.h"

namespace {

using namespace diskviews;
using uitest::ColourText;
using uitest::PixelAt;
using uitest::SameColour;

constexpr UINT64 kMiB = 0x100000;

// Probes that expect this colour prove a pixel was left untouched, which holds only while none of
// the drawn colours is magenta too.
const wxColour kPaper(255, 0, 255);  // where nothing was drawn

// Fills only what these pictures need: kind, number, start and length. The two offsets are signed
// in the partition entry, hence the casts.
PartitionDesc Part(int type, UINT64 start, UINT64 length, DWORD index) {
  PartitionDesc p;
  p.Type = type;
  p.Index = index;
  p.Entry.StartingOffset.QuadPart = static_cast<INT64>(start);
  p.Entry.PartitionLength.QuadPart = static_cast<INT64>(length);
  return p;
}

// Draws into a bitmap of `size` on magenta paper and gives its pixels.
template <typename Draw>
wxImage Drawn(wxSize size, Draw draw) {
  // 24 bits leaves out an alpha channel, so a pixel read back is plain red, green and blue.
  wxBitmap bitmap(size, 24);
  {
    // The inner scope matters: the device context has to be destroyed, which releases the bitmap,
    // before the bitmap is converted to an image below.
    wxMemoryDC dc(bitmap);
    // Clear() paints with the background brush, so the brush has to be set first for the paper to
    // be magenta.
    dc.SetBackground(wxBrush(kPaper));
    dc.Clear();
    // Font and text colour are fixed here so that label widths and the search for black caption
    // pixels do not depend on a context's defaults.
    dc.SetFont(*wxNORMAL_FONT);
    dc.SetTextForeground(*wxBLACK);
    draw(dc);
  }
  return bitmap.ConvertToImage();
}

// Kept beside the screenshots for a person to look at.
void SavePicture(const wxImage& image, const std::string& name) {
  // wxImage can write PNG only once a handler is registered. The list of handlers is global to the
  // process and takes ownership of the new object, so the lookup first keeps several tests from
  // adding it repeatedly.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  const std::string path = uitest::ScreenshotFolder() + "/" + name + ".png";
  // A picture that cannot be written fails the test but does not end it, so the pixel probes after
  // it still run.
  EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG)) << path;
}

// One expected pixel: `what` names it in the failure message, and `at` is in image coordinates,
// not relative to a box.
struct Probe {
  const char* what;
  wxPoint at;
  wxColour expected;
};

// Uses non-fatal checks, so one run reports every wrong pixel with its place and both colours.
// That pattern usually tells a shifted frame from a wrong colour.
void ExpectPixels(const wxImage& image, const std::vector<Probe>& probes) {
  for (const Probe& p : probes)
    EXPECT_TRUE(SameColour(PixelAt(image, p.at), p.expected))
        << p.what << " at (" << p.at.x << ", " << p.at.y << "): " << ColourText(PixelAt(image, p.at)) << " instead of "
        << ColourText(p.expected);
}

class DiskMapDrawTest : public uitest::WindowTest {
 protected:
  // The base fixture is set up before the disk map's resources and torn down after them; TearDown
  // mirrors this order.
  void SetUp() override {
    WindowTest::SetUp();
    InitDiskMapResources();
  }
  void TearDown() override {
    FreeDiskMapResources();
    WindowTest::TearDown();
  }
};

// The rectangle (2, 3, 10, 6) covers x 2 to 11 and y 3 to 8. The light lines take the top row up
// to x 10 and the left column down to y 7; the dark ones take the right column and the bottom row
// from x 3. That leaves (2, 8) to neither, and the top-right corner to the dark colour.
TEST_F(DiskMapDrawTest, BevelsLeaveTheBottomLeftPixelAndSelectTheDarkPen) {
  wxColour penColour;
  const wxImage image = Drawn(wxSize(20, 20), [&](wxDC& dc) {
    DrawBevelRect(dc, wxRect(2, 3, 10, 6), kWhite, kGrey);
    // Read inside the callback because the device context no longer exists once Drawn returns.
    penColour = dc.GetPen().GetColour();
  });
  // The pen left selected is part of what is checked: code drawing after a bevel without choosing
  // a pen gets the dark one.
  EXPECT_EQ(penColour, kGrey);
  ExpectPixels(image, {
                          {"top-left", {2, 3}, kWhite},
                          {"top row", {10, 3}, kWhite},
                          {"top-right is dark", {11, 3}, kGrey},
                          {"left column", {2, 7}, kWhite},
                          {"bottom-left stays unpainted", {2, 8}, kPaper},
                          {"bottom row", {3, 8}, kGrey},
                          {"bottom-right", {11, 8}, kGrey},
                          {"right column", {11, 5}, kGrey},
                          {"inside", {5, 5}, kPaper},
                          {"outside right", {12, 5}, kPaper},
                          {"outside below", {5, 9}, kPaper},
                      });
}

// One picture holds every kind of box, so the probes can also check how neighbours and the
// extended frame overlap. All positions are taken from the laid-out rectangles, because the widths
// depend on the sizes.
TEST_F(DiskMapDrawTest, BoxesShowTheirKindUsedSpaceSelectionAndTheExtendedFrame) {
  DiskDesc disk;
  disk.Number = 0;
  disk.Description = L"Probe";
  disk.Length = 1024 * kMiB;
  disk.Alignment = 1;
  // 255 * 63 * 512 is 8225280 bytes, a little under 8 MiB. The spaces of 99, 290 and 123 MiB left
  // below are well above that cylinder and show as gaps; the single MiB between the two logical
  // drives does not.
  disk.TracksPerCylinder = 255;
  disk.SectorsPerTrack = 63;
  disk.BytesPerSector = 512;
  PartitionDesc extended = Part(PT_EXTENDED, 400 * kMiB, 500 * kMiB, 2);
  extended.Children = {Part(PT_LOGICAL, 401 * kMiB, 200 * kMiB, 5), Part(PT_LOGICAL, 602 * kMiB, 8 * kMiB, 6)};
  disk.Partitions = {Part(PT_PRIMARY, kMiB, 300 * kMiB, 1), extended};
  DiskViewModel model;
  ASSERT_EQ(BuildDiskViewModel(model, disk, 0), 0u);
  model.LayoutPartitions(wxRect(6, 6, 800, 120), wxRect(6, 6, 800, 24));
  // p1, gap, e2[l5 l6 gap], gap
  ASSERT_EQ(model.Partitions.size(), 4u);
  // These references point into the model's vectors, so nothing may add or remove items until the
  // last check.
  PartitionViewItem& primary = model.Partitions[0];
  PartitionViewItem& gap = model.Partitions[1];
  PartitionViewItem& ext = model.Partitions[2];
  ASSERT_EQ(ext.Children.size(), 3u);
  PartitionViewItem& logical = ext.Children[0];
  PartitionViewItem& small = ext.Children[1];
  primary.UsedRatio = 0.5;
  gap.UsedRatio = 0.5;  // a gap never shows a fill
  // A ratio this small comes to less than one pixel, so the probes below see the minimum fill: 4
  // px, from l.x + 5 to l.x + 8.
  logical.UsedRatio = 0.0001;
  // A logical drive and its extended partition are both selected, since their dashed frames start
  // at different offsets: (2, 11) in the drive's box, below its strip, and (2, 2) on the extended
  // frame.
  logical.Highlighted = true;
  ext.Highlighted = true;
  primary.Labels[0].Text = "SYSTEM (C:)";
  small.Labels[0].Text = "A label far wider than this small box";

  const wxImage image = Drawn(wxSize(820, 140), [&](wxDC& dc) { DrawDiskViewModel(dc, model); });
  SavePicture(image, "DiskMapDrawTest.Boxes");

  const wxRect& bar = model.BarRect;
  const wxRect& p = primary.Rect;
  const wxRect& g = gap.Rect;
  const wxRect& l = logical.Rect;
  const wxRect& e = ext.Rect;
  // The fill's room starts 5 px inside the box and ends 5 px before its other edge, hence the 10
  // taken off before halving for the ratio 0.5.
  const int primaryFill = (p.width - 10) / 2;
  // The vertical offsets rest on a box 84 px high: a bar of 120 less a header of 24 and two
  // margins of 6. Row 0 to 8 is the strip, 9 to 82 the body's outer frame, and 83 stays free. The
  // sunken frame lies 4 px inside the body, so its rows are 13 and 78 and the fill starts at row
  // 14. A change of bar or header height moves these numbers.
  ExpectPixels(image, {
                          {"bar top-left", {bar.x, bar.y}, kWhite},
                          {"bar right", {bar.GetRight(), bar.y + 50}, kGrey},
                          {"bar bottom-left unpainted", {bar.x, bar.GetBottom()}, kPaper},
                          {"bar bottom", {bar.x + 1, bar.GetBottom()}, kGrey},
                          {"strip raised", {p.x, p.y}, kWhite},
                          {"strip top-right", {p.GetRight(), p.y}, kGrey},
                          {"strip outline", {p.x + 1, p.y + 1}, kGrey},
                          {"primary strip", {p.x + 2, p.y + 2}, kPrimary},
                          {"primary strip middle", {p.x + p.width / 2, p.y + 5}, kPrimary},
                          {"primary strip last row", {p.x + 2, p.y + 7}, kPrimary},
                          {"strip bottom outline", {p.x + 2, p.y + 8}, kGrey},
                          {"body frame left", {p.x, p.y + 40}, kGrey},
                          {"body frame right", {p.GetRight(), p.y + 40}, kGrey},
                          {"body frame bottom", {p.x + 20, p.y + 82}, kGrey},
                          {"the box's last row stays free", {p.x + 20, p.GetBottom()}, kPaper},
                          {"sunken top-left", {p.x + 4, p.y + 13}, kGrey},
                          {"sunken right", {p.GetRight() - 4, p.y + 40}, kWhite},
                          {"sunken bottom", {p.x + 20, p.y + 78}, kWhite},
                          {"between the frames", {p.x + 1, p.y + 40}, kPaper},
                          {"used fill starts", {p.x + 5, p.y + 14}, kUsed},
                          {"used fill ends", {p.x + 5 + primaryFill - 1, p.y + 60}, kUsed},
                          {"free space after the fill", {p.x + 5 + primaryFill, p.y + 60}, kPaper},
                          {"gap strip", {g.x + 2, g.y + 2}, kUnallocated},
                          {"gap without fill", {g.x + 5, g.y + 14}, kPaper},
                          {"logical strip", {l.x + 2, l.y + 2}, kLogical},
                          {"a tiny used ratio still fills 4 px", {l.x + 5 + 3, l.y + 30}, kUsed},
                          {"and no more", {l.x + 5 + 4, l.y + 30}, kPaper},
                          {"selection, 2 px inside the outer frame", {l.x + 2, l.y + 11}, kHighlight},
                          {"selection is 2 px wide", {l.x + 3, l.y + 12}, kHighlight},
                          {"selection's dash ends", {l.x + 2 + 5, l.y + 11}, kHighlight},
                          {"selection's gap", {l.x + 2 + 6, l.y + 11}, kPaper},
                          {"selection's left side", {l.x + 2, l.y + 11 + 2}, kHighlight},
                          {"selection's right side", {l.GetRight() - 2, l.y + 11 + 2}, kHighlight},
                          {"extended frame top-left", {e.x, e.y}, kExtended},
                          {"extended frame is 5 px", {e.x + 4, e.y + 4}, kExtended},
                          {"extended frame left of the drives", {e.x + 4, e.y + 60}, kExtended},
                          {"extended frame below the drives", {e.x + 30, e.GetBottom()}, kExtended},
                          {"extended frame right", {e.GetRight(), e.y + 60}, kExtended},
                          {"logical drives over the frame", {l.x, l.y}, kWhite},
                          {"extended selection", {e.x + 2, e.y + 2}, kHighlight},
                          {"extended selection's inner row", {e.x + 3, e.y + 3}, kHighlight},
                          {"extended selection leaves the frame's outer pixels", {e.x + 1, e.y + 1}, kExtended},
                          {"above the extended box", {e.x + 10, e.y - 1}, kPaper},
                          {"the boxes stand 5 px lower", {p.x, p.y - 1}, kPaper},
                      });

  // Rows lie in the body less 2 px each side, 20 px apart.
  const wxRect body(p.x + 4 + 2, p.y + 9 + 4, p.width - 8 - 4, p.height - 10 - 8);
  // Three rows of 20 px need 60 of the body's 66 px.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(primary.Labels[k].Rect, wxRect(body.x, body.y + 20 * k, body.width, 20)) << k;
  EXPECT_TRUE(primary.Labels[0].Fits);
  EXPECT_TRUE(primary.Labels[2].Fits);  // empty
  // Fits is false for a text wider than its row; the next check shows that such a text is also
  // clipped when drawn.
  EXPECT_FALSE(small.Labels[0].Fits);
  EXPECT_TRUE(gap.Labels[1].Fits);
  // The cut text stays inside its box: nothing of it reaches the next box.
  const wxRect& next = ext.Children[2].Rect;
  // The point is the first column inside the neighbour's sunken frame, at the height of its first
  // label row. That neighbour is a gap, so no fill could hide spilled text there.
  EXPECT_TRUE(SameColour(PixelAt(image, next.x + 5, next.y + 20), kPaper));
  // The caption sits in the header.
  bool inked = false;
  // Starts 4 px inside the bar to miss its bevel. One matching pixel in the 56 by 16 px patch is
  // enough and ends both loops, so the exact shape of the letters does not matter.
  for (int x = bar.x + 4; x < bar.x + 60 && !inked; ++x)
    for (int y = bar.y + 4; y < bar.y + 20 && !inked; ++y) inked = SameColour(PixelAt(image, x, y), *wxBLACK, 60);
  EXPECT_TRUE(inked) << "no caption text in the header";
}

TEST_F(DiskMapDrawTest, LegendSwatchesStandOneStepApartWithOrWithoutUsedSpace) {
  // In drawing order. The used-space colour has to stay last, because the legend without it is
  // checked as the first four entries.
  const wxColour colours[] = {kUnallocated, kPrimary, kExtended, kLogical, kUsed};
  // 125 pixels unless a label needs more: no label reaches the next swatch.
  int step = 0;
  // The picture is thrown away; the call only supplies a context with the same font as the real
  // drawing, so the step measured here matches the one used there.
  Drawn(wxSize(10, 10), [&](wxDC& dc) {
    step = DiskLegendStep(dc);
    // 10 px of swatch and 2 px of space come before each label, and the label has to end before
    // the next swatch starts.
    for (const DiskLegendItem& entry : g_DiskLegend) EXPECT_LT(10 + 2 + dc.GetTextExtent(entry.Label).x, step) << entry.Label;
  });
  EXPECT_GE(step, 125);
  for (bool used : {true, false}) {
    SCOPED_TRACE(used ? "with used space" : "without used space");
    // The extra 10 px keep the probe after the fifth swatch, at x 2 + 5 * step, inside the image.
    const wxImage image = Drawn(wxSize(5 * step + 10, 30), [&](wxDC& dc) { DrawDiskLegend(dc, wxRect(0, 0, 5 * step + 10, 30), used); });
    // Deflated by 2: swatches at (2 + step i, 2 + (26 - 10) / 2) = y 10.
    const int shown = used ? 5 : 4;
    // With a step of 125 the swatches start at x 2, 127, 252 and so on. Each is 10 px square, and
    // its sunken frame lies one pixel outside it, from (x - 1, 9) to (x + 10, 20).
    for (int i = 0; i < shown; ++i) {
      const int x = 2 + step * i;
      ExpectPixels(image, {
                              {"swatch", {x, 10}, colours[i]},
                              {"swatch's far corner", {x + 9, 19}, colours[i]},
                              {"sunken frame top-left", {x - 1, 9}, kGrey},
                              {"sunken frame bottom-right", {x + 10, 20}, kWhite},
                              {"sunken frame bottom-left unpainted", {x - 1, 20}, kPaper},
                              {"outside the swatch", {x + 11, 10}, kPaper},
                          });
    }
    // No hole where "Used space" would be, and nothing after the last.
    EXPECT_TRUE(SameColour(PixelAt(image, 2 + step * shown, 14), kPaper));
  }
}

}  // namespace
