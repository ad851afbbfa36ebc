#include "ui/controls/resource_images.h"

#include <wx/log.h>
#include <wx/mstream.h>

#include "resources/resources.h"

namespace {

void AddDecoders() {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  if (wxImage::FindHandler(wxBITMAP_TYPE_ICO) == nullptr) wxImage::AddHandler(new wxICOHandler);
  if (wxImage::FindHandler(wxBITMAP_TYPE_CUR) == nullptr) wxImage::AddHandler(new wxCURHandler);
}

// Runs `decode` on a stream over the resource's bytes; false when there is
// no such resource. Resources are part of the program, so a failing decoder
// is a build fault that the resource tests catch; at run time it must not
// raise a log dialog.
template <typename Decode>
bool DecodeResource(const char* name, Decode decode) {
  AddDecoders();
  TrxResource resource;
  if (!TrxFindResource(name, &resource) || resource.size == 0) return false;
  wxMemoryInputStream stream(resource.data, resource.size);
  wxLogNull quiet;
  return decode(stream);
}

}  // namespace

wxImage TrxLoadImage(const char* name) {
  wxImage image;
  if (!DecodeResource(name, [&](wxInputStream& stream) { return image.LoadFile(stream, wxBITMAP_TYPE_ANY); })) {
    return wxImage();
  }
  return image;
}

wxBitmap TrxLoadBitmap(const char* name) {
  wxImage image = TrxLoadImage(name);
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

wxIcon TrxLoadIcon(const char* name) {
  wxIcon icon;
  wxBitmap bitmap = TrxLoadBitmap(name);
  if (bitmap.IsOk()) icon.CopyFromBitmap(bitmap);
  return icon;
}

wxIconBundle TrxLoadIconBundle(const char* name) {
  wxIconBundle bundle;
  DecodeResource(name, [&](wxInputStream& stream) {
    bundle.AddIcon(stream, wxBITMAP_TYPE_ANY);
    return true;
  });
  return bundle;
}

wxCursor TrxLoadCursor(const char* name, int hotX, int hotY) {
  wxImage image = TrxLoadImage(name);
  if (!image.IsOk()) return wxCursor();
  if (hotX >= 0) image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_X, hotX);
  if (hotY >= 0) image.SetOption(wxIMAGE_OPTION_CUR_HOTSPOT_Y, hotY);
  return wxCursor(image);
}
