// The translations loader over the message catalogs compiled into the
// program: a catalog of domain D for language L is the resource "D_L", with
// every character of D that is not a letter or a digit read as '_' (the
// toolkit's own "wxstd-3.2" is "WXSTD_3_2_ZH_CN").
// Only the exact languages "zh_CN" and "zh_TW" are answered. The toolkit also
// asks for "zh_TW.UTF-8" and for the bare "zh"; answering "zh" would give a
// Traditional Chinese user the Simplified catalog.
#pragma once

#include <wx/arrstr.h>
#include <wx/translation.h>

class CEmbeddedTranslationsLoader : public wxTranslationsLoader {
 public:
  wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString& lang) override;
  wxArrayString GetAvailableTranslations(const wxString& domain) const override;
};
