#include "ui/app/language_helper.h"

#include <memory>

#include <wx/app.h>
#include <wx/fileconf.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include "ui/app/embedded_translations.h"

namespace {

const char kLanguageValue[] = "wxTranslation_Language";
const char kDomain[] = "trovex";

}  // namespace

CLanguageHelper::CLanguageHelper(wxAppConsole* app, wxLocale* locale) : m_App(app), m_Locale(locale) {}

CLanguageHelper::~CLanguageHelper() {
  if (!m_Saved) Save();
  delete m_Locale;
}

void CLanguageHelper::SetConfigFiles(const wxString& local, const wxString& global) {
  m_LocalFile = local;
  m_GlobalFile = global;
}

wxFileConfig* CLanguageHelper::OpenConfig() const {
  const wxString name = m_App != nullptr ? m_App->GetAppName() : wxString(kDomain);
  return new wxFileConfig(name, wxEmptyString, m_LocalFile, m_GlobalFile,
                          wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
}

bool CLanguageHelper::Load(int language) {
  m_LoadRan = true;
  m_Saved = false;
  if (language == wxLANGUAGE_UNKNOWN) {
    // The configuration files come from outside: a file that does not parse
    // or a value that names no language leaves the English texts, quietly.
    wxLogNull quiet;
    std::unique_ptr<wxFileConfig> config(OpenConfig());
    long saved = wxLANGUAGE_UNKNOWN;
    if (!config->Read(kLanguageValue, &saved, long(wxLANGUAGE_UNKNOWN))) return false;
    if (saved == wxLANGUAGE_UNKNOWN || wxLocale::GetLanguageInfo(int(saved)) == nullptr) return false;
    language = int(saved);
  }

  delete m_Locale;
  m_Locale = new wxLocale;
  {
    // A language whose system locale is not installed logs "Cannot set
    // locale..." here, which the GUI log would show as a dialog at start-up;
    // the program's texts are translated all the same.
    wxLogNull quiet;
    // Not the toolkit's own catalog from the system's folders: that would
    // give its stock labels in a language the program does not speak, beside
    // the program's English texts. It comes from the resources below.
    m_Locale->Init(language, wxLOCALE_DONT_LOAD_DEFAULT);
  }
  wxTranslations* translations = wxTranslations::Get();
  if (translations == nullptr) return false;
  translations->SetLoader(new CEmbeddedTranslationsLoader);
  translations->AddStdCatalog();
  // AddCatalog also succeeds, with nothing loaded, for the language of the
  // English keys: what counts is whether the catalog is there.
  m_Locale->AddCatalog(kDomain);
  return translations->IsLoaded(kDomain);
}

void CLanguageHelper::Save() {
  if (!m_LoadRan) return;
  m_Saved = true;
  // A write that fails at exit is not reported.
  wxLogNull quiet;
  std::unique_ptr<wxFileConfig> config(OpenConfig());
  config->Write(kLanguageValue, long(m_Locale != nullptr ? m_Locale->GetLanguage() : wxLANGUAGE_UNKNOWN));
  config->Flush();
}
