// Windows folders the program writes its own files into: the judgement of
// descriptors written as SDDL, and real folders as the system (here Wine)
// describes them.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/security.h"
#include "platform/windows/src/folder_security.h"
#include "support/temp_folder.h"

namespace {

// The process token's user as an SDDL SID text.
std::wstring TokenUserText() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<BYTE> buffer(256);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
  CloseHandle(token);
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  std::wstring result = text != nullptr ? text : L"";
  LocalFree(text);
  return result;
}

std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A descriptor from SDDL, "ME" standing for the token's user.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& sddl, const std::wstring& user) {
    const std::wstring text = Replace(sddl, L"ME", user);
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor_,
                                                               nullptr) != FALSE;
  }
  ~Descriptor() { LocalFree(descriptor_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool ok() const { return ok_; }
  PSID Owner() const {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor_, &owner, &defaulted);
    return owner;
  }
  // Null for a NULL DACL, as the system's readers give it.
  const ACL* Dacl() const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted);
    return present ? dacl : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool ok_ = false;
};

// The installer service and another machine's user, as SDDL SIDs.
#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define STRANGER L"S-1-5-21-1-2-3-1001"

TEST(FolderSecurity, OwnersAndEntries) {
  const std::wstring me = TokenUserText();
  ASSERT_FALSE(me.empty());
  PSID user = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(me.c_str(), &user));
  const struct {
    const char* name;
    const wchar_t* sddl;
    bool holderClosed;  // as the folder the program's files go in
    bool aboveClosed;   // as a folder on the way to it
  } cases[] = {
      // Wine's view of a 0755 folder of this user's.
      {"mine, everyone reads", L"O:MED:(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1200a9;;;WD)", true, true},
      {"system's", L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;GR;;;BU)", true, true},
      {"administrators'", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)", true, true},
      {"installer's", L"O:" TI L"D:(A;OICI;FA;;;" TI L")(A;OICI;0x1200a9;;;BU)", true, true},
      {"another user's", L"O:" STRANGER L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)", false, false},
      {"no owner", L"D:(A;OICI;FA;;;ME)", false, false},
      {"users may add files", L"O:MED:(A;OICI;FA;;;ME)(A;;0x2;;;BU)", false, true},
      {"users may add folders", L"O:MED:(A;OICI;FA;;;ME)(A;;0x4;;;BU)", false, true},
      {"authenticated users modify", L"O:MED:(A;OICI;FA;;;ME)(A;OICI;0x1301bf;;;AU)", false, false},
      {"another user may remove entries", L"O:MED:(A;OICI;FA;;;ME)(A;;0x40;;;" STRANGER L")", false, false},
      {"everyone may re-permission", L"O:MED:(A;OICI;FA;;;ME)(A;;WD;;;WD)", false, false},
      {"everyone may take ownership", L"O:MED:(A;OICI;FA;;;ME)(A;;WO;;;WD)", false, false},
      {"everyone generic all", L"O:MED:(A;OICI;FA;;;ME)(A;;GA;;;WD)", false, false},
      // Generic write maps to the rights to add files and folders.
      {"everyone generic write", L"O:MED:(A;OICI;FA;;;ME)(A;;GW;;;WD)", false, true},
      // Wine's view of a 0777 folder.
      {"everyone everything", L"O:MED:(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1301ff;;;WD)", false, false},
      {"empty DACL", L"O:MED:", true, true},
      // Not on the folder, but on every file the program makes in it.
      {"inherit-only write for everyone", L"O:MED:(A;OICI;FA;;;ME)(A;OICIIO;GW;;;WD)", false, true},
      {"inherit-only read for users", L"O:MED:(A;OICI;FA;;;ME)(A;OICIIO;GR;;;BU)", true, true},
      {"only denials", L"O:MED:(D;OICI;FA;;;WD)(D;OICI;FA;;;AU)", true, true},
      {"denial beside a grant", L"O:MED:(D;;FA;;;BU)(A;;FA;;;BU)", false, false},
      // The creator owner stands for whoever makes something here.
      {"creator owner", L"O:MED:(A;OICI;FA;;;ME)(A;OICIIO;GA;;;CO)(A;;FA;;;CO)", true, true},
      // A system drive's root: users may make folders of their own there.
      {"system drive root",
       L"O:" TI L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)",
       false, true},
  };
  for (const auto& c : cases) {
    const Descriptor descriptor(c.sddl, me);
    ASSERT_TRUE(descriptor.ok()) << c.name;
    EXPECT_EQ(FolderSecurityClosedToOthers(descriptor.Owner(), descriptor.Dacl(), user, FolderPlace::kHolder),
              c.holderClosed)
        << c.name;
    EXPECT_EQ(FolderSecurityClosedToOthers(descriptor.Owner(), descriptor.Dacl(), user, FolderPlace::kAbove),
              c.aboveClosed)
        << c.name;
  }
  // A NULL DACL, as the system's readers give it (Wine's SDDL reader makes
  // "NO_ACCESS_CONTROL" an empty DACL instead): everyone may do everything.
  const Descriptor mine(L"O:MED:(A;OICI;FA;;;ME)", me);
  EXPECT_FALSE(FolderSecurityClosedToOthers(mine.Owner(), nullptr, user, FolderPlace::kHolder));
  EXPECT_FALSE(FolderSecurityClosedToOthers(mine.Owner(), nullptr, user, FolderPlace::kAbove));
  // The same folder judged for another process's user: it is not theirs.
  PSID stranger = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(STRANGER, &stranger));
  EXPECT_FALSE(FolderSecurityClosedToOthers(mine.Owner(), mine.Dacl(), stranger, FolderPlace::kHolder));
  LocalFree(stranger);
  LocalFree(user);
}

class FolderTrust : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  std::wstring Path(const std::string& name) const {
    std::wstring path = folder_.File(name);
    for (WCHAR& c : path)
      if (c == L'/') c = L'\\';
    return path;
  }
  // Gives a folder only the entries of an SDDL DACL ("ME" the token's user),
  // none inherited from above.
  static void SetDacl(const std::wstring& path, const std::wstring& sddl) {
    const Descriptor descriptor(sddl, TokenUserText());
    ASSERT_TRUE(descriptor.ok());
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    const_cast<ACL*>(descriptor.Dacl()), nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  }

  testsupport::TempFolder folder_{"trust"};
};

TEST_F(FolderTrust, AFreshFolderOfTheTestsIsClosed) {
  const std::wstring path = Path("fresh");
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_TRUE(IsFolderClosedToOthersW(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The folder as named with the program's own separators, and with one at the end.
  EXPECT_TRUE(IsFolderClosedToOthersW(folder_.File("fresh").c_str()));
  EXPECT_TRUE(IsFolderClosedToOthersW((path + L"\\").c_str()));
  // What the system says of it: this user's, nobody else may write.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                  nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR ownerText = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &ownerText));
  EXPECT_EQ(std::wstring(ownerText), TokenUserText());
  LocalFree(ownerText);
  LocalFree(descriptor);
}

TEST_F(FolderTrust, AFolderEveryoneMayWriteIsOpenAndSoIsWhatItHolds) {
  const std::wstring open = Path("open");
  ASSERT_TRUE(CreateDirectoryW(open.c_str(), nullptr));
  const std::wstring inner = open + L"\\inner";
  ASSERT_TRUE(CreateDirectoryW(inner.c_str(), nullptr));
  ASSERT_NO_FATAL_FAILURE(SetDacl(inner, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)"));
  EXPECT_TRUE(IsFolderClosedToOthersW(inner.c_str()));
  ASSERT_NO_FATAL_FAILURE(SetDacl(open, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;ME)(A;OICI;0x1301bf;;;WD)"));
  EXPECT_FALSE(IsFolderClosedToOthersW(open.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Its parent can be swapped under it, however closed it is itself.
  EXPECT_FALSE(IsFolderClosedToOthersW(inner.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FolderTrust, WhatIsNoFolderOfOursIsNotClosed) {
  const struct {
    const char* name;
    std::wstring path;
    DWORD error;
  } cases[] = {
      {"missing", Path("missing"), ERROR_FILE_NOT_FOUND},
      {"below a missing folder", Path("missing\\inner"), ERROR_PATH_NOT_FOUND},
      {"a file", Path("file"), ERROR_ACCESS_DENIED},
      {"empty", std::wstring(), ERROR_INVALID_PARAMETER},
  };
  std::ofstream(std::filesystem::path(Path("file"))) << "not a folder";
  for (const auto& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(IsFolderClosedToOthersW(c.path.c_str())) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(IsFolderClosedToOthersW(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Wine makes no link through the system's calls (CreateSymbolicLinkW says
// yes and makes nothing) but shows a unix symbolic link as a reparse point:
// the build makes one beside this program, to a folder there.
TEST(FolderTrustLinks, ALinkToAClosedFolderIsNotTrusted) {
  std::vector<WCHAR> program(32768);
  const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  ASSERT_GT(length, 0u);
  const std::filesystem::path fixture =
      std::filesystem::path(std::wstring(program.data(), length)).parent_path() / L"folder-trust";
  const std::wstring target = (fixture / L"target").wstring();
  const std::wstring link = (fixture / L"link").wstring();
  ASSERT_EQ(GetFileAttributesW(target.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  const DWORD attributes = GetFileAttributesW(link.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << GetLastError();
  ASSERT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // A build tree below a folder others can write into (the build tells)
  // holds no closed folder at all.
  const bool treeClosed = std::getenv("TROVEX_TREE_OPEN_TO_OTHERS") == nullptr;
  EXPECT_EQ(IsFolderClosedToOthersW(target.c_str()) != FALSE, treeClosed);
  EXPECT_FALSE(IsFolderClosedToOthersW(link.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Below a link the folder is judged where it really is.
  EXPECT_EQ(IsFolderClosedToOthersW((link + L"\\inner").c_str()) != FALSE, treeClosed);
}

}  // namespace
