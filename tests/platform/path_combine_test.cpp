// Path joins keep the form of the path they start from: host paths (what
// GetModuleFileNameW hands out) with '/', the machine's volume paths with
// '\'; "." and ".." resolved, an absolute part standing alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace {

// The table pairs each kind of starting path with relative, rooted and absolute parts. A rooted
// part keeps the drive it is joined to, so C:\a and \x give C:\x, and ".." stops at a root: a
// drive, a volume name or a server share.
TEST(PathCchCombine, JoinsInTheFormOfThePathJoinedOnto) {
  const struct {
    // Either input may be null, which leaves the other one as the result; both null is refused in
    // the next test.
    const wchar_t* in;
    const wchar_t* more;
    const wchar_t* out;
  } cases[] = {
      {L"/home/u/bin", L"Conf", L"/home/u/bin/Conf"},
      {L"/home/u/bin/", L"Conf", L"/home/u/bin/Conf"},
      {L"/home/u/bin/Conf", L"{6e1b0b7a-0001-4000-8000-000000000001}.lae",
       L"/home/u/bin/Conf/{6e1b0b7a-0001-4000-8000-000000000001}.lae"},
      {L"/home/u/bin", L"Conf\\mbr", L"/home/u/bin/Conf/mbr"},
      {L"/home/u/bin\\Conf", L"mbr", L"/home/u/bin/Conf/mbr"},  // a mixed path comes out in one form
      {L"/home/u/bin", L"../lib/./x", L"/home/u/lib/x"},
      {L"/", L"..", L"/"},
      {L"/home/u", L"/etc/x", L"/etc/x"},
      {L"/home/u", L"\\x", L"/x"},
      {L"/a/", L"", L"/a/"},
      {L"bin", L"Conf", L"bin/Conf"},
      {nullptr, L"/a/b", L"/a/b"},
      {L"/a", nullptr, L"/a"},
      {L"C:\\Program Files\\Trovex", L"Conf", L"C:\\Program Files\\Trovex\\Conf"},
      {L"C:\\", L"Conf", L"C:\\Conf"},
      {L"E:\\Meta\\", L"x.lae", L"E:\\Meta\\x.lae"},
      {L"C:\\a\\b", L"..\\c", L"C:\\a\\c"},
      {L"C:\\a\\b", L"c/d", L"C:\\a\\b\\c\\d"},
      {L"C:\\a", L"\\x", L"C:\\x"},
      {L"C:\\a", L"D:\\x", L"D:\\x"},
      {L"/home/u", L"D:\\x", L"D:\\x"},
      {L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-000000000001}\\", L"mbr",
       L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-000000000001}\\mbr"},
      {L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-000000000001}\\", L"..\\x",
       L"\\\\?\\Volume{6e1b0b7a-0001-4000-8000-000000000001}\\x"},
      {L"\\\\server\\share", L"..\\x", L"\\\\server\\share\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.in ? WideToUtf8(c.in) : "(null)") << " + "
                                    << (c.more ? WideToUtf8(c.more) : "(null)"));
    // The marker makes a call that reports success without writing anything fail the comparison,
    // as no case expects "#".
    WCHAR out[128] = {L'#'};
    EXPECT_EQ(PathCchCombine(out, 128, c.in, c.more), S_OK);
    EXPECT_EQ(std::wstring(out), c.out);
  }
}

TEST(PathCchCombine, RefusesWhatTheSystemRefuses) {
  WCHAR out[8] = {L'#'};
  EXPECT_EQ(PathCchCombine(out, 8, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(PathCchCombine(out, 0, L"/a", L"b"), E_INVALIDARG);
  EXPECT_EQ(PathCchCombine(nullptr, 8, L"/a", L"b"), E_INVALIDARG);
  // The claimed size is over the limit and far over the real eight characters, so the call must
  // refuse it before using the buffer.
  EXPECT_EQ(PathCchCombine(out, PATHCCH_MAX_CCH + 1, L"/a", L"b"), E_INVALIDARG);
  // "/a/bc" and its terminator fit in 6, not in 5; a short buffer holds "".
  EXPECT_EQ(PathCchCombine(out, 6, L"/a", L"bc"), S_OK);
  EXPECT_EQ(std::wstring(out), L"/a/bc");
  // This is Win32 error 122, a buffer too small, in HRESULT form.
  EXPECT_EQ(PathCchCombine(out, 5, L"/a", L"bc"), static_cast<HRESULT>(0x8007007A));
  // The buffer still held "/a/bc" from the call before, so a zero here shows that the failing call
  // emptied it.
  EXPECT_EQ(out[0], L'\0');
  // Past MAX_PATH - 1 characters only with PATHCCH_ALLOW_LONG_PATHS.
  const std::wstring folder = L"/" + std::wstring(300, L'd');
  // The largest permitted buffer, so that only the path length can cause the refusal.
  std::vector<WCHAR> longOut(PATHCCH_MAX_CCH);
  // The folder has 301 characters and the joined path 303, over the limit of 259. The code is
  // Win32 error 206, a name too long, as an HRESULT.
  EXPECT_EQ(PathCchCombine(longOut.data(), longOut.size(), folder.c_str(), L"x"), static_cast<HRESULT>(0x800700CE));
  EXPECT_EQ(PathCchCombineEx(longOut.data(), longOut.size(), folder.c_str(), L"x", PATHCCH_ALLOW_LONG_PATHS), S_OK);
  EXPECT_EQ(std::wstring(longOut.data()), folder + L"/x");
}

}  // namespace
