/*
 * Serves message catalogs from the program's resources; loading and listing share one lookup, so a
 * language is listed only when its catalog is found.
 */
#include "ui/app/embedded_translations.h"

#include "resources/resources.h"

namespace {

const char* const kLanguages[] = {"zh_CN", "zh_TW"};

bool FindCatalog(const wxString& domain, const wxString& lang, TrxResource* catalog) {
  bool known = false;
  for (const char* name : kLanguages) known = known || lang == name;
  if (!known || domain.empty()) return false;
  wxString name;
  // Domains that differ only in punctuation share a resource: "a-b" and "a.b" with "zh_CN" both
  // look up "a_b_zh_CN".
  for (wxUniChar c : domain) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : wxUniChar('_');
  }
  return TrxFindResource((name + "_" + lang).utf8_str(), catalog);
}

}  // namespace

wxMsgCatalog* CEmbeddedTranslationsLoader::LoadCatalog(const wxString& domain, const wxString& lang) {
  TrxResource catalog;
  // Null tells the toolkit that this loader has no such catalog.
  if (!FindCatalog(domain, lang, &catalog)) return nullptr;
  // The bytes live as long as the program, so the catalog need not copy them.
  return wxMsgCatalog::CreateFromData(
      wxScopedCharBuffer::CreateNonOwned(reinterpret_cast<const char*>(catalog.data), catalog.size), domain);
}

wxArrayString CEmbeddedTranslationsLoader::GetAvailableTranslations(const wxString& domain) const {
  wxArrayString available;
  TrxResource catalog;
  for (const char* name : kLanguages) {
    // Only the lookup's success counts here; the catalog's bytes are not read.
    if (FindCatalog(domain, name, &catalog)) available.push_back(name);
  }
  return available;
}
