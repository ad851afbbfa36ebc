// The progress dialog's figures from the reports of a job: speeds over the
// whole job and since the last report, the remaining time, the gauge, and
// the amounts shown for a total that is 0, unknown or overtaken.
#include <gtest/gtest.h>

#include "ui/app/task_progress.h"

namespace {

constexpr UINT64 kUnknown = TASK_FIGURE_UNKNOWN;

TEST(TaskProgressTest, SpeedsAndRemainingTimeFollowTheReports) {
  CTaskProgress p;
  p.SetTotal(10'000'000, 1000);
  TaskProgressFigures f = p.Figures(1000);
  EXPECT_EQ(f.total, 10'000'000u);
  EXPECT_EQ(f.remaining, 10'000'000u);
  EXPECT_EQ(f.gauge, 0);
  EXPECT_EQ(f.currentSpeed, kUnknown);
  EXPECT_EQ(f.averageSpeed, kUnknown);
  EXPECT_EQ(f.remainingSeconds, kUnknown);

  // The first report with nothing done yet still tells nothing of speed.
  p.SetProgress(0, 3000);
  f = p.Figures(3000);
  EXPECT_EQ(f.averageSpeed, kUnknown);
  EXPECT_EQ(f.remainingSeconds, kUnknown);
  EXPECT_EQ(f.elapsedSeconds, 2u);

  p.SetProgress(2'000'000, 5000);  // 2 MB in 4 s, all of it in the last 2 s
  f = p.Figures(5000);
  EXPECT_EQ(f.averageSpeed, 500'000u);
  EXPECT_EQ(f.currentSpeed, 1'000'000u);
  EXPECT_EQ(f.remainingSeconds, 16u);  // 8 MB at 500 kB/s
  EXPECT_EQ(f.gauge, 20);
  EXPECT_EQ(f.processed, 2'000'000u);
  EXPECT_EQ(f.remaining, 8'000'000u);

  p.SetProgress(3'000'000, 7000);
  f = p.Figures(7500);
  EXPECT_EQ(f.currentSpeed, 500'000u);
  EXPECT_EQ(f.averageSpeed, 500'000u);
  EXPECT_EQ(f.elapsedSeconds, 6u);
}

TEST(TaskProgressTest, TotalsThatCannotMoveTheGauge) {
  const struct {
    const char* name;
    UINT64 total;
    UINT64 processed;
    int gauge;
    UINT64 shownProcessed;
    UINT64 remaining;
    UINT64 remainingSeconds;
  } cases[] = {
      {"total 0", 0, 0, 0, 0, 0, kUnknown},
      {"unknown total", kUnknown, 4'000'000, 0, 4'000'000, kUnknown, kUnknown},
      // The target may count more than the source announced.
      {"processed beyond the total", 1'000'000, 1'500'000, 100, 1'000'000, 0, 0},
      {"all done", 1'000'000, 1'000'000, 100, 1'000'000, 0, 0},
      {"a huge total", 1ull << 62, 1ull << 61, 50, 1ull << 61, 1ull << 61, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CTaskProgress p;
    p.SetTotal(c.total, 0);
    // A second, so the average speed is the amount itself.
    p.SetProgress(c.processed, 1000);
    const TaskProgressFigures f = p.Figures(1000);
    EXPECT_EQ(f.gauge, c.gauge);
    EXPECT_EQ(f.processed, c.shownProcessed);
    EXPECT_EQ(f.remaining, c.remaining);
    EXPECT_EQ(f.remainingSeconds, c.remainingSeconds);
  }
}

TEST(TaskProgressTest, TheTickCounterMayWrapDuringAJob) {
  CTaskProgress p;
  p.SetTotal(1'000'000, 0xFFFFF000u);        // 4096 ms before the wrap
  p.SetProgress(409'600, 0x00000000u);       // 4096 ms later
  TaskProgressFigures f = p.Figures(0x00000000u);
  EXPECT_EQ(f.elapsedSeconds, 4u);
  EXPECT_EQ(f.averageSpeed, 100'000u);
  EXPECT_EQ(f.currentSpeed, 100'000u);
  // Two reports at the same tick keep the speeds they had.
  p.SetProgress(500'000, 0x00000000u);
  f = p.Figures(0x00000000u);
  EXPECT_EQ(f.currentSpeed, 100'000u);
  EXPECT_EQ(f.processed, 500'000u);
}

TEST(TaskProgressTest, TimeTexts) {
  EXPECT_EQ(FormatTaskTime(0), "0:00:00");
  EXPECT_EQ(FormatTaskTime(59), "0:00:59");
  EXPECT_EQ(FormatTaskTime(3600 + 2 * 60 + 3), "1:02:03");
  EXPECT_EQ(FormatTaskTime(1000ull * 3600 + 59 * 60), "1000:59:00");
  EXPECT_EQ(FormatTaskTime(kUnknown), "Unknown");
}

}  // namespace
