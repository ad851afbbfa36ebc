// Pictures, icons and cursors from the resources compiled into the program
// (resources/resources.h), decoded by the toolkit. Each returns an object
// that is not IsOk() when the resource is missing or cannot be decoded, so
// a window shows without the picture instead of failing. Main thread only:
// the first call adds the toolkit's PNG, ICO and CUR decoders.
#pragma once

#include <wx/bitmap.h>
#include <wx/cursor.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>

wxImage TrxLoadImage(const char* name);
wxBitmap TrxLoadBitmap(const char* name);
wxIcon TrxLoadIcon(const char* name);
// Every size an icon resource holds (an .ico may carry several), for SetIcons.
wxIconBundle TrxLoadIconBundle(const char* name);
// A cursor whose hot spot is (hotX, hotY); -1 keeps the one a .cur file
// names (or 0 for other pictures).
wxCursor TrxLoadCursor(const char* name, int hotX = -1, int hotY = -1);
