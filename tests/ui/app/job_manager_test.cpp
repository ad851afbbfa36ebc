// The job manager: one instance a run, whose lists start empty and keep the
// records whole (with their parameter lists) but never a restore's key.
#include <gtest/gtest.h>

#include <memory>

#include "ui/app/job_manager.h"
#include "ui/support/common/assert_recorder.h"

namespace {

TEST(JobManagerTest, OneInstanceWhoseListsStartEmpty) {
  // Ends the test at once if an instance was left behind, since the checks below must start from
  // none.
  ASSERT_EQ(nullptr, CJobManager::m_Instance);
  // The pointer owns the instance, so a check that ends the test early still destroys it.
  std::unique_ptr<CJobManager> manager(CJobManager::Instance());
  EXPECT_EQ(manager.get(), CJobManager::m_Instance);
  EXPECT_TRUE(manager->m_BackupJobs.empty());
  EXPECT_TRUE(manager->m_RestoreJobs.empty());
  {
    // A second call while the instance lives trips the 0 == m_Instance assertion but still returns
    // the same object; the recorder catches the assertion so that it can be counted.
    uitest::ExpectAsserts expected;
    EXPECT_EQ(manager.get(), CJobManager::Instance());
    ASSERT_EQ(1u, expected.caught().size());
    EXPECT_EQ("0 == m_Instance", expected.caught()[0].condition);
  }
  // Destroying the manager sets the static pointer back to null, so the next test can create its
  // own.
  manager.reset();
  EXPECT_EQ(nullptr, CJobManager::m_Instance);
}

TEST(JobManagerTest, RecordsAreKeptWholeWithoutTheKey) {
  RestoreImageParams job;
  job.imagePath = L"/images/a.hpi";
  job.versionIndex = 1;
  CopyKeyText(job.key, "secret");
  job.plannedChanges.push_back({1, 0, 0, 0, 1 << 20, 0, 1 << 20});
  // The record copies the parameters and blanks the key in its copy alone.
  const RestoreJob record(1700000000, job, "Restore image /images/a.hpi to Disk 1", "summary", 0x70000013);
  EXPECT_STREQ("", record.parameters.key);
  EXPECT_STREQ("secret", job.key);  // the flow's own copy is the flow's

  std::unique_ptr<CJobManager> manager(CJobManager::Instance());
  manager->m_RestoreJobs.push_back(record);
  const RestoreJob& kept = manager->m_RestoreJobs.back();
  EXPECT_EQ(1700000000, kept.startTime);
  EXPECT_EQ(L"/images/a.hpi", kept.parameters.imagePath);
  ASSERT_EQ(1u, kept.parameters.plannedChanges.size());
  EXPECT_EQ(1 << 20, kept.parameters.plannedChanges[0].sizeChange);
  EXPECT_EQ("Restore image /images/a.hpi to Disk 1", kept.description);
  EXPECT_EQ("summary", kept.summary);
  EXPECT_EQ(0x70000013, kept.result);

  CreateImageParams backup;
  backup.partitions.push_back({1, 0});
  CopyKeyText(backup.key, "never used by the windows");
  // Built in place from parameters that still hold a key, so the backup record has to drop it as
  // the restore record does.
  manager->m_BackupJobs.emplace_back(1700000001, backup, "Backup Disk 0 to /images/b.hpi", "summary", 0);
  EXPECT_STREQ("", manager->m_BackupJobs.back().parameters.key);
  EXPECT_EQ(1u, manager->m_BackupJobs.back().parameters.partitions.size());
}

}  // namespace
