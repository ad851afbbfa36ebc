// Painting disk view models and the colour legend with the shared brushes,
// and the legend's table.
#include <algorithm>

#include <wx/brush.h>
#include <wx/pen.h>
#include <wx/translation.h>

#include "ui/controls/bevel_rect.h"
#include "ui/controls/disk_map.h"

namespace {

const wxColour kWhite(255, 255, 255);
const wxColour kGrey(128, 128, 128);
const wxColour kUnallocatedColour(64, 192, 64);
const wxColour kPrimaryColour(0, 0, 128);
const wxColour kExtendedColour(128, 192, 192);
const wxColour kLogicalColour(0, 0, 255);
const wxColour kUsedColour(224, 224, 224);
const wxColour kHighlightColour(224, 16, 80);

constexpr int kStripHeight = 10;   // the coloured strip on top of a box
constexpr int kBodyTop = 9;        // the body overlaps the strip's last row
constexpr int kBodyInset = 4;      // the sunken area inside the body's frame
constexpr int kTextInset = 2;      // horizontal room between the frame and the text
constexpr int kRowHeight = 20;
constexpr int kHighlightDash = 6;  // the highlight's short dashes
constexpr int kHighlightGap = 3;
constexpr int kLegendStep = 125;
constexpr int kLegendSwatch = 10;
constexpr int kLegendLabelWidth = 117;

wxBrush* g_PrimaryBrush = nullptr;
wxBrush* g_LogicalBrush = nullptr;
wxBrush* g_UnallocatedBrush = nullptr;
wxBrush* g_UsedBrush = nullptr;
wxPen* g_ExtendedPen = nullptr;
wxPen* g_HighlightPen = nullptr;

// The shared object, or one made for this paint when the resources are not
// set up (a view drawn before start-up finished).
wxBrush SharedBrush(const wxBrush* shared, const wxColour& colour) {
  return shared != nullptr ? *shared : wxBrush(colour, wxBRUSHSTYLE_SOLID);
}
wxPen SharedPen(const wxPen* shared, const wxColour& colour, int width) {
  return shared != nullptr ? *shared : wxPen(colour, width, wxPENSTYLE_SOLID);
}

// Frames drawn with a wide pen on Windows lie centred on the rectangle's
// edges; here the same pixels are filled, inside `rect`.
void DrawPenFrame(wxDC& dc, const wxRect& rect, const wxPen& pen) {
  const bool dashed = pen.GetStyle() != wxPENSTYLE_SOLID;
  FillFrame(dc, rect, pen.GetWidth(), wxBrush(pen.GetColour(), wxBRUSHSTYLE_SOLID), dashed ? kHighlightDash : 0,
            dashed ? kHighlightGap : 0);
}

void DrawHighlight(wxDC& dc, const wxRect& rect) {
  DrawPenFrame(dc, rect, g_HighlightPen != nullptr ? *g_HighlightPen
                                                   : wxPen(kHighlightColour, 2, wxPENSTYLE_SHORT_DASH));
}

void DrawExtendedItem(wxDC& dc, const PartitionViewItem& item) {
  // The 5-px pen around the box deflated by 2 px covers exactly the box's
  // outer 5 px, the band a click on the frame hits.
  const wxPen pen = SharedPen(g_ExtendedPen, kExtendedColour, 5);
  DrawPenFrame(dc, item.Rect, pen);
  if (item.Highlighted) DrawHighlight(dc, wxRect(item.Rect).Deflate(2));
}

// Lays out and draws the three rows inside the body, clipped to it.
void DrawItemLabels(wxDC& dc, PartitionViewItem& item, const wxRect& body) {
  const bool drawable = body.width > 0 && body.height > 0;
  if (drawable) dc.SetClippingRegion(body);
  for (int k = 0; k < 3; ++k) {
    PartitionLabel& label = item.Labels[k];
    label.Rect = wxRect(body.x, body.y + kRowHeight * k, body.width, kRowHeight);
    if (label.Text.empty()) {
      label.Fits = true;
      continue;
    }
    if (!drawable) {
      label.Fits = false;
      continue;
    }
    wxRect bounds;
    dc.DrawLabel(label.Text, wxNullBitmap, label.Rect, wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL, -1, &bounds);
    label.Fits = bounds.width == 0 || label.Rect.Contains(bounds);
  }
  if (drawable) dc.DestroyClippingRegion();
}

wxBrush KindBrush(int type, const wxBrush& current) {
  switch (type) {
    case PT_UNALLOCATED: return SharedBrush(g_UnallocatedBrush, kUnallocatedColour);
    case PT_PRIMARY: return SharedBrush(g_PrimaryBrush, kPrimaryColour);
    case PT_LOGICAL: return SharedBrush(g_LogicalBrush, kLogicalColour);
    default: return current;
  }
}

}  // namespace

DiskLegendItem g_DiskLegend[kDiskLegendCount] = {
    {kUnallocatedColour, wxString()}, {kPrimaryColour, wxString()}, {kExtendedColour, wxString()},
    {kLogicalColour, wxString()},     {kUsedColour, wxString()},
};

void InitDiskMapResources() {
  FreeDiskMapResources();  // a second call must not leak the first set
  g_DiskLegend[0].Label = _("Unallocated");
  g_DiskLegend[1].Label = _("Primary partition");
  g_DiskLegend[2].Label = _("Extended partition");
  g_DiskLegend[3].Label = _("Logical drive");
  g_DiskLegend[4].Label = _("Used space");
  g_PrimaryBrush = new wxBrush(kPrimaryColour, wxBRUSHSTYLE_SOLID);
  g_LogicalBrush = new wxBrush(kLogicalColour, wxBRUSHSTYLE_SOLID);
  g_UnallocatedBrush = new wxBrush(kUnallocatedColour, wxBRUSHSTYLE_SOLID);
  g_UsedBrush = new wxBrush(kUsedColour, wxBRUSHSTYLE_SOLID);
  g_ExtendedPen = new wxPen(kExtendedColour, 5, wxPENSTYLE_SOLID);
  g_HighlightPen = new wxPen(kHighlightColour, 2, wxPENSTYLE_SHORT_DASH);
}

void FreeDiskMapResources() {
  for (DiskLegendItem& entry : g_DiskLegend) entry.Label.clear();
  for (wxBrush** brush : {&g_PrimaryBrush, &g_LogicalBrush, &g_UnallocatedBrush, &g_UsedBrush}) {
    delete *brush;
    *brush = nullptr;
  }
  for (wxPen** pen : {&g_ExtendedPen, &g_HighlightPen}) {
    delete *pen;
    *pen = nullptr;
  }
}

void DrawDiskViewModel(wxDC& dc, DiskViewModel& model) {
  dc.DrawText(model.Caption, model.HeaderRect.x + 4, model.HeaderRect.y + 4);
  DrawBevelRect(dc, model.BarRect, kWhite, kGrey);
  DrawPartitionItems(dc, model.Partitions);
}

void DrawPartitionItems(wxDC& dc, std::vector<PartitionViewItem>& items) {
  for (PartitionViewItem& item : items) {
    DrawPartitionItem(dc, item);
    if (item.RealPartition.Type == PT_EXTENDED) DrawPartitionItems(dc, item.Children);
  }
}

void DrawPartitionItem(wxDC& dc, PartitionViewItem& item) {
  const int type = item.RealPartition.Type;
  if (type == PT_EXTENDED) {
    DrawExtendedItem(dc, item);
    return;
  }
  const wxRect& r = item.Rect;
  const wxRect strip(r.x, r.y, r.width, kStripHeight);
  DrawBevelRect(dc, strip, kWhite, kGrey);
  // The strip's inside: a grey outline round the kind's colour.
  const wxRect inside = wxRect(strip).Deflate(1);
  FillPixelRect(dc, inside, kGrey);
  FillPixelRect(dc, wxRect(inside).Deflate(1), KindBrush(type, dc.GetBrush()));

  wxRect body(r.x, r.y + kBodyTop, r.width, r.height - kStripHeight);
  DrawBevelRect(dc, body, kGrey, kGrey);
  body.Deflate(kBodyInset);
  DrawBevelRect(dc, body, kGrey, kWhite);
  if (type != PT_UNALLOCATED && item.UsedRatio != 0.0) {
    // At least 4 px so that a nearly empty volume still shows its fill, but
    // never past the sunken frame of a narrow box.
    const int room = body.width - 2;
    const int used = std::min(room, std::max(4, static_cast<int>(room * item.UsedRatio)));
    FillPixelRect(dc, wxRect(body.x + 1, body.y + 1, used, body.height - 2), SharedBrush(g_UsedBrush, kUsedColour));
  }
  if (item.Highlighted) DrawHighlight(dc, wxRect(body).Inflate(2));
  DrawItemLabels(dc, item, wxRect(body).Deflate(kTextInset, 0));
}

// One equal step for every entry keeps the swatches in columns.
int DiskLegendStep(wxDC& dc) {
  int widest = 0;
  for (const DiskLegendItem& entry : g_DiskLegend) widest = std::max(widest, dc.GetTextExtent(entry.Label).x);
  return std::max(kLegendStep, kLegendSwatch + 2 + widest + 12);
}

void DrawDiskLegend(wxDC& dc, const wxRect& rect, bool showUsedSpace) {
  const wxRect area = wxRect(rect).Deflate(2);
  const int step = DiskLegendStep(dc);
  const int labelWidth = step - kLegendSwatch - 2;
  int x = area.x;
  for (const DiskLegendItem& entry : g_DiskLegend) {
    if (!showUsedSpace && entry.Colour == kUsedColour) continue;
    const wxRect swatch(x, area.y + (area.height - kLegendSwatch) / 2, kLegendSwatch, kLegendSwatch);
    FillPixelRect(dc, swatch, entry.Colour);
    DrawBevelRect(dc, wxRect(swatch).Inflate(1), kGrey, kWhite);
    dc.DrawLabel(entry.Label, wxRect(x + kLegendSwatch + 2, area.y, labelWidth, area.height),
                 wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
    x += step;
  }
}
