// The partition tests' disk: one image made by a shell script, presented as
// physical drive 0 with the given description fields, and initialized with
// its partition objects.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/disk_storage.h"
#include "support/disk_machine.h"

inline testing::AssertionResult MakePartitionedDisk(DiskMachine& m, const std::string& size, const std::string& script,
                                                    const std::string& fields, const WCHAR* name, size_t partitions,
                                                    std::unique_ptr<CDiskStorage>* disk) {
  if (!m.AddDisk(size, script, fields)) return testing::AssertionFailure() << "disk not made: " << m.lastOutput;
  if (!m.Use()) return testing::AssertionFailure() << "machine not used: " << m.lastOutput;
  *disk = std::make_unique<CDiskStorage>(0, 0, name, nullptr);
  if (DWORD rc = (*disk)->Initialize(); rc != 0) return testing::AssertionFailure() << "Initialize: " << rc;
  if ((*disk)->partitions.size() != partitions)
    return testing::AssertionFailure() << (*disk)->partitions.size() << " partitions";
  return testing::AssertionSuccess();
}
