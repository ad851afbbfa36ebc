// The filter driver client against a fake volume whose driver answers are
// scripted per test: buffer growth, piecewise bitmaps, and replies that do not
// hold what they claim.
#include "storage/hbflt_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "support/scripted_device.h"
#include "support/test_support.h"

namespace {

// Plays the filter driver's side of three control codes and checks what the client makes of each
// reply. A test puts a function into responder_, calls a client function on volume_, and compares
// the outputs with the requests it recorded. Replies are laid out byte by byte with PutU32,
// PutU64, MetaReply or FakeChangeBitmap, and handed over by Answer. Responders refer to locals of
// the test, so those must live until the client call returns. Arrays the client hands out belong
// to the test, which frees them.
constexpr DWORD IOCTL_HBFLT_GET_FILE_EXTENTS = 0x804F6108;
constexpr DWORD IOCTL_HBFLT_GET_META_FILES = 0x804F610C;
constexpr DWORD IOCTL_HBFLT_GET_VOLUME_BITMAP = 0x804F624C;

using Responder = ControlResponder;

// Stores the value with its low byte first and lengthens the vector when the field reaches past
// its end, so a reply can be filled in without sizing it exactly beforehand.
void PutU32(std::vector<BYTE>& bytes, size_t at, DWORD value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<BYTE>(value >> (8 * i));
}
// Low half first, then the high half four bytes on, which makes the eight bytes little-endian as a
// whole.
void PutU64(std::vector<BYTE>& bytes, size_t at, ULONGLONG value) {
  PutU32(bytes, at, static_cast<DWORD>(value));
  PutU32(bytes, at + 4, static_cast<DWORD>(value >> 32));
}

// Copies a scripted reply, or says 122 when it does not fit.
DWORD Answer(const std::vector<BYTE>& reply, BYTE* out, DWORD outSize, DWORD& returned) {
  // Nothing is copied and the returned size stays untouched, so the client has only the error code
  // to go by when it picks a larger buffer.
  if (reply.size() > outSize) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, reply.data(), reply.size());
  returned = static_cast<DWORD>(reply.size());
  return ERROR_SUCCESS;
}

// Lays out an 8-byte head with the count at offset 4, then the paths as UTF-16 with a zero unit
// after each, and one more zero unit to end the list. The count is passed separately from the
// paths so that a test can make the two disagree.
std::vector<BYTE> MetaReply(DWORD count, const std::vector<std::u16string>& paths, bool terminated = true) {
  std::vector<BYTE> reply(8, 0);
  PutU32(reply, 4, count);
  for (const std::u16string& path : paths) {
    for (char16_t unit : path) {
      reply.push_back(static_cast<BYTE>(unit));
      reply.push_back(static_cast<BYTE>(unit >> 8));
    }
    reply.push_back(0);
    reply.push_back(0);
  }
  if (terminated) {
    reply.push_back(0);
    reply.push_back(0);
  } else if (!reply.empty()) {
    reply.resize(reply.size() - 2);  // the last path runs to the end of the reply
  }
  return reply;
}

// Gives each test its own folder and fake volume. Members are initialised in the order they are
// declared, so device_ has to stay above responder_ and volume_, which are taken from it.
class HbfltClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_NE(volume_, INVALID_HANDLE_VALUE);
  }

  testsupport::TempFolder dir_{"hbflt"};
  ScriptedDevice device_{L"\\\\.\\FakeFilterVolume"};
  Responder& responder_ = device_.responder;
  HANDLE volume_ = device_.handle();
};

TEST_F(HbfltClientTest, FileExtentsGrowTheReplyAndSendThePathAsUtf16) {
  std::vector<DWORD> sizes;
  std::vector<BYTE> request;
  std::vector<BYTE> reply(8, 0);
  PutU32(reply, 0, 100);  // needs 8 + 1600 bytes: two doublings past 1024
  for (DWORD i = 0; i < 100; ++i) {
    // Extent i takes 16 bytes behind the 8-byte head: its offset at 8 + 16i and its length at 16 +
    // 16i.
    PutU64(reply, 8 + i * 16, 4096ull * i);
    PutU64(reply, 16 + i * 16, 512ull + i);
  }
  responder_ = [&](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
    EXPECT_EQ(code, IOCTL_HBFLT_GET_FILE_EXTENTS);
    sizes.push_back(outSize);
    // Overwritten on each call, so the checks below see the request of the last, successful
    // attempt.
    request.assign(in, in + inSize);
    return Answer(reply, out, outSize, returned);
  };
  HbfltExtent* extents = nullptr;
  DWORD count = 0;
  ASSERT_EQ(HbfltGetFileExtents(volume_, L"\\Windows\\\u00e9t\u00e9.sys", &extents, &count), ERROR_SUCCESS);
  // The reply is 8 + 100 x 16 = 1608 bytes: too large for 1024, and it fits after one doubling to
  // 2048.
  EXPECT_EQ(sizes, (std::vector<DWORD>{1024, 2048}));
  ASSERT_EQ(count, 100u);
  ASSERT_NE(extents, nullptr);
  EXPECT_EQ(extents[99].offset, 4096ull * 99);
  EXPECT_EQ(extents[99].length, 512ull + 99);
  delete[] extents;
  ASSERT_EQ(request.size(), kHbfltPathRequestBytes);
  EXPECT_EQ(Utf16LeToWide(request.data(), 260), L"\\Windows\\\u00e9t\u00e9.sys");
  // The path has 16 units, so unit 16, at bytes 32 and 33, is the first one behind it.
  EXPECT_EQ(request[2 * 16] | request[2 * 16 + 1], 0);  // zero-filled behind the 16 units
}

TEST_F(HbfltClientTest, FileExtentsCutALongPathAndAnswerNoRunsWithoutAnArray) {
  std::vector<BYTE> request;
  responder_ = [&](DWORD, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
    request.assign(in, in + inSize);
    return Answer(std::vector<BYTE>(8, 0), out, outSize, returned);
  };
  // A non-null pointer and a count of 7 go in, so the null and zero checked below must have been
  // written by the call.
  HbfltExtent* extents = reinterpret_cast<HbfltExtent*>(this);
  DWORD count = 7;
  const std::wstring longPath(300, L'a');
  EXPECT_EQ(HbfltGetFileExtents(volume_, longPath.c_str(), &extents, &count), ERROR_SUCCESS);
  EXPECT_EQ(extents, nullptr);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(request.size(), 520u);
  // The request has room for 260 units, or 520 bytes. Of the 300 characters 259 are kept, and the
  // last unit, at bytes 518 and 519, stays zero as the terminator.
  EXPECT_EQ(Utf16LeToWide(request.data(), 260), std::wstring(259, L'a'));
  EXPECT_EQ(request[518] | request[519], 0);
}

TEST_F(HbfltClientTest, FileExtentsRefuseRepliesThatDoNotHoldTheirCount) {
  // Three extents would need 8 + 48 = 56 bytes, but the first reply has 40. The last reply, of 4
  // bytes, is shorter than the 8-byte head itself.
  struct Case {
    const char* what;
    DWORD listed;
    size_t bytes;
  } cases[] = {
      {"count beyond the bytes", 3, 8 + 2 * 16},
      {"huge count", 0xFFFFFFFFu, 8 + 16},
      {"no head", 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BYTE> reply(c.bytes, 0);
    if (c.bytes >= 4) PutU32(reply, 0, c.listed);
    responder_ = [&](DWORD, const BYTE*, DWORD, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
      return Answer(reply, out, outSize, returned);
    };
    HbfltExtent* extents = nullptr;
    DWORD count = 9;
    EXPECT_EQ(HbfltGetFileExtents(volume_, L"\\x", &extents, &count), ERROR_INVALID_DATA);
    EXPECT_EQ(extents, nullptr);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(HbfltClientTest, BufferDoublingStopsAtSixteenMegabytes) {
  DWORD largest = 0;
  int calls = 0;
  responder_ = [&](DWORD, const BYTE*, DWORD, BYTE*, DWORD outSize, DWORD&) -> DWORD {
    largest = outSize;
    ++calls;
    return ERROR_INSUFFICIENT_BUFFER;
  };
  HbfltExtent* extents = nullptr;
  DWORD count = 0;
  EXPECT_EQ(HbfltGetFileExtents(volume_, L"\\x", &extents, &count), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(largest, kHbfltMaxReplyBytes);
  // The sizes run from 2^10 to 2^24 bytes, one call for each power of two, which makes 15. The
  // driver's own error is returned once the largest size is refused too.
  EXPECT_EQ(calls, 15);  // 1 KiB .. 16 MiB
  PtrArray files;
  EXPECT_EQ(HbfltGetMetaFiles(volume_, &files), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(largest, kHbfltMaxReplyBytes);
  EXPECT_EQ(files.count, 0u);
}

// No responder is set here, and the fake volume then fails the calls with ERROR_NOT_SUPPORTED, the
// 50 in the log lines.
TEST_F(HbfltClientTest, ControlErrorsAreReturnedAndLogged) {
  LogCapture log(dir_.path());
  HbfltExtent* extents = nullptr;
  DWORD count = 0;
  EXPECT_EQ(HbfltGetFileExtents(volume_, L"\\pagefile.sys", &extents, &count), ERROR_NOT_SUPPORTED);
  PtrArray files;
  EXPECT_EQ(HbfltGetMetaFiles(volume_, &files), ERROR_NOT_SUPPORTED);
  BYTE* bits = nullptr;
  // Starting at 1 shows that a failed call resets these outputs instead of leaving them alone.
  DWORD total = 1, unit = 1, noBitmap = 1;
  EXPECT_EQ(HbfltGetVolumeBitmap(volume_, &bits, &total, &unit, &noBitmap), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(total + unit + noBitmap, 0u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("|E| [HbfltCtl] Could not get extents for \\pagefile.sys, rc: 50"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not get meta file, rc: 50"), std::string::npos);
  EXPECT_NE(text.find("Get bitmap failed, starting bit: 0, rc: 50"), std::string::npos);
}

TEST_F(HbfltClientTest, MetaFilesLargerThanSixteenKilobytesAreFetchedAgainWithThirtyTwo) {
  std::vector<std::u16string> paths;
  // Each path has 15 + 40 units and a terminator, 112 bytes. With the head and the closing zero,
  // 200 of them make 22410 bytes, between the 16384 and 32768 of the two attempts.
  for (int i = 0; i < 200; ++i) paths.push_back(u"C:\\$Hbflt\\meta-" + std::u16string(40, u'0' + i % 10));
  const std::vector<BYTE> reply = MetaReply(200, paths);
  ASSERT_GT(reply.size(), 0x4000u);
  ASSERT_LE(reply.size(), 0x8000u);
  std::vector<DWORD> sizes;
  responder_ = [&](DWORD code, const BYTE*, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
    EXPECT_EQ(code, IOCTL_HBFLT_GET_META_FILES);
    EXPECT_EQ(inSize, 0u);
    sizes.push_back(outSize);
    return Answer(reply, out, outSize, returned);
  };
  PtrArray files;
  // An entry added beforehand shows that the call appends to the list: the paths start at index 1
  // and end at index 200.
  PtrArrayAddString(&files, L"kept", 4);
  ASSERT_EQ(HbfltGetMetaFiles(volume_, &files), ERROR_SUCCESS);
  EXPECT_EQ(sizes, (std::vector<DWORD>{0x4000, 0x8000}));
  ASSERT_EQ(files.count, 201u);
  EXPECT_STREQ(static_cast<WCHAR*>(files.items[0]), L"kept");
  EXPECT_EQ(std::wstring(static_cast<WCHAR*>(files.items[1])), L"C:\\$Hbflt\\meta-" + std::wstring(40, L'0'));
  EXPECT_EQ(std::wstring(static_cast<WCHAR*>(files.items[200])), L"C:\\$Hbflt\\meta-" + std::wstring(40, L'9'));
  PtrArrayFree(&files);
}

TEST_F(HbfltClientTest, MetaFileListsAreCheckedBeforeAnythingIsAppended) {
  // The count limits how many paths are taken: 1 with two paths present appends just the first,
  // and 0 appends none. A count the list cannot satisfy appends nothing at all, not even the paths
  // that could be read.
  struct Case {
    const char* what;
    std::vector<BYTE> reply;
    DWORD result;
    DWORD appended;
  } cases[] = {
      {"count 0", MetaReply(0, {u"C:\\a"}), ERROR_SUCCESS, 0},
      {"two paths", MetaReply(2, {u"C:\\a", u"C:\\bb"}), ERROR_SUCCESS, 2},
      {"more paths than counted", MetaReply(1, {u"C:\\a", u"C:\\bb"}), ERROR_SUCCESS, 1},
      {"count beyond the list", MetaReply(3, {u"C:\\a", u"C:\\bb"}), ERROR_INVALID_DATA, 0},
      {"unterminated path", MetaReply(2, {u"C:\\a", u"C:\\bb"}, false), ERROR_INVALID_DATA, 0},
      {"head only", std::vector<BYTE>(6, 0), ERROR_INVALID_DATA, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    responder_ = [&](DWORD, const BYTE*, DWORD, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
      return Answer(c.reply, out, outSize, returned);
    };
    PtrArray files;
    EXPECT_EQ(HbfltGetMetaFiles(volume_, &files), c.result);
    EXPECT_EQ(files.count, c.appended);
    if (c.appended > 0) { EXPECT_STREQ(static_cast<WCHAR*>(files.items[0]), L"C:\\a"); }
    PtrArrayFree(&files);
  }
}

// A driver holding `total` change bits with a known pattern, handing out
// pieces of at most `perPiece` bits.
struct FakeChangeBitmap {
  DWORD total;
  DWORD perPiece;
  DWORD unit = 65536;
  // The starting bit of each request in order, by which the tests verify how the client moves
  // through the map.
  std::vector<DWORD> asked;
  // Static and computed from the index alone, so ExpectPattern can work out the expected bits
  // without a driver object. Bits 0, 7, 14 and so on are set, and also 999, 1999 and so on.
  static bool Bit(DWORD i) { return (i % 7 == 0) || (i % 1000 == 999); }
  DWORD operator()(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) {
    EXPECT_EQ(code, IOCTL_HBFLT_GET_VOLUME_BITMAP);
    EXPECT_EQ(inSize, 8u);
    EXPECT_EQ(outSize, kHbfltBitmapReplyBytes);
    // The first four of the eight request bytes carry the bit to start from.
    DWORD first = 0;
    std::memcpy(&first, in, 4);
    asked.push_back(first);
    std::vector<BYTE> reply(kHbfltBitmapReplyBytes, 0);
    // The last piece is shorter: from bit 262144 of 300000 there are 37856 left. The subtraction
    // is unsigned, so the starting bit must not exceed the total.
    const DWORD bits = std::min(perPiece, total - first);
    PutU32(reply, 4, first);
    PutU32(reply, 8, total);
    PutU32(reply, 12, unit);
    PutU32(reply, 16, bits);
    // Data begins at byte 20, behind five 32-bit fields. Bits are numbered from the start of the
    // piece, while the pattern is taken at the position in the whole map.
    for (DWORD i = 0; i < bits; ++i)
      if (Bit(first + i)) reply[20 + i / 8] |= static_cast<BYTE>(1u << (i % 8));
    // Noise behind the piece's last bit must not reach the result.
    if (bits % 8 != 0) reply[20 + bits / 8] |= static_cast<BYTE>(0xFF << (bits % 8));
    return Answer(reply, out, outSize, returned);
  }
};

// Stops at the first wrong bit, since one misplaced piece could otherwise report thousands of
// failures. The failure is not fatal, so the calling test goes on.
void ExpectPattern(const BYTE* bits, DWORD total) {
  for (DWORD i = 0; i < total; ++i)
    if (((bits[i / 8] >> (i % 8)) & 1) != (FakeChangeBitmap::Bit(i) ? 1 : 0)) {
      ADD_FAILURE() << "bit " << i;
      return;
    }
}

TEST_F(HbfltClientTest, ChangeBitmapArrivesPieceByPiece) {
  // A piece of 1000 bits is 125 whole bytes, so in the second case just the last piece, 501 bits,
  // ends inside a byte, with 5 bits used there.
  struct Case {
    DWORD total;
    DWORD perPiece;
    std::vector<DWORD> asked;
  } cases[] = {
      {300000, 131072, {0, 131072, 262144}},
      {2501, 1000, {0, 1000, 2000}},  // pieces that end inside a byte
      {5, 131072, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    FakeChangeBitmap driver{c.total, c.perPiece};
    // Passed by reference because a copy would collect the requests in its own list and leave
    // driver.asked empty.
    responder_ = std::ref(driver);
    BYTE* bits = nullptr;
    DWORD total = 0, unit = 0, noBitmap = 7;
    ASSERT_EQ(HbfltGetVolumeBitmap(volume_, &bits, &total, &unit, &noBitmap), ERROR_SUCCESS);
    EXPECT_EQ(driver.asked, c.asked);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(unit, 65536u);
    EXPECT_EQ(noBitmap, 0u);
    ASSERT_NE(bits, nullptr);
    ExpectPattern(bits, total);
    // The unused high bits of the last byte must be zero even though the driver filled them with
    // ones. For 2501 bits those are the upper three of byte 312.
    if (total % 8 != 0) { EXPECT_EQ(bits[total / 8] >> (total % 8), 0); }
    delete[] bits;
  }
}

TEST_F(HbfltClientTest, NoBitmapIsASuccessWithoutBits) {
  responder_ = [](DWORD, const BYTE*, DWORD, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
    std::vector<BYTE> reply(kHbfltBitmapReplyBytes, 0);
    // The first field set to 1 says that there is no bitmap. The total and unit that follow are
    // filled in on purpose: the client must report zeros and not pass them on.
    PutU32(reply, 0, 1);
    PutU32(reply, 8, 1000);
    PutU32(reply, 12, 4096);
    PutU32(reply, 16, 1000);
    return Answer(reply, out, outSize, returned);
  };
  BYTE* bits = reinterpret_cast<BYTE*>(this);
  DWORD total = 1, unit = 1, noBitmap = 0;
  EXPECT_EQ(HbfltGetVolumeBitmap(volume_, &bits, &total, &unit, &noBitmap), ERROR_SUCCESS);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(unit, 0u);
  EXPECT_EQ(noBitmap, 1u);
}

TEST_F(HbfltClientTest, InconsistentBitmapPiecesAreErrors) {
  // Each case edits the second piece of a 300,000-bit map (or the first).
  struct Case {
    const char* what;
    int piece;
    // Zero means that no field is edited and the case only shortens the reply.
    size_t field;  // byte offset of the field to change
    // Positions and sizes are chosen against a second piece that starts at bit 131072. With a
    // start of 200000 it would end at 331072, past the total of 300000, and 131064 is just one
    // byte too early.
    DWORD value;
    // The size the driver claims to have returned. With 120 bytes the head is there but not the
    // 16384 bytes of the piece, and 12 bytes do not even cover the 20-byte head.
    DWORD returnedBytes;
  } cases[] = {
      {"zero bits", 1, 16, 0, kHbfltBitmapReplyBytes},
      {"more bits than a piece holds", 1, 16, kHbfltBitmapPieceBytes * 8 + 8, kHbfltBitmapReplyBytes},
      {"piece beyond the total", 1, 4, 200000, kHbfltBitmapReplyBytes},
      {"piece not where it was asked", 1, 4, 131064, kHbfltBitmapReplyBytes},
      {"total changes", 1, 8, 400000, kHbfltBitmapReplyBytes},
      {"unit changes", 1, 12, 4096, kHbfltBitmapReplyBytes},
      {"unit of zero", 0, 12, 0, kHbfltBitmapReplyBytes},
      {"first piece beyond its total", 0, 8, 1000, kHbfltBitmapReplyBytes},
      {"bytes short of the piece", 0, 0, 0, 20 + 100},
      {"no head", 0, 0, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChangeBitmap driver{300000, 131072};
    int piece = 0;
    responder_ = [&](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
      const DWORD error = driver(code, in, inSize, out, outSize, returned);
      // The counter rises with each request, and the edit is made after the driver has written a
      // sound reply, so exactly one thing is wrong in one piece.
      if (piece++ == c.piece) {
        if (c.field != 0) std::memcpy(out + c.field, &c.value, 4);
        returned = c.returnedBytes;
      }
      return error;
    };
    BYTE* bits = nullptr;
    DWORD total = 9, unit = 9, noBitmap = 9;
    EXPECT_EQ(HbfltGetVolumeBitmap(volume_, &bits, &total, &unit, &noBitmap), ERROR_INVALID_DATA);
    EXPECT_EQ(bits, nullptr);
    // An error in the second piece must also drop what the first one delivered, so no partial map
    // or size gets out.
    EXPECT_EQ(total + unit + noBitmap, 0u);
  }
}

TEST_F(HbfltClientTest, AFailedLaterPieceNamesItsStartingBit) {
  LogCapture log(dir_.path());
  FakeChangeBitmap driver{300000, 131072};
  responder_ = [&](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD& returned) -> DWORD {
    // Two recorded requests mean two pieces have been delivered, so the third, starting at 2 x
    // 131072 = 262144, fails before the driver sees it.
    if (!driver.asked.empty() && driver.asked.size() == 2) return ERROR_NOT_READY;
    return driver(code, in, inSize, out, outSize, returned);
  };
  BYTE* bits = nullptr;
  DWORD total = 0, unit = 0, noBitmap = 0;
  // The device error comes back unchanged, the 21 in the log line, unlike the inconsistent pieces
  // above, which give ERROR_INVALID_DATA.
  EXPECT_EQ(HbfltGetVolumeBitmap(volume_, &bits, &total, &unit, &noBitmap), ERROR_NOT_READY);
  EXPECT_EQ(bits, nullptr);
  EXPECT_EQ(total, 0u);
  EXPECT_NE(log.Text().find("Get bitmap failed, starting bit: 262144, rc: 21"), std::string::npos) << log.Text();
}

}  // namespace
