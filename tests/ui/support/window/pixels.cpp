/*
 * Turns what a window shows into a wxImage, and probes, compares and saves its pixels. Snapshot
 * raises and repaints the window, pumps events until idle, then lets GTK draw a whole top-level
 * window into a memory picture; if that yields nothing, or for a client area or child window, the
 * pixels are copied from the window's DC. ShownNow goes straight to the copy after pumping, with
 * no repaint request. SaveScreenshot writes a whole-window Snapshot as PNG.
 */
#include "ui/support/window/pixels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dynlib.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "support/build_trees.h"
#include "ui/support/window/event_pump.h"

namespace uitest {

namespace {

// GTK gives a top-level window's DC its client area alone, below the toolbar
// (the rest of the picture stayed black): the whole window, toolbar and all,
// is drawn by GTK itself into a picture, as it draws it on the screen. The
// toolkit's functions are found in the program, which has them loaded.
struct CairoCalls {
  void* (*createSurface)(int, int, int);
  void* (*create)(void*);
  void (*destroy)(void*);
  void (*destroySurface)(void*);
  void (*flush)(void*);
  unsigned char* (*data)(void*);
  int (*stride)(void*);
  void (*draw)(void*, void*);
  void (*checkResize)(void*);
};

// True only when all nine functions were found, so after a true result the pointers need no
// further checks. Detach gives up the program's own handle before the wxDynamicLibrary destructor
// could unload it.
bool FindCairoCalls(CairoCalls& calls) {
  wxDynamicLibrary program;
  program.Attach(wxDynamicLibrary::GetProgramHandle());
  auto find = [&](const char* name) { return program.GetSymbol(name); };
  calls.createSurface = reinterpret_cast<void* (*)(int, int, int)>(find("cairo_image_surface_create"));
  calls.create = reinterpret_cast<void* (*)(void*)>(find("cairo_create"));
  calls.destroy = reinterpret_cast<void (*)(void*)>(find("cairo_destroy"));
  calls.destroySurface = reinterpret_cast<void (*)(void*)>(find("cairo_surface_destroy"));
  calls.flush = reinterpret_cast<void (*)(void*)>(find("cairo_surface_flush"));
  calls.data = reinterpret_cast<unsigned char* (*)(void*)>(find("cairo_image_surface_get_data"));
  calls.stride = reinterpret_cast<int (*)(void*)>(find("cairo_image_surface_get_stride"));
  calls.draw = reinterpret_cast<void (*)(void*, void*)>(find("gtk_widget_draw"));
  calls.checkResize = reinterpret_cast<void (*)(void*)>(find("gtk_container_check_resize"));
  program.Detach();
  return calls.createSurface && calls.create && calls.destroy && calls.destroySurface && calls.flush && calls.data &&
         calls.stride && calls.draw && calls.checkResize;
}

wxImage DrawTopLevel(wxWindow* window) {
  CairoCalls cairo{};
  const wxSize size = window->GetSize();
  // The empty image makes Snapshot fall back to CopyShown, so a window without a native widget or
  // size is not an error here.
  if (window->GetHandle() == nullptr || size.x <= 0 || size.y <= 0 || !FindCairoCalls(cairo)) return wxImage();
  constexpr int kRgb24 = 1;  // CAIRO_FORMAT_RGB24: 0x00RRGGBB words
  // A resize queued since the last frame (a label changed, a row added) is
  // laid out first: GTK refuses, with a critical message, to draw a window
  // whose size is still to be allocated, and a loaded machine leaves one
  // pending past the idle pump more often.
  cairo.checkResize(window->GetHandle());
  void* surface = cairo.createSurface(kRgb24, size.x, size.y);
  void* context = cairo.create(surface);
  cairo.draw(window->GetHandle(), context);
  cairo.destroy(context);
  // Cairo may hold drawing back, so it has to be flushed before the surface's bytes are read
  // directly.
  cairo.flush(surface);
  wxImage image(size);
  const unsigned char* rows = cairo.data(surface);
  const int stride = cairo.stride(surface);
  for (int y = 0; rows != nullptr && y < size.y; ++y) {
    for (int x = 0; x < size.x; ++x) {
      uint32_t word;
      // Rows lie stride bytes apart, which can be more than 4 * width: with a stride of 400, pixel
      // (3, 2) starts at byte 812. The word is read in native byte order, so the shifts need no
      // endian case: 0x00C4E0F6 gives 196, 224, 246.
      std::memcpy(&word, rows + static_cast<size_t>(y) * stride + 4 * static_cast<size_t>(x), 4);
      image.SetRGB(x, y, (word >> 16) & 0xff, (word >> 8) & 0xff, word & 0xff);
    }
  }
  // The pixel rows belong to the surface, so it is released only after the copy; the return below
  // tests the pointer without reading through it.
  cairo.destroySurface(surface);
  return rows != nullptr ? image : wxImage();
}

}  // namespace

namespace {

wxImage CopyShown(wxWindow* window, bool whole) {
  const wxSize size = whole ? window->GetSize() : window->GetClientSize();
  wxBitmap bitmap(size, 24);
  {
    // The inner block ends the memory DC, and with it the bitmap's selection, before the bitmap is
    // converted.
    wxMemoryDC memory(bitmap);
    std::unique_ptr<wxWindowDC> source(whole ? new wxWindowDC(window) : new wxClientDC(window));
    memory.Blit(0, 0, size.x, size.y, source.get(), 0, 0);
  }
  return bitmap.ConvertToImage();
}

}  // namespace

wxImage Snapshot(wxWindow* window, bool whole) {
  wxTopLevelWindow* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(window));
  if (top != nullptr) top->Raise();
  // Refresh only marks the window as stale and Update paints it at once; pumping then handles what
  // these and Raise have queued.
  window->Refresh();
  window->Update();
  PumpUntilIdle();
  if (whole && window->IsTopLevel()) {
    wxImage drawn = DrawTopLevel(window);
    if (drawn.IsOk()) return drawn;
  }
  return CopyShown(window, whole);
}

wxImage ShownNow(wxWindow* window) {
  PumpUntilIdle();
  return CopyShown(window, false);
}

wxColour PixelAt(const wxImage& image, int x, int y) {
  // A point outside fails the test without ending it; the invalid colour returned matches nothing
  // in SameColour.
  if (!image.IsOk() || x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) {
    ADD_FAILURE() << "pixel (" << x << ", " << y << ") lies outside the snapshot";
    return wxColour();
  }
  return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// The tolerance is inclusive and applies to each channel alone: with 2, (10, 20, 30) matches (12,
// 18, 30) but not (13, 20, 30). Two invalid colours do not match either.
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
  // A variable that is set but empty counts as not set.
  return folder != nullptr && *folder ? std::string(folder) : testsupport::BinaryDir() + "/screenshots";
}

std::string SaveScreenshot(wxWindow* window, const std::string& name) {
  std::string stem = name;
  if (stem.empty()) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    stem = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "screenshot";
  }
  // Parameterised tests have slashes in their names, which would point into subfolders:
  // "Sizes/Grid.Draws/0" becomes "Sizes_Grid.Draws_0".
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  // With an error code the call does not throw; a folder that could not be made shows up as a
  // failed save below.
  std::error_code ignored;
  std::filesystem::create_directories(ScreenshotFolder(), ignored);
  const std::string path = ScreenshotFolder() + "/" + stem + ".png";
  // Saving needs a registered PNG handler; wxImage owns the one added, and the lookup prevents a
  // second.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  wxImage image = Snapshot(window, true);
  EXPECT_TRUE(image.IsOk() && image.SaveFile(path, wxBITMAP_TYPE_PNG)) << "could not save " << path;
  return path;
}

}  // namespace uitest
