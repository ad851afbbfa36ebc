// The trace log's file form, filtering, repeat counting, cut messages,
// rotation and log path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/strings.h"
#include "storage/trace_log.h"
#include "tests/storage/trace_log_fixture.h"

namespace {

using TraceLogTest = TraceLogFixture;

// Only this leading part of the banner is compared; whatever follows the second comma may vary.
const std::string kBanner = "TROVEX, 1.0.0, ";

// Two lines come from one Trace call because the fixture's InitAt has already written the banner,
// at notice level under the tag trovex.
TEST_F(TraceLogTest, NewFileHasByteOrderMarkBannerAndCrLfLines) {
  Trace(L"ImageLib", TRACE_ERROR, L"disk %u: %s\n", 3u, L"gone");
  const std::string bytes = ReadBytes(Log());
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') { EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i; }
  }
  const std::vector<std::string> lines = ReadLines(Log());
  ASSERT_EQ(lines.size(), 2u);
  // The groups capture the level letter, the tag and the message. The thread number may have more
  // than four digits but not fewer, and ReadLines has already taken off the CR LF, so the last
  // group is the bare message.
  const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \(T\d{4,}\) \|([A-Z])\| \[([A-Za-z]+)\] (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, prefix)) << lines[0];
  EXPECT_EQ(m[1], "N");
  EXPECT_EQ(m[2], "trovex");
  EXPECT_EQ(m[3].str().substr(0, kBanner.size()), kBanner);
  ASSERT_TRUE(std::regex_match(lines[1], m, prefix)) << lines[1];
  EXPECT_EQ(m[1], "E");
  EXPECT_EQ(m[2], "ImageLib");
  EXPECT_EQ(m[3], "disk 3: gone");
}

TEST_F(TraceLogTest, EachLevelShowsItsLetter) {
  // The fixture's notice threshold would drop levels 6 to 8. TearDown puts the saved level back.
  g_TraceLevel = 100;
  const struct {
    int level;
    char letter;
  } cases[] = {{0, 'F'}, {1, 'A'}, {2, 'C'}, {3, 'E'}, {4, 'W'}, {5, 'N'}, {6, 'I'}, {7, 'D'}, {8, 'U'}, {-1, 'U'}};
  // The level number in the text makes each message differ from the one before; equal texts would
  // be folded into a repeat count and the line count below would not hold. Levels outside 0 to 7,
  // here 8 and -1, both show U.
  for (const auto& c : cases) Trace(L"HbUtil", c.level, L"level %d\n", c.level);
  const std::vector<std::string> lines = ReadLines(Log());
  ASSERT_EQ(lines.size(), 1 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_NE(line.find(std::string("|") + cases[i].letter + "| [HbUtil] level " + std::to_string(cases[i].level)),
              std::string::npos)
        << line;
  }
}

TEST_F(TraceLogTest, FilteredMessageLeavesFileAndRepeatCountAlone) {
  Trace(L"ImageLib", TRACE_NOTICE, L"same\n");
  const std::string before = ReadBytes(Log());
  // Were the filtered copies counted, a repeat line would precede "other".
  for (int i = 0; i < 5; ++i) Trace(L"ImageLib", TRACE_INFO, L"same\n");
  EXPECT_EQ(ReadBytes(Log()), before);
  Trace(L"ImageLib", TRACE_NOTICE, L"other\n");
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "same");
  EXPECT_EQ(messages[2], "other");
}

// The first message of a run is written at once and its equals are only counted. The count comes
// out as a line of its own when a different text arrives or when an equal one follows a count of
// 200. With 203 equal messages, the 1st is written, the 2nd to 201st make 200, the 202nd writes
// that count and then itself, the 203rd counts 1, and "other" brings out that 1.
TEST_F(TraceLogTest, EqualMessagesInARowAreCounted) {
  const struct {
    int equal;
    std::vector<std::string> expected;
  } cases[] = {
      {1, {"same", "other"}},
      {2, {"same", "Last message repeated 1 times", "other"}},
      {3, {"same", "Last message repeated 2 times", "other"}},
      {201, {"same", "Last message repeated 200 times", "other"}},
      // The 202nd is written after the full count; the count restarts at 0.
      {202, {"same", "Last message repeated 200 times", "same", "other"}},
      {203, {"same", "Last message repeated 200 times", "same", "Last message repeated 1 times", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.equal);
    // Each case needs a new file with a banner of its own, since the first message is erased below
    // as the banner. The previous case ended with "other", so its text cannot count as an equal of
    // the first "same".
    std::filesystem::remove(Log());
    InitAt(dir_ / "trovex.exe");
    for (int i = 0; i < c.equal; ++i) Trace(L"ImageLib", TRACE_NOTICE, L"same\n");
    // A pending count stays out of the file until a different text comes, so this call is what
    // makes the last count visible.
    Trace(L"ImageOps", TRACE_WARNING, L"other\n");
    std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin());  // the banner
    EXPECT_EQ(messages, c.expected);
  }
}

TEST_F(TraceLogTest, RepeatLineCarriesTheNextMessagesTagWithLetterR) {
  for (int i = 0; i < 3; ++i) Trace(L"ImageLib", TRACE_ERROR, L"same\n");
  // Equal text from another module and level still counts as a repetition.
  Trace(L"DiffArea", TRACE_NOTICE, L"same\n");
  // Two repeats from the loop and one from DiffArea give the count of 3. The file then holds the
  // banner, "same", the repeat line and "other".
  Trace(L"ImageOps", TRACE_WARNING, L"other\n");
  const std::vector<std::string> lines = ReadLines(Log());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("|R| [ImageOps] Last message repeated 3 times"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("|W| [ImageOps] other"), std::string::npos) << lines[3];
}

// Up to 1022 characters before the line end pass whole. From 1023 on, the first 1020 are kept and
// three dots added, so a cut line shows 1023 characters however long the message was.
TEST_F(TraceLogTest, LongMessageIsCutAndKeepsItsLineEnd) {
  const struct {
    size_t characters;  // before the line end
    char fill;
    std::string expected;
  } cases[] = {
      {1022, 'a', std::string(1022, 'a')},  // with its line end the message just fits
      {1023, 'b', std::string(1020, 'b') + "..."},
      {1500, 'c', std::string(1020, 'c') + "..."},
  };
  // Each case has its own fill letter: with a shared one, the second and third would be cut to the
  // same text and could be taken for a repetition.
  for (const auto& c : cases) {
    Trace(L"ImageLib", TRACE_ERROR, L"%s\n", std::wstring(c.characters, static_cast<WCHAR>(c.fill)));
  }
  // This message lands on a line of its own only if the cut ones before it kept their line ends.
  Trace(L"ImageLib", TRACE_ERROR, L"after\n");
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 2 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(messages[i + 1], cases[i].expected) << cases[i].characters;
  EXPECT_EQ(messages.back(), "after");
}

TEST_F(TraceLogTest, WideTextIsWrittenAsUtf8) {
  Trace(L"ImageLib", TRACE_NOTICE, L"%s\n", L"Gr\u00fc\u00dfe \u4e2d\u6587");
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  // The literal is split after \x9F because a hexadecimal escape takes in every hex digit that
  // follows, and the letter e is one.
  EXPECT_EQ(messages[1], "Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\xAD\xE6\x96\x87");
}

// Rotation moves each numbered copy up by one, drops the old ninth and turns the log into copy 1.
// The size is checked after a line is written, so the line that finds the file too big still goes
// into the old file.
TEST_F(TraceLogTest, FileOverTwoMebibytesRotatesIntoNumberedCopies) {
  const std::string base = WideToUtf8(TraceLogPath());
  for (int n = 1; n <= 9; ++n) std::ofstream(base + "." + std::to_string(n), std::ios::binary) << "copy " << n;
  {
    // Appending keeps the mark and banner in front, so the file is already past 0x200000 bytes
    // before the next Trace. The inner block closes the stream, which flushes the filler to disk
    // before that call.
    std::ofstream big(Log(), std::ios::binary | std::ios::app);
    big << std::string(0x200000, 'z');
  }
  Trace(L"ImageLib", TRACE_NOTICE, L"tips it over\n");
  EXPECT_FALSE(std::filesystem::exists(Log()));
  const std::string newest = ReadBytes(base + ".1");
  EXPECT_GT(newest.size(), 0x200000u);
  EXPECT_NE(newest.find("tips it over\r\n"), std::string::npos);
  for (int n = 2; n <= 9; ++n) EXPECT_EQ(ReadBytes(base + "." + std::to_string(n)), "copy " + std::to_string(n - 1));
  EXPECT_FALSE(std::filesystem::exists(base + ".10"));

  // The next line starts a new file with its own byte-order mark.
  Trace(L"ImageLib", TRACE_NOTICE, L"fresh\n");
  const std::vector<std::string> messages = Messages();
  // The single message shows that rotation does not write the banner again; that belongs to
  // initialisation.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "fresh");
}

// A path past 260 characters is the log's whole path: the log is written
// beside the executable and rotates there, never under a cut name.
TEST_F(TraceLogTest, AnExecutableAtALongPathLogsBesideItAndRotates) {
  std::filesystem::path deep = dir_;
  // Three names of 100 characters push the path past 260 while each stays within the usual
  // 255-byte limit for one name.
  for (int i = 0; i < 3; ++i) deep /= std::string(100, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  InitAt(deep / "trovex.exe");
  EXPECT_EQ(deep / "trovex.log", Log());
  Trace(L"ImageLib", TRACE_NOTICE, L"far away\n");
  std::vector<std::string> messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "far away");
  // Growing the file pads it with zero bytes; only its size matters for rotation, and this is one
  // byte over the limit.
  std::filesystem::resize_file(Log(), 0x200001);
  Trace(L"ImageLib", TRACE_NOTICE, L"tips it over\n");
  EXPECT_FALSE(std::filesystem::exists(Log()));
  EXPECT_NE(ReadBytes(deep / "trovex.log.1").find("tips it over\r\n"), std::string::npos);
}

// The limit itself is allowed: the file rotates only when it is larger than 0x200000 bytes. x3
// brings it exactly to the limit and it stays, then x4 takes it one line over and it moves to copy
// 1 with that line inside.
TEST_F(TraceLogTest, FileOfExactlyTwoMebibytesStays) {
  // Lines of equal form have equal length: measure one.
  Trace(L"ImageLib", TRACE_NOTICE, L"x1\n");
  // Taken after x1, so that the difference below is the length of the x2 line alone, without mark
  // or banner. The digits differ to keep the messages from being counted as repeats.
  const auto before = std::filesystem::file_size(Log());
  Trace(L"ImageLib", TRACE_NOTICE, L"x2\n");
  const auto line = std::filesystem::file_size(Log()) - before;
  std::filesystem::resize_file(Log(), 0x200000 - line);
  Trace(L"ImageLib", TRACE_NOTICE, L"x3\n");
  ASSERT_TRUE(std::filesystem::exists(Log()));
  EXPECT_EQ(std::filesystem::file_size(Log()), 0x200000u);
  Trace(L"ImageLib", TRACE_NOTICE, L"x4\n");
  EXPECT_FALSE(std::filesystem::exists(Log()));
  EXPECT_EQ(std::filesystem::file_size(WideToUtf8(TraceLogPath()) + ".1"), 0x200000u + line);
}

TEST(TraceLogPath, DotOnlyCountsInTheFileName) {
  const struct {
    const WCHAR* executable;
    const WCHAR* log;
  } cases[] = {
      {L"/opt/trovex/trovex.exe", L"/opt/trovex/trovex.log"},
      {L"/opt/trovex/trovex", L"/opt/trovex/trovex.log"},
      {L"/opt/trovex.d/trovex", L"/opt/trovex.d/trovex.log"},
      {L"C:\\Tools.x64\\trovex", L"C:\\Tools.x64\\trovex.log"},
      {L"C:\\Tools\\tro.vex.exe", L"C:\\Tools\\tro.vex.log"},
      {L"/opt/trovex/trovex.", L"/opt/trovex/trovex.log"},
      {L"trovex", L"trovex.log"},
  };
  for (const auto& c : cases) {
    WCHAR out[MAX_PATH];
    ASSERT_TRUE(MakeTraceLogPath(c.executable, out, MAX_PATH)) << WideToUtf8(c.executable);
    EXPECT_EQ(std::wstring(out), c.log);
  }
}

TEST(TraceLogPath, RefusesWhatDoesNotFit) {
  // Twelve places hold the 10 characters of "/a/bcd.log" and the terminator, but not the 14 of
  // "/a/bcdefgh.log".
  WCHAR out[12];
  EXPECT_FALSE(MakeTraceLogPath(L"", out, 12));
  EXPECT_FALSE(MakeTraceLogPath(nullptr, out, 12));
  EXPECT_TRUE(MakeTraceLogPath(L"/a/bcd.exe", out, 12));  // "/a/bcd.log" and its terminator
  EXPECT_FALSE(MakeTraceLogPath(L"/a/bcdefgh.exe", out, 12));
  // The successful call before left a path here, so the empty string shows that a refusal clears
  // the output.
  EXPECT_EQ(out[0], 0);
}

TEST_F(TraceLogTest, ExecutableWithoutDotLogsBesideIt) {
  InitAt(dir_ / "trovex");
  Trace(L"ImageLib", TRACE_NOTICE, L"here\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "trovex.log"));
  EXPECT_EQ(Messages().back(), "here");
}

TEST_F(TraceLogTest, TraceInitUsesTheExecutablePath) {
  const std::filesystem::path pretend = dir_ / "bin.v2" / "trovex";
  // The folder has to exist, because the log does not create missing folders.
  std::filesystem::create_directories(pretend.parent_path());
  SetModuleFileNameForTest(Utf8ToWide(pretend.string()).c_str());
  TraceInit();
  SetModuleFileNameForTest(nullptr);
  // The path is settled during TraceInit: it still names the pretend folder after the later
  // SetModuleFileNameForTest call. No Trace call was made either, so the banner checked next comes
  // from TraceInit itself.
  EXPECT_EQ(Log(), pretend.parent_path() / "trovex.log");
  EXPECT_EQ(Messages()[0].substr(0, kBanner.size()), kBanner);
}

TEST_F(TraceLogTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Thread and line number make every text unique, so no message is folded into a repeat count
      // and exactly 600 lines plus the banner are expected.
      for (int i = 0; i < kEach; ++i) Trace(L"ImageLib", TRACE_NOTICE, L"thread %d line %d\n", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 1u + kThreads * kEach);
  // Holds the line number due next from each thread. Threads may interleave freely, but a lost,
  // doubled or reordered line breaks its thread's sequence.
  std::vector<int> next(kThreads, 0);
  const std::regex form(R"(thread (\d) line (\d+))");
  for (size_t i = 1; i < messages.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(messages[i], m, form)) << messages[i];
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
  }
}

// A log that cannot be opened costs the line and nothing else: Trace returns normally and the
// missing folder is not created.
TEST_F(TraceLogTest, UnwritableLogLosesTheLineQuietly) {
  InitAt(dir_ / "missing-folder" / "trovex.exe");
  Trace(L"ImageLib", TRACE_ERROR, L"lost\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-folder"));
}

// Only a plain file takes the log: a pipe planted at its name neither holds
// the program nor receives lines.
TEST_F(TraceLogTest, PipeAtTheLogsNameNeitherHangsNorTakesLines) {
  const std::filesystem::path log = Log();
  // SetUp has already created a plain log here, and the pipe needs the name to be free.
  std::filesystem::remove(log);
  EXPECT_TRUE(testsupport::ReturnsDespitePlantedPipe(log.string(), [] {
    Trace(L"ImageLib", TRACE_ERROR, L"into the pipe?\n");
  }));
  // The pipe must also survive: the log may not delete it or put a plain file in its place.
  EXPECT_TRUE(std::filesystem::is_fifo(log));
}

// A folder other users may write could hold their pipes, links or a
// replaced rotation copy: no log is written there at all.
TEST_F(TraceLogTest, FolderOpenToOthersGetsNoLog) {
  // The folders below belong to the user running the test. A sticky folder that everyone may write
  // is accepted only when that user is root, so its expected result depends on the effective user.
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::filesystem::perms mode;
    bool logged;
  } cases[] = {{"private", std::filesystem::perms(0700), true},
               {"group-writable", std::filesystem::perms(0770), false},
               {"world-writable", std::filesystem::perms(0777), false},
               {"sticky", std::filesystem::perms(01777), root}};
  for (const auto& c : cases) {
    const std::filesystem::path folder = dir_ / c.name;
    std::filesystem::create_directory(folder);
    // Set explicitly because the process's umask can strip the write bits when the folder is
    // created.
    std::filesystem::permissions(folder, c.mode);
    InitAt(folder / "trovex.exe");
    Trace(L"ImageLib", TRACE_ERROR, L"a line\n");
    EXPECT_EQ(std::filesystem::exists(folder / "trovex.log"), c.logged) << c.name;
  }
}

TEST_F(TraceLogTest, DebugTraceLeavesTheLogAndItsRepeatCountAlone) {
  Trace(L"ImageLib", TRACE_NOTICE, L"same\n");
  const std::string before = ReadBytes(Log());
  // This equals the last logged text, so if it shared the log's repeat count, a repeat line would
  // appear before "other".
  DebugTrace(L"same\n");
  DebugTrace(L"%s %u\n", L"value", 7u);
  DebugTrace(L"%s\n", std::wstring(3000, L'd'));  // cut like a trace message, never overrun
  EXPECT_EQ(ReadBytes(Log()), before);
  Trace(L"ImageLib", TRACE_NOTICE, L"other\n");
  EXPECT_EQ(Messages().size(), 3u);  // no repeat line came between
}

}  // namespace
