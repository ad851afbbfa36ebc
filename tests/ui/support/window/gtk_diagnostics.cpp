#include "ui/support/window/gtk_diagnostics.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include <wx/dynlib.h>

namespace uitest {
namespace {

// GLib's structured log writer, as GLib declares it: the functions are
// GLib's own, found in the program, which has them loaded with the toolkit.
// GTK logs through the writer (and so does every plain g_log call).
struct LogField {
  const char* key;
  const void* value;
  std::ptrdiff_t length;  // -1: a NUL-terminated text
};
using Writer = int (*)(int level, const LogField* fields, std::size_t count, void* data);
using SetWriter = void (*)(Writer writer, void* data, void (*destroy)(void*));
constexpr int kLevelCritical = 1 << 3;  // G_LOG_LEVEL_CRITICAL
constexpr int kLevelWarning = 1 << 4;   // G_LOG_LEVEL_WARNING

std::mutex g_mutex;
std::vector<GtkDiagnostic> g_diagnostics;
Writer g_defaultWriter = nullptr;  // g_log_writer_default: prints as before
bool g_installed = false;

std::string FieldText(const LogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(field.length));
}

int Record(int level, const LogField* fields, std::size_t count, void* data) {
  if ((level & (kLevelCritical | kLevelWarning)) != 0) {
    GtkDiagnostic diagnostic{"", (level & kLevelCritical) != 0, ""};
    for (std::size_t i = 0; i < count; ++i) {
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) diagnostic.domain = FieldText(fields[i]);
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) diagnostic.message = FieldText(fields[i]);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_diagnostics.push_back(diagnostic);
  }
  return g_defaultWriter(level, fields, count, data);
}

}  // namespace

void InstallGtkDiagnostics() {
  if (g_installed) return;
  g_installed = true;
  wxDynamicLibrary program;
  program.Attach(wxDynamicLibrary::GetProgramHandle());
  auto set = reinterpret_cast<SetWriter>(program.GetSymbol("g_log_set_writer_func"));
  g_defaultWriter = reinterpret_cast<Writer>(program.GetSymbol("g_log_writer_default"));
  program.Detach();
  // Once per process, before anything is logged.
  if (set != nullptr && g_defaultWriter != nullptr) set(Record, nullptr, nullptr);
}

std::vector<GtkDiagnostic> GtkDiagnostics() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_diagnostics;
}

void ClearGtkDiagnostics() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_diagnostics.clear();
}

std::string DiagnosticText(const std::vector<GtkDiagnostic>& diagnostics) {
  std::string text;
  for (const GtkDiagnostic& d : diagnostics)
    text += d.domain + (d.critical ? "-CRITICAL **: " : "-WARNING **: ") + d.message + "\n";
  return text;
}

}  // namespace uitest
