// GetThreadTokenSid and CImpersonation on the token-less machine and over a
// fake token provider that plays the other answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/security.h"
#include "storage/impersonation.h"
#include "tests/storage/trace_log_fixture.h"

namespace {

// S-1-5-21-<a>-<b>-<c>-<rid>
std::vector<BYTE> MakeSid(DWORD rid) {
  // Five parts make a SID of 8 + 4 * 5 = 28 bytes, the size that the expected log lines below
  // name.
  const DWORD parts[] = {21, 1000, 2000, 3000, rid};
  std::vector<BYTE> sid(8 + 4 * std::size(parts));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(std::size(parts));
  // The authority is a six-byte big-endian number at bytes 2 to 7, so 5 goes in the last one; the
  // vector has already zeroed the others.
  sid[7] = 5;
  std::memcpy(sid.data() + 8, parts, sizeof(parts));
  return sid;
}

// Puts the SID on the process heap, because the tests hand the pointer to CImpersonation and do
// not free it themselves.
PSID HeapSid(const std::vector<BYTE>& bytes) {
  PSID sid = HeapAlloc(GetProcessHeap(), 0, bytes.size());
  std::memcpy(sid, bytes.data(), bytes.size());
  return sid;
}

// The result fields choose what each call answers and the counters record what was asked, so a
// test can check both the outcome and the calls that led to it.
class FakeTokens : public CTokenProvider {
 public:
  DWORD openResult = ERROR_SUCCESS;
  DWORD userResult = ERROR_SUCCESS;
  DWORD impersonateResult = ERROR_SUCCESS;
  DWORD revertResult = ERROR_SUCCESS;
  std::vector<BYTE> threadSid = MakeSid(1001);
  int impersonations = 0;
  int reverts = 0;
  int opened = 0;
  int closed = 0;
  DWORD lastAccess = 0;
  // Starts as TRUE so that a test expecting FALSE passes only if a call really stored it.
  BOOL lastOpenAsSelf = TRUE;

  // The arguments are recorded even when the open is refused, but opened counts successes only.
  // That makes closed == opened mean that as many tokens were closed as were handed out.
  DWORD OpenThreadToken(DWORD desiredAccess, BOOL openAsSelf, HANDLE* token) override {
    lastAccess = desiredAccess;
    lastOpenAsSelf = openAsSelf;
    if (openResult != ERROR_SUCCESS) return openResult;
    ++opened;
    *token = &tokenTag_;
    return ERROR_SUCCESS;
  }
  DWORD GetTokenUserSid(HANDLE token, std::vector<BYTE>* sid) override {
    // Only the handle given out by OpenThreadToken is accepted, so a query on some other handle
    // fails.
    if (token != &tokenTag_) return ERROR_INVALID_HANDLE;
    if (userResult != ERROR_SUCCESS) return userResult;
    *sid = threadSid;
    return ERROR_SUCCESS;
  }
  // Counts before answering, so a refused attempt shows up too: the "system refuses" row expects
  // one call and 1314.
  DWORD ImpersonateLoggedOnUser(HANDLE token) override {
    ++impersonations;
    return impersonateResult;
  }
  DWORD RevertToSelf() override {
    ++reverts;
    return revertResult;
  }
  void CloseToken(HANDLE token) override { ++closed; }

 private:
  // Its address serves as the token handle; the value is not used.
  int tokenTag_ = 0;
};

class ImpersonationTest : public TraceLogFixture {
 protected:
  void SetUp() override {
    TraceLogFixture::SetUp();
    g_TraceLevel = TRACE_DEBUG;
  }
  void TearDown() override {
    // The provider points at the fake member, so it must be dropped before the fixture is
    // destroyed.
    SetTokenProviderForTest(nullptr);
    TraceLogFixture::TearDown();
  }
  bool Logged(const std::string& text) {
    for (const std::string& m : Messages())
      if (m == text) return true;
    return false;
  }

  FakeTokens fake;
  int userToken = 0;  // stands for the user's token handle
};

TEST_F(ImpersonationTest, ThreadWithoutTokenGives1008) {
  // A non-null start shows that the call itself clears the pointer when it fails.
  PSID sid = reinterpret_cast<PSID>(1);
  EXPECT_EQ(GetThreadTokenSid(&sid), ERROR_NO_TOKEN);
  EXPECT_EQ(sid, nullptr);
  EXPECT_TRUE(Logged("The current thread has no token"));
}

TEST_F(ImpersonationTest, ThreadTokenSidIsCopiedAndLogged) {
  SetTokenProviderForTest(&fake);
  PSID sid = nullptr;
  ASSERT_EQ(GetThreadTokenSid(&sid), 0u);
  ASSERT_NE(sid, nullptr);
  ASSERT_EQ(GetLengthSid(sid), fake.threadSid.size());
  EXPECT_EQ(std::memcmp(sid, fake.threadSid.data(), fake.threadSid.size()), 0);
  // The caller owns the returned SID and gives it back to the process heap.
  HeapFree(GetProcessHeap(), 0, sid);
  EXPECT_EQ(fake.lastAccess, TOKEN_QUERY);
  EXPECT_EQ(fake.lastOpenAsSelf, FALSE);
  EXPECT_EQ(fake.closed, fake.opened);
  EXPECT_TRUE(Logged("28 bytes SID copied"));
  EXPECT_TRUE(Logged("Token Sid: S-1-5-21-1000-2000-3000-1001"));
}

TEST_F(ImpersonationTest, TokenQueryFailuresAreLoggedAndReturned) {
  SetTokenProviderForTest(&fake);
  PSID sid = nullptr;
  fake.openResult = ERROR_ACCESS_DENIED;
  EXPECT_EQ(GetThreadTokenSid(&sid), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Logged("Could not open current thread token(5)"));
  // With the open succeeding again, the second failure comes from the user query, after a token
  // was opened that still has to be closed.
  fake.openResult = ERROR_SUCCESS;
  fake.userResult = ERROR_INVALID_PARAMETER;
  EXPECT_EQ(GetThreadTokenSid(&sid), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Logged("Could not get thread token user(87)"));
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(fake.closed, fake.opened);
}

TEST_F(ImpersonationTest, HeapFailuresAreLoggedAndReturned) {
  SetTokenProviderForTest(&fake);
  const struct {
    // Which allocation of the call fails: the first is for the token user info, the second for the
    // SID copy. The 44 bytes of the first are the 28-byte SID plus 16 for a 64-bit TOKEN_USER.
    DWORD failingAlloc;
    const char* line;
  } cases[] = {
      {1, "Could not allocate 44 bytes for token user info from process heap(8)"},
      {2, "Could not allocate 28 bytes for SID from process heap(8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingAlloc);
    PSID sid = nullptr;
    SetHeapAllocFailureForTest(c.failingAlloc);
    EXPECT_EQ(GetThreadTokenSid(&sid), ERROR_NOT_ENOUGH_MEMORY);
    // Switched off before the checks, so that no later allocation meets the planned failure.
    SetHeapAllocFailureForTest(0);
    EXPECT_EQ(sid, nullptr);
    EXPECT_TRUE(Logged(c.line));
  }
  EXPECT_EQ(fake.closed, fake.opened);
}

TEST_F(ImpersonationTest, MalformedSidFromTheTokenIsRefused) {
  SetTokenProviderForTest(&fake);
  fake.threadSid = MakeSid(7);
  // A SID holds at most 15 parts. Forty would claim 8 + 4 * 40 = 168 bytes, while the buffer has
  // 28.
  fake.threadSid[1] = 40;  // more parts than a SID may have
  PSID sid = nullptr;
  EXPECT_EQ(GetThreadTokenSid(&sid), ERROR_INVALID_DATA);
  EXPECT_EQ(sid, nullptr);
}

TEST_F(ImpersonationTest, WithoutAUserTokenNothingHappens) {
  SetTokenProviderForTest(&fake);
  CImpersonation none(nullptr, nullptr);
  EXPECT_EQ(none.Impersonate(), 0u);
  EXPECT_EQ(none.Revert(), 0u);
  // None of the counters can go below zero, so a sum of 0 means that each one is 0.
  EXPECT_EQ(fake.opened + fake.impersonations + fake.reverts, 0);
}

TEST_F(ImpersonationTest, Impersonate) {
  const struct {
    const char* name;
    DWORD openResult;
    // Has no effect in rows whose openResult is an error, since the SID is then never read.
    DWORD threadRid;  // the SID the thread runs as; the saved user is 1001
    DWORD impersonateResult;
    DWORD expected;
    int impersonations;
    const char* line;
  } cases[] = {
      {"thread runs as itself", ERROR_NO_TOKEN, 0, 0, 0, 1, "ImpersonateLoggedOnUser successfully"},
      {"thread runs as another user", 0, 2002, 0, 0, 1, "ImpersonateLoggedOnUser successfully"},
      {"thread already runs as the user", 0, 1001, 0, 0, 0, "ImpersonateLoggedOnUser, but already same SID"},
      {"token cannot be read", ERROR_ACCESS_DENIED, 0, 0, ERROR_ACCESS_DENIED, 0,
       "Could not open current thread token(5)"},
      {"system refuses", ERROR_NO_TOKEN, 0, 1314, 1314, 1, "ImpersonateLoggedOnUser failed, rc: 1314"},
  };
  SetTokenProviderForTest(&fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with a fresh log; otherwise the success line of an earlier row could satisfy
    // a later one.
    std::filesystem::remove(Log());
    InitAt(dir_ / "trovex.exe");
    fake.openResult = c.openResult;
    fake.threadSid = MakeSid(c.threadRid);
    fake.impersonateResult = c.impersonateResult;
    fake.impersonations = 0;
    CImpersonation user(&userToken, HeapSid(MakeSid(1001)));
    EXPECT_EQ(user.Impersonate(), c.expected);
    EXPECT_EQ(fake.impersonations, c.impersonations);
    // Impersonate keeps the saved SID in every row, failures included.
    EXPECT_NE(user.SavedSid(), nullptr);
    EXPECT_TRUE(Logged(c.line));
  }
}

// Access denied on the thread token still leads to RevertToSelf, while another read error is
// returned without trying it.
TEST_F(ImpersonationTest, Revert) {
  const struct {
    const char* name;
    DWORD openResult;
    DWORD threadRid;
    DWORD revertResult;
    DWORD expected;
    int reverts;
    // The saved SID goes only once RevertToSelf has succeeded; skipped and failed reverts keep it.
    bool savedSidKept;
    const char* line;
  } cases[] = {
      {"thread runs as the user", 0, 1001, 0, 0, 1, false, "RevertToSelf successfully"},
      {"thread has no token", ERROR_NO_TOKEN, 0, 0, 0, 0, true, "RevertToSelf, current thread no token, skipped"},
      {"thread runs as another user", 0, 2002, 0, 0, 0, true, "RevertToSelf, but already different SID"},
      {"token access denied", ERROR_ACCESS_DENIED, 0, 0, 0, 1, false, "RevertToSelf successfully"},
      {"token cannot be read", ERROR_INVALID_PARAMETER, 0, 0, ERROR_INVALID_PARAMETER, 0, true,
       "Could not open current thread token(87)"},
      {"system refuses", 0, 1001, 1314, 1314, 1, true, "RevertToSelf failed, rc: 1314"},
  };
  SetTokenProviderForTest(&fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Log());
    InitAt(dir_ / "trovex.exe");
    fake.openResult = c.openResult;
    fake.threadSid = MakeSid(c.threadRid);
    fake.revertResult = c.revertResult;
    fake.reverts = 0;
    CImpersonation user(&userToken, HeapSid(MakeSid(1001)));
    EXPECT_EQ(user.Revert(), c.expected);
    EXPECT_EQ(fake.reverts, c.reverts);
    EXPECT_EQ(user.SavedSid() != nullptr, c.savedSidKept);
    EXPECT_TRUE(Logged(c.line));
  }
}

TEST(SidCalls, TextFormAndComparison) {
  const std::vector<BYTE> a = MakeSid(500);
  std::vector<BYTE> b = MakeSid(501);
  PSID pa = const_cast<BYTE*>(a.data());
  PSID pb = b.data();
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(pa, &text));
  EXPECT_EQ(std::wstring(text), L"S-1-5-21-1000-2000-3000-500");
  LocalFree(text);
  EXPECT_FALSE(EqualSid(pa, pb));
  b = a;
  // Assigning to a vector may move its storage, so the pointer is taken again. The two SIDs still
  // lie in separate buffers, so equality is judged by content.
  pb = b.data();
  EXPECT_TRUE(EqualSid(pa, pb));
  // Eight bytes hold the fixed part of the SID but not its five parts, so the copy needs 28 and is
  // refused.
  std::vector<BYTE> small(8);
  EXPECT_FALSE(CopySid(static_cast<DWORD>(small.size()), small.data(), pa));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
