// The UI language: chosen once at start-up from the system's language (or,
// when the system cannot tell, the one saved at the last exit), with the
// toolkit locale for it and the program's catalog "trovex" loaded from the
// resources; saved at exit. The saved value is "wxTranslation_Language" in
// the application's configuration: ~/.<app name> is written, and
// /etc/<app name>.conf is read beneath it.
#pragma once

#include <wx/string.h>

class wxAppConsole;
class wxFileConfig;
class wxLocale;

class CLanguageHelper {
 public:
  // `locale` (owned) is the one already made, if any.
  explicit CLanguageHelper(wxAppConsole* app, wxLocale* locale = nullptr);
  // Saves unless Save ran since the last Load, then deletes the locale. The
  // application object saves in OnExit: its own destructor runs when the
  // toolkit no longer has an application, whose name the configuration's
  // folder is found by on Windows.
  ~CLanguageHelper();
  CLanguageHelper(const CLanguageHelper&) = delete;
  CLanguageHelper& operator=(const CLanguageHelper&) = delete;

  // `language` is a wxLanguage, normally wxLocale::GetSystemLanguage(). True
  // when the program's catalog was loaded; false leaves the English texts.
  bool Load(int language);
  // Writes the current language (1, unknown, when there is no locale); only
  // after Load ran, so that a start-up that ended before choosing a language
  // keeps the one saved.
  void Save();

  // Where the configuration lives; empty names take the defaults above.
  void SetConfigFiles(const wxString& local, const wxString& global);

 private:
  wxFileConfig* OpenConfig() const;

  wxAppConsole* m_App;
  wxLocale* m_Locale;
  bool m_LoadRan = false;
  bool m_Saved = false;
  wxString m_LocalFile;
  wxString m_GlobalFile;
};
