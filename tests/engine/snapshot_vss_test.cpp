// VSS provider and writer selection through a fake administration object,
// and the retry rules of making a snapshot set with an in-process creator.
#include <gtest/gtest.h>

#include <cstring>
#include <cwctype>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "engine/current_task.h"
#include "engine/snapshot_creator.h"
#include "engine/task_result.h"
#include "engine/vss_selection.h"
#include "platform/strings.h"
#include "platform/timeouts.h"
#include "platform/uuid.h"

namespace {

// An id the selection has no rule for: listed alone it must give GUID_NULL, and listed before
// Microsoft's it must be passed over.
const GUID kOtherProvider = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Answers with the results and lists the test sets. The lists are copied out even when the result
// is a failure, so the "query fails" row shows that the code under test goes by the HRESULT and
// not by an empty list.
class FakeVssAdmin : public IVssAdmin {
 public:
  HRESULT CoInitialize() override {
    ++initCalls;
    return initResult;
  }
  HRESULT CreateCoordinator() override { return createResult; }
  HRESULT QueryProviders(std::vector<VssProviderProperties>* out) override {
    *out = providers;
    return queryResult;
  }
  HRESULT GetWriterComponents(const std::wstring&, std::vector<VSS_COMPONENT_RECORD>* out) override {
    *out = components;
    return componentsResult;
  }
  void CoUninitialize() override { ++uninitCalls; }

  HRESULT initResult = 0, createResult = 0, queryResult = 0, componentsResult = 0;
  std::vector<VssProviderProperties> providers;
  std::vector<VSS_COMPONENT_RECORD> components;
  int initCalls = 0, uninitCalls = 0;
};

class VssTest : public ::testing::Test {
 protected:
  // The global points into this fixture, so TearDown has to clear it before the fixture is
  // destroyed. The 1 ms retry wait keeps the rows that make several tries short.
  void SetUp() override {
    g_VssAdmin = &admin;
    SystemTimeouts t;
    t.snapshotRetryMs = 1;
    SetSystemTimeoutsForTest(t);
  }
  // The selected writer and the time-outs are process-wide; left set, they would change the
  // results of later tests.
  void TearDown() override {
    g_VssAdmin = nullptr;
    g_SelectedVssWriterId.clear();
    g_SelectedVssWriterName.clear();
    ResetSystemTimeoutsForTest();
  }
  FakeVssAdmin admin;
};

TEST_F(VssTest, ProviderSelection) {
  const HRESULT kFail = static_cast<HRESULT>(0x80004005);
  // The first row lists Microsoft's provider ahead of the preferred one, so it passes only if
  // preference decides and not the order of the list.
  struct Case {
    const char* name;
    HRESULT init, create, query;
    std::vector<GUID> listed;
    GUID expected;
  } cases[] = {
      {"preferred over Microsoft's", 0, 0, 0, {kMicrosoftVssProviderId, kPreferredVssProviderId}, kPreferredVssProviderId},
      {"Microsoft's", 0, 0, 0, {kOtherProvider, kMicrosoftVssProviderId}, kMicrosoftVssProviderId},
      {"neither listed", 0, 0, 0, {kOtherProvider}, GUID_NULL},
      {"none listed", 0, 0, 0, {}, GUID_NULL},
      {"CoInitialize fails", kFail, 0, 0, {kMicrosoftVssProviderId}, GUID_NULL},
      {"no coordinator", 0, kFail, 0, {kMicrosoftVssProviderId}, GUID_NULL},
      {"query fails", 0, 0, kFail, {kMicrosoftVssProviderId}, GUID_NULL},
  };
  for (const Case& c : cases) {
    // Assigning in place resets the counters and lists while g_VssAdmin keeps pointing at the same
    // object.
    admin = FakeVssAdmin();
    admin.initResult = c.init;
    admin.createResult = c.create;
    admin.queryResult = c.query;
    for (const GUID& id : c.listed) admin.providers.push_back({id, L"Provider", 1});
    // The rows "no coordinator" and "query fails" fail after a successful CoInitialize, so they
    // still expect one CoUninitialize; only the row where CoInitialize itself fails expects none.
    EXPECT_TRUE(IsEqualGUID(c.expected, SelectVssProvider())) << c.name;
    // Every successful CoInitialize is matched.
    EXPECT_EQ(c.init == 0 ? 1 : 0, admin.uninitCalls) << c.name;
  }
  // With no administration object at all the answer is also GUID_NULL.
  g_VssAdmin = nullptr;
  EXPECT_TRUE(IsEqualGUID(GUID_NULL, SelectVssProvider()));
}

TEST_F(VssTest, ProviderNamesAreCutToTheirField) {
  // A name of 200 characters must come back as 63 plus a terminator; wcslen below relies on that
  // terminator. The type, 3, must survive the cut.
  admin.providers.push_back({kOtherProvider, std::wstring(200, L'n'), 3});
  std::vector<VSS_PROVIDER_RECORD> records;
  ASSERT_EQ(0, QueryVssProviders(&records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(63u, std::wcslen(records[0].providerName));
  EXPECT_EQ(3u, records[0].providerType);
}

TEST_F(VssTest, WriterSelection) {
  // The indexes tie the rows to the order of kKnownVssWriters: moving an entry there changes which
  // ids are tested here.
  const std::wstring sql = kKnownVssWriters[0].id;
  const std::wstring oracle = kKnownVssWriters[4].id;
  const std::wstring exchange = kKnownVssWriters[1].id;
  admin.components = {{L"Instance", L"Db1"}, {L"Instance", L"Db2"}};
  // Selecting the id in upper case checks that it is matched without regard to case, and that the
  // component paths keep the spelling that was selected.
  std::wstring upperSql = sql;
  for (WCHAR& c : upperSql) c = static_cast<WCHAR>(towupper(c));
  // The writer counts start from five known ones. A selected writer is taken out (5 - 1 = 4) and
  // the system flag adds one (5 + 1 = 6, or 5 - 1 + 1 = 5). Components take three forms: a path
  // for each record, the selected name, or the bare id.
  struct Case {
    std::wstring selectedId, selectedName;
    bool system;
    size_t writers;
    std::vector<std::wstring> components;
  } cases[] = {
      {L"", L"", false, 5, {}},
      {L"", L"", true, 6, {}},
      {upperSql, L"SqlServerWriter", false, 4, {upperSql + L":\\Instance\\Db1", upperSql + L":\\Instance\\Db2"}},
      {oracle, L"OracleSid", false, 4, {L"OracleSid"}},
      {exchange, L"Microsoft Exchange Writer", true, 5, {exchange}},
  };
  for (const Case& c : cases) {
    g_SelectedVssWriterId = c.selectedId;
    g_SelectedVssWriterName = c.selectedName;
    std::vector<std::wstring> writers, components;
    ASSERT_EQ(0, GatherVssWriters(&writers, &components, c.system));
    EXPECT_EQ(c.writers, writers.size());
    EXPECT_EQ(c.components, components);
    // The selected writer must not stay in the list. With no selection, "-" is compared instead, a
    // text that equals no writer id.
    for (const std::wstring& w : writers) EXPECT_NE(0, CompareNoCase(w, c.selectedId.empty() ? L"-" : c.selectedId));
    // The system writer is expected last, and only when it was asked for.
    EXPECT_EQ(c.system, !writers.empty() && writers.back() == L"{e8132975-6f93-4464-a53e-1050253ae220}");
  }
}

// An in-process creator whose CreateSnapshotSet answers from a script.
struct ScriptedCreator {
  // Each call uses up one script entry. An empty script goes on failing, so {} means that every
  // try fails. The set id is written only on success, which lets the tests see whether a failed
  // try left it alone.
  static uint32_t Create(void* self, const TrxSnapGuid* provider, const TrxSnapStringList* volumes,
                         const TrxSnapStringList*, const TrxSnapStringList*, TrxSnapGuid* setId) {
    auto* s = static_cast<ScriptedCreator*>(self);
    ++s->calls;
    // Runs before the result is chosen, so a cancel sent from here arrives while the try is still
    // under way.
    if (s->onCall) s->onCall(s->calls);
    std::memcpy(&s->provider, provider, sizeof s->provider);
    s->volumes = volumes->count;
    uint32_t rc = s->script.empty() ? 0x80004005u : s->script.front();
    if (!s->script.empty()) s->script.pop_front();
    if (rc == 0) setId->Data1 = 7;
    return rc;
  }
  static uint32_t Destroy(void*, TrxSnapGuid*) { return 0; }
  static uint32_t Device(void*, const TrxSnapGuid*, const char16_t*, char16_t*, size_t) { return 2; }

  std::deque<uint32_t> script;
  std::function<void(int)> onCall;
  int calls = 0;
  size_t volumes = 0;
  GUID provider{};
  // The record carries this object's own address, so a ScriptedCreator must not be copied: the
  // copy's record would still drive the original.
  TrxSnapCreator record{sizeof(TrxSnapCreator), u"Scripted", this, Create, Destroy, Device};
};

TEST_F(VssTest, SnapshotRetriesAndCodes) {
  admin.providers.push_back({kMicrosoftVssProviderId, L"Microsoft", 1});
  // In "not supported is final" a success waits second in the script, so one call and a failure
  // prove that no retry was made. The empty script of "five failures" shows the limit on tries.
  struct Case {
    const char* name;
    std::deque<uint32_t> script;
    DWORD expected;
    int calls;
  } cases[] = {
      {"first try", {0}, 0, 1},
      {"third try", {0x80042301u, 0x80042301u, 0}, 0, 3},
      {"not supported is final", {0x8004230Cu, 0}, TRX_ERROR_SNAPSHOT_FAILED, 1},
      {"five failures", {}, TRX_ERROR_SNAPSHOT_FAILED, 5},
  };
  for (const Case& c : cases) {
    ScriptedCreator scripted;
    scripted.script = c.script;
    // Declared after scripted, so the creator is destroyed while the record it was made from still
    // exists.
    std::unique_ptr<CVolumeSnapCreator> creator(CVolumeSnapCreator::FromRecord(&scripted.record));
    ASSERT_NE(nullptr, creator);
    std::vector<std::wstring> writers, components;
    GUID setId = GUID_NULL;
    EXPECT_EQ(c.expected, CreateSnapshotWithRetry(creator.get(), {L"\\\\?\\Volume{x}\\", L"\\\\?\\Volume{y}\\"},
                                                  &writers, &components, false, &setId))
        << c.name;
    EXPECT_EQ(c.calls, scripted.calls) << c.name;
    EXPECT_EQ(2u, scripted.volumes);
    EXPECT_TRUE(IsEqualGUID(kMicrosoftVssProviderId, scripted.provider));
    // 7 is the mark Create leaves on success; after a failure the id must still be GUID_NULL.
    EXPECT_EQ(c.expected == 0 ? 7u : 0u, setId.Data1) << c.name;
  }
}

// The job has no task while it makes its snapshots: a Cancel stops the
// tries (and the wait before a retry) and is consumed; one that comes with
// a successful try is left for the task that follows.
TEST_F(VssTest, CancelStopsTheTriesAndIsConsumed) {
  admin.providers.push_back({kMicrosoftVssProviderId, L"Microsoft", 1});
  std::thread late;
  // A cancel during the fifth and last failing try must give the user abort, not the snapshot
  // failure. In the last row the set was made, so the result is 0 and the cancel stays pending.
  struct Case {
    const char* name;
    bool before;
    int cancelAtCall;  // 0: none
    bool fromAnotherThread;
    std::deque<uint32_t> script;
    DWORD expected;
    int calls;
    bool pendingAfter;
  } cases[] = {
      {"before the first try", true, 0, false, {}, TASK_RESULT_USER_ABORT, 0, false},
      {"during a failing try", false, 1, false, {}, TASK_RESULT_USER_ABORT, 1, false},
      {"during the wait before a retry", false, 1, true, {}, TASK_RESULT_USER_ABORT, 1, false},
      {"during the last try", false, 5, false, {}, TASK_RESULT_USER_ABORT, 5, false},
      {"during a successful try", false, 2, false, {0x80042301u, 0}, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cancel request is process-wide, so each row starts from a cleared one.
    ResetCurrentTaskCancel();
    // Long enough that the tries could not all be made before the test ends.
    SystemTimeouts t;
    t.snapshotRetryMs = c.fromAnotherThread ? 3000 : 1;
    SetSystemTimeoutsForTest(t);
    ScriptedCreator scripted;
    scripted.script = c.script;
    scripted.onCall = [&](int call) {
      if (call != c.cancelAtCall) return;
      if (!c.fromAnotherThread) {
        // False because no task is published; the request is remembered all the same, and that is
        // what ends the tries.
        EXPECT_FALSE(CancelCurrentTask());
        return;
      }
      // The 50 ms let the failing call return and the 3000 ms wait begin, so the cancel lands in
      // the wait. A single call in total shows that no second try followed.
      late = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CancelCurrentTask();
      });
    };
    if (c.before) CancelCurrentTask();
    std::unique_ptr<CVolumeSnapCreator> creator(CVolumeSnapCreator::FromRecord(&scripted.record));
    std::vector<std::wstring> writers, components;
    GUID setId = GUID_NULL;
    EXPECT_EQ(c.expected, CreateSnapshotWithRetry(creator.get(), {L"v"}, &writers, &components, false, &setId));
    // Joined before the pending state is read, and before the next row could assign to a thread
    // that is still joinable, which would end the process.
    if (late.joinable()) late.join();
    EXPECT_EQ(c.calls, scripted.calls);
    EXPECT_EQ(c.pendingAfter, IsCurrentTaskCancelPending());
  }
  ResetCurrentTaskCancel();
}

TEST_F(VssTest, WriterPreparationFailureEndsBeforeAnyTry) {
  // This writer's components are built from the records of GetWriterComponents, so a failure of
  // that call reaches the preparation.
  g_SelectedVssWriterId = kKnownVssWriters[0].id;
  struct Case {
    // 0x80070005 wraps a Win32 code and comes back as its low 16 bits, 5; 0x80042318 is of another
    // facility and is returned unchanged.
    uint32_t hr;
    DWORD expected;
  } cases[] = {{0x80070005u, 5}, {0x80042318u, 0x80042318u}};
  for (const Case& c : cases) {
    admin.componentsResult = static_cast<HRESULT>(c.hr);
    ScriptedCreator scripted;
    std::unique_ptr<CVolumeSnapCreator> creator(CVolumeSnapCreator::FromRecord(&scripted.record));
    std::vector<std::wstring> writers, components;
    GUID setId = GUID_NULL;
    EXPECT_EQ(c.expected, CreateSnapshotWithRetry(creator.get(), {L"v"}, &writers, &components, false, &setId));
    EXPECT_EQ(0, scripted.calls);
  }
}

TEST(SnapshotCreatorRecordTest, IncompleteRecordsAndRepliesAreRefused) {
  ScriptedCreator scripted;
  TrxSnapCreator small = scripted.record;
  small.size = sizeof(TrxSnapCreator) - 8;
  TrxSnapCreator noCall = scripted.record;
  noCall.GetSnapshotDevice = nullptr;
  // This string does end, but after 300 units, further on than FromRecord accepts for a name. It
  // must outlive the record that points to it.
  std::u16string longName(300, u'n');
  TrxSnapCreator unterminated = scripted.record;
  unterminated.name = longName.c_str();
  TrxSnapCreator empty = scripted.record;
  empty.name = u"";
  // The cast gives the null entry the same type as the others, without which the type of the list
  // could not be deduced.
  for (const TrxSnapCreator* r : {&small, &noCall, &unterminated, &empty, static_cast<TrxSnapCreator*>(nullptr)})
    EXPECT_EQ(nullptr, CVolumeSnapCreator::FromRecord(r));

  // A device reply that fills the whole buffer was never terminated.
  TrxSnapCreator filling = scripted.record;
  // Reports success, so only the missing terminator can make the result empty. Having no captures,
  // the lambda converts to the plain function pointer of the record.
  filling.GetSnapshotDevice = [](void*, const TrxSnapGuid*, const char16_t*, char16_t* out, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i) out[i] = u'a';
    return 0u;
  };
  std::unique_ptr<CVolumeSnapCreator> creator(CVolumeSnapCreator::FromRecord(&filling));
  ASSERT_NE(nullptr, creator);
  EXPECT_TRUE(creator->GetSnapshotDevice(GUID_NULL, L"v").empty());
}

}  // namespace
