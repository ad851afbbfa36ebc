// GTK's own complaints in window tests: every warning and critical message
// that GTK, GDK or GLib print while a test runs is kept (and still printed),
// so that the fixture fails a test during which the toolkit was misused.
#pragma once

#include <string>
#include <vector>

namespace uitest {

struct GtkDiagnostic {
  std::string domain;  // "Gtk", "Gdk", "GLib-GObject", ...
  bool critical;       // a critical message; else a warning
  std::string message;
};

// Installed once by the window environment, before the toolkit starts.
void InstallGtkDiagnostics();
// What was printed since the last ClearGtkDiagnostics, oldest first.
std::vector<GtkDiagnostic> GtkDiagnostics();
void ClearGtkDiagnostics();
// The messages as they appear on the terminal, one a line.
std::string DiagnosticText(const std::vector<GtkDiagnostic>& diagnostics);

}  // namespace uitest
