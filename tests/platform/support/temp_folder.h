// Kept only for tests/platform/host_volume_mounts_test.cpp, which still uses
// the old include; remove once it includes support/test_support.h itself.
#pragma once

#include "support/test_support.h"

using testsupport::TempFolder;
