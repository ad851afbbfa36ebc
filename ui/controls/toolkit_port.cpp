/*
 * Fills the gaps wxWidgets leaves on GTK by calling GTK, GDK and cairo directly. The toolbar and
 * tooltip functions look their C functions up by name in the running program, once, on first call,
 * and keep the pointers in statics. A missing symbol makes them give up instead of failing to
 * link.
 */
#include "ui/controls/toolkit_port.h"

#include <sys/stat.h>
#include <unistd.h>

#include <wx/dynlib.h>
#include <wx/filefn.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>

namespace {

// GTK's own functions, found in the program that has them loaded.
template <typename Function>
Function ProgramSymbol(const char* name) {
  wxDynamicLibrary program;
  program.Attach(wxDynamicLibrary::GetProgramHandle());
  // HasSymbol comes first because GetSymbol logs an error for a missing name.
  void* symbol = program.HasSymbol(name) ? program.GetSymbol(name) : nullptr;
  // Without Detach, the destructor would unload the program's own handle.
  program.Detach();
  return reinterpret_cast<Function>(symbol);
}

// Must keep the layout of GTK's GtkAllocation, four ints in this order, since GTK writes straight
// into it.
struct GtkBox {
  int x, y, width, height;
};

}  // namespace

bool ToolScreenRect(wxToolBar* bar, int position, wxRect& rect) {
  static const auto nth = ProgramSymbol<void* (*)(void*, int)>("gtk_toolbar_get_nth_item");
  static const auto allocation = ProgramSymbol<void (*)(void*, GtkBox*)>("gtk_widget_get_allocation");
  static const auto window = ProgramSymbol<void* (*)(void*)>("gtk_widget_get_window");
  static const auto origin = ProgramSymbol<int (*)(void*, int*, int*)>("gdk_window_get_origin");
  if (!nth || !allocation || !window || !origin) return false;
  void* item = nth(bar->GTKGetToolbar(), position);
  if (item == nullptr) return false;
  GtkBox box{};
  allocation(item, &box);
  void* drawn = window(item);
  if (drawn == nullptr) return false;
  int x = 0, y = 0;
  origin(drawn, &x, &y);
  // The allocation is relative to the GDK window: an origin of (100, 50) and a box at (8, 4) give
  // (108, 54).
  rect = wxRect(x + box.x, y + box.y, box.width, box.height);
  return true;
}

void LetPointerThrough(wxWindow* tip) {
  static const auto createRegion = ProgramSymbol<void* (*)()>("cairo_region_create");
  static const auto destroyRegion = ProgramSymbol<void (*)(void*)>("cairo_region_destroy");
  static const auto shapeInput = ProgramSymbol<void (*)(void*, void*)>("gtk_widget_input_shape_combine_region");
  if (!createRegion || !destroyRegion || !shapeInput || tip->GetHandle() == nullptr) return;
  // An empty input shape: the pointer's events go to what lies beneath.
  void* empty = createRegion();
  shapeInput(tip->GetHandle(), empty);
  destroyRegion(empty);
}

void ShowPasswordText(wxTextCtrl* field, bool show) {
  // Toggling the style keeps the text: GTK switches the entry's visibility.
  const long style = field->GetWindowStyleFlag();
  field->SetWindowStyleFlag(show ? style & ~wxTE_PASSWORD : style | wxTE_PASSWORD);
  field->Refresh();
}

bool AddToSystemMenu(wxFrame*, int, const wxString&) { return false; }

bool IsFolderOfThisUserAlone(const wxString& folder) {
  wxStructStat status;
  // Mask 077 covers group and others: 0700 passes, 0750 leaves 050 and fails.
  return wxStat(folder, &status) == 0 && S_ISDIR(status.st_mode) && (status.st_mode & 077) == 0 &&
         status.st_uid == ::geteuid();
}
