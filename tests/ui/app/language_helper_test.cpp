// The UI language: chosen from the system's language, the saved one only when
// the system cannot tell, the program's catalog loaded from the resources
// for exactly zh_CN and zh_TW, and saved at exit only after a choice was made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/stockitem.h>
#include <wx/translation.h>

#include "ui/app/embedded_translations.h"
#include "ui/app/language_helper.h"
#include "ui/support/common/assert_recorder.h"
#include "ui/support/common/log_recorder.h"
#include "ui/support/common/mo_catalog.h"
#include "ui/support/common/scoped_home.h"

namespace {

std::string Translated(const std::string& key) {
  return std::string(wxGetTranslation(wxString::FromUTF8(key)).utf8_str());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string SavedLine(int language) { return "wxTranslation_Language=" + std::to_string(language); }

// The system's language as the toolkit reads it from the environment.
class ScopedLanguage {
 public:
  explicit ScopedLanguage(const char* lang) {
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
      const char* value = std::getenv(name);
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
    if (lang != nullptr) setenv("LANG", lang, 1);
  }
  ~ScopedLanguage() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LanguageHelperTest : public testing::Test {
 protected:
  void SetUp() override {
    wxAppConsole::GetInstance()->SetAppName("trovex");
    uitest::ClearLog();
  }

  // A helper reading this test's files: ~/.trovex in the test's HOME and a
  // global file that stands in for /etc/trovex.conf.
  std::unique_ptr<CLanguageHelper> NewHelper() {
    auto helper = std::make_unique<CLanguageHelper>(wxAppConsole::GetInstance());
    helper->SetConfigFiles(wxEmptyString, wxString::FromUTF8(globalFile()));
    return helper;
  }
  std::string localFile() const { return home_ / ".trovex"; }
  std::string globalFile() const { return home_ / "global-trovex.conf"; }

  uitest::ScopedHome home_;
};

struct SystemCase {
  const char* lang;
  const char* catalog;  // the resource expected to be loaded, or null for English
  // The toolkit's stock labels of the log pane's menu as Debian's catalog of
  // that language has them; English where the program has no catalog.
  const char* copy;
  const char* selectAll;
};

void PrintTo(const SystemCase& c, std::ostream* out) { *out << c.lang; }

class SystemLanguageTest : public LanguageHelperTest, public testing::WithParamInterface<SystemCase> {};

TEST_P(SystemLanguageTest, ChoosesTheCatalogOfTheSystemsLanguage) {
  const SystemCase& c = GetParam();
  ScopedLanguage system(c.lang);
  const int language = wxLocale::GetSystemLanguage();
  ASSERT_NE(language, wxLANGUAGE_UNKNOWN) << c.lang << " is not known (tools/setup.sh makes the locales)";
  {
    auto helper = NewHelper();
    EXPECT_EQ(helper->Load(language), c.catalog != nullptr);
    // The header of the loaded catalog names its language; English has none.
    const wxString header = wxTranslations::Get()->GetHeaderValue("Language", "trovex");
    const uitest::MoCatalog simplified = uitest::EmbeddedCatalog("TROVEX_ZH_CN");
    const uitest::MoCatalog traditional = uitest::EmbeddedCatalog("TROVEX_ZH_TW");
    ASSERT_TRUE(simplified.ok && traditional.ok);
    // The toolkit's own texts speak the program's language, never another one
    // whose catalog the system happens to have.
    EXPECT_EQ(std::string(wxGetStockLabel(wxID_COPY).utf8_str()), c.copy);
    EXPECT_EQ(std::string(wxGetStockLabel(wxID_SELECTALL).utf8_str()), c.selectAll);
    if (c.catalog == nullptr) {
      EXPECT_TRUE(header.empty()) << header;
      for (const auto& [key, value] : simplified.entries) {
        if (!key.empty()) {
          EXPECT_EQ(Translated(key), key);
        }
      }
    } else {
      const uitest::MoCatalog& expected = std::string(c.catalog) == "TROVEX_ZH_CN" ? simplified : traditional;
      const uitest::MoCatalog& other = &expected == &simplified ? traditional : simplified;
      EXPECT_EQ(header, std::string(c.catalog) == "TROVEX_ZH_CN" ? "zh_CN" : "zh_TW");
      for (const auto& [key, value] : expected.entries) {
        if (key.empty()) continue;
        SCOPED_TRACE(key);
        EXPECT_EQ(Translated(key), value);
        // Never the other script's text where the two differ.
        auto theirs = other.entries.find(key);
        if (theirs != other.entries.end() && theirs->second != value) {
          EXPECT_NE(Translated(key), theirs->second);
        }
      }
    }
  }
  // Saved at exit: the language that was loaded.
  EXPECT_NE(ReadText(localFile()).find(SavedLine(language)), std::string::npos) << ReadText(localFile());
  // The global file is only ever read.
  EXPECT_FALSE(std::ifstream(globalFile()).good());
}

INSTANTIATE_TEST_SUITE_P(Systems, SystemLanguageTest,
                         testing::Values(SystemCase{"zh_CN.UTF-8", "TROVEX_ZH_CN", "复制(&C)", "全部选择(&A)"},
                                         SystemCase{"zh_TW.UTF-8", "TROVEX_ZH_TW", "複製(&C)", "全部選擇(&A)"},
                                         SystemCase{"en_US.UTF-8", nullptr, "&Copy", "Select &All"},
                                         SystemCase{"de_DE.UTF-8", nullptr, "&Copy", "Select &All"}),
                         [](const testing::TestParamInfo<SystemCase>& info) {
                           return std::string(info.param.lang).substr(0, 5);
                         });

TEST_F(LanguageHelperTest, SavedLanguageIsTheFallbackOnlyWhenTheSystemsIsUnknown) {
  WriteText(localFile(), SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n");
  {
    // The system knows its language: the saved one does not count.
    auto helper = NewHelper();
    EXPECT_FALSE(helper->Load(wxLANGUAGE_ENGLISH_US));
    EXPECT_TRUE(wxTranslations::Get()->GetHeaderValue("Language", "trovex").empty());
  }
  WriteText(localFile(), SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n");
  {
    auto helper = NewHelper();
    EXPECT_TRUE(helper->Load(wxLANGUAGE_UNKNOWN));
    EXPECT_EQ(wxTranslations::Get()->GetHeaderValue("Language", "trovex"), "zh_TW");
  }
  EXPECT_NE(ReadText(localFile()).find(SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL)), std::string::npos);
}

TEST_F(LanguageHelperTest, SavedAtExitOnceTheDestructorHasNothingLeftToWrite) {
  // The program saves from its OnExit, while the toolkit still has the
  // application: the helper's destructor, later, writes nothing more.
  {
    auto helper = NewHelper();
    helper->Load(wxLANGUAGE_CHINESE_SIMPLIFIED);
    helper->Save();
    EXPECT_NE(ReadText(localFile()).find(SavedLine(wxLANGUAGE_CHINESE_SIMPLIFIED)), std::string::npos);
    std::remove(localFile().c_str());
  }
  EXPECT_FALSE(std::ifstream(localFile()).good());
  // A language loaded after that save is saved again at the end.
  {
    auto helper = NewHelper();
    helper->Load(wxLANGUAGE_CHINESE_SIMPLIFIED);
    helper->Save();
    helper->Load(wxLANGUAGE_CHINESE_TRADITIONAL);
  }
  EXPECT_NE(ReadText(localFile()).find(SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL)), std::string::npos);
}

TEST_F(LanguageHelperTest, GlobalFileIsReadBeneathTheUsersOwn) {
  WriteText(globalFile(), SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n");
  {
    auto helper = NewHelper();
    EXPECT_TRUE(helper->Load(wxLANGUAGE_UNKNOWN));
    EXPECT_EQ(wxTranslations::Get()->GetHeaderValue("Language", "trovex"), "zh_TW");
  }
  // What the user's file says wins over the global one.
  WriteText(localFile(), SavedLine(wxLANGUAGE_CHINESE_SIMPLIFIED) + "\n");
  {
    auto helper = NewHelper();
    EXPECT_TRUE(helper->Load(wxLANGUAGE_UNKNOWN));
    EXPECT_EQ(wxTranslations::Get()->GetHeaderValue("Language", "trovex"), "zh_CN");
  }
  EXPECT_EQ(ReadText(globalFile()), SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n");
}

TEST_F(LanguageHelperTest, UnknownSystemWithNothingUsableSavedRunsInEnglishAndSavesUnknown) {
  // Nothing saved, the value 1, and values from a damaged file: English,
  // nothing logged, no assertion.
  for (const char* saved : {"", "wxTranslation_Language=1\n", "wxTranslation_Language=abc\n",
                            "wxTranslation_Language=99999\n", "wxTranslation_Language=-3\n",
                            "wxTranslation_Language\n[[[\n"}) {
    SCOPED_TRACE(saved);
    WriteText(localFile(), saved);
    {
      auto helper = NewHelper();
      EXPECT_FALSE(helper->Load(wxLANGUAGE_UNKNOWN));
    }
    EXPECT_TRUE(uitest::LoggedMessages().empty()) << uitest::LoggedMessages().front().text;
    EXPECT_NE(ReadText(localFile()).find(SavedLine(wxLANGUAGE_UNKNOWN)), std::string::npos) << ReadText(localFile());
  }
}

TEST_F(LanguageHelperTest, StartUpThatEndedBeforeLoadKeepsTheSavedLanguage) {
  const std::string saved = SavedLine(wxLANGUAGE_CHINESE_TRADITIONAL) + "\n";
  WriteText(localFile(), saved);
  {
    auto helper = NewHelper();
    helper->Save();
  }
  EXPECT_EQ(ReadText(localFile()), saved);
}

TEST_F(LanguageHelperTest, LanguageWithoutItsSystemLocaleIsQuiet) {
  // No catalog and, on the test machines, no ja_JP locale: the toolkit's
  // "Cannot set locale" must not reach the log, which would be a dialog.
  auto helper = NewHelper();
  EXPECT_FALSE(helper->Load(wxLANGUAGE_JAPANESE));
  EXPECT_TRUE(uitest::LoggedMessages().empty()) << uitest::LoggedMessages().front().text;
}

// Through a translations object of its own, as the toolkit uses a loader: it
// asks for "<lang>.UTF-8", then "<lang>", then the bare language.
TEST(EmbeddedTranslationsLoader, AnswersOnlyTheExactChineseNames) {
  struct Case {
    const char* lang;
    const char* loaded;  // the catalog's Language header, or "" for none
  };
  for (const Case& c : {Case{"zh_CN", "zh_CN"}, Case{"zh_TW", "zh_TW"}, Case{"zh", ""}, Case{"zh_HK", ""},
                        Case{"zh_SG", ""}, Case{"en_US", ""}, Case{"de_DE", ""}}) {
    SCOPED_TRACE(c.lang);
    wxTranslations translations;
    translations.SetLoader(new CEmbeddedTranslationsLoader);
    translations.SetLanguage(c.lang);
    translations.AddCatalog("trovex");
    EXPECT_EQ(translations.IsLoaded("trovex"), *c.loaded != 0);
    EXPECT_EQ(translations.GetHeaderValue("Language", "trovex"), c.loaded);
  }
  CEmbeddedTranslationsLoader loader;
  for (const char* lang : {"zh", "zh_TW.UTF-8", "zh_CN.UTF-8", "ZH_TW", "zh_HK", "en", ""}) {
    EXPECT_EQ(loader.LoadCatalog("trovex", lang), nullptr) << lang;
  }
  EXPECT_EQ(loader.LoadCatalog("wxstd-3.2", "de"), nullptr);
  EXPECT_EQ(loader.LoadCatalog("", "zh_CN"), nullptr);

  wxArrayString available = loader.GetAvailableTranslations("trovex");
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0], "zh_CN");
  EXPECT_EQ(available[1], "zh_TW");
  // The toolkit's catalog of the same two languages is served as well.
  available = loader.GetAvailableTranslations("wxstd-3.2");
  ASSERT_EQ(available.size(), 2u);
  EXPECT_EQ(available[0], "zh_CN");
  EXPECT_EQ(available[1], "zh_TW");
}

}  // namespace
