/*
 * Runs the Win32-style file calls on real files in a temporary folder and checks both the results
 * and the last-error codes. The tests act through wide paths and handles, then often look at the
 * same file from the host's side with streams, stat or flock, so that a call cannot simply confirm
 * itself. The last error is read directly after the call it belongs to, before another call can
 * replace it. Share claims and locks last as long as their handles, so the places where handles
 * are closed matter. The working folder and the module name belong to the whole process, and tests
 * that change them put them back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/strings.h"
#include "support/test_support.h"

namespace {

using testsupport::TempFolder;

// A file that cannot be opened gives the same empty string as an empty file, so comparing with ""
// does not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or replaces its contents. The stream is a temporary and closes at the end of
// the statement, so the bytes are there for the next call.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class Files : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(Files, DispositionsAndTheirCodes) {
  const std::wstring path = folder.File("a.bin");
  // OPEN_EXISTING and TRUNCATE_EXISTING need the file; a missing folder is 3.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the folder is missing, not just the file, and the code must tell the two apart.
  EXPECT_EQ(CreateFileW(folder.File("no/such.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  // This handle shares nothing. It is closed first so that the next open is judged by its
  // disposition and not by sharing.
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful open sets the last error too: that is how the caller learns that OPEN_ALWAYS
  // found a file instead of making one.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(ReadAll(folder.path() + "/a.bin"), "hello");

  h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The same code as for OPEN_ALWAYS, although this open empties the file.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(ReadAll(folder.path() + "/a.bin"), "");  // truncated
}

TEST_F(Files, BackslashesSeparateComponents) {
  WriteAll(folder.path() + "/b.txt", "xyz");
  std::wstring windowsStyle = folder.File("b.txt");
  for (wchar_t& c : windowsStyle) {
    if (c == L'/') c = L'\\';
  }
  HANDLE h = CreateFileW(windowsStyle.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Zeroed so that the three bytes read are followed by a terminator for the string comparison
  // below.
  char buffer[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buffer, 8, &got, nullptr));
  EXPECT_EQ(got, 3u);  // a short read reports what it moved
  EXPECT_STREQ(buffer, "xyz");
  // The pointer stands at 3, the end of the file, after the first read.
  ASSERT_TRUE(ReadFile(h, buffer, 8, &got, nullptr));
  EXPECT_EQ(got, 0u);  // at the end: success with nothing
  CloseHandle(h);
}

TEST_F(Files, ShareModesBetweenHandles) {
  const std::wstring path = folder.File("shared.bin");
  WriteAll(folder.path() + "/shared.bin", "data");
  // The check runs both ways: the second open's access must be shared by the first, and the
  // first's access must be shared by the second. In the fourth row the first handle shares
  // everything, yet the second is refused because it does not share the writing that the first
  // does.
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
  };
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},  // first does not share writing
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ, FILE_SHARE_READ, false},  // second refuses the writer
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {0, 0, GENERIC_READ, 0, true},  // an attribute-only open claims nothing
  };
  for (const Case& c : cases) {
    HANDLE first = CreateFileW(path.c_str(), c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = CreateFileW(path.c_str(), c.secondAccess, c.secondShare, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c.allowed) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.firstAccess << " " << c.firstShare;
      CloseHandle(second);
    } else {
      // Both handles are on one file in one process, so these refusals come from the layer's own
      // bookkeeping and not from the host's permissions.
      EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.firstAccess << " " << c.firstShare;
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(first);
  }
  // Closing releases the claim.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  CloseHandle(h);
  h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Writing with no sharing would be refused if the closed reader's claim were still there.
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Share modes hold only inside this process; deletes from other processes
// are kept off by an advisory lock that a handle without FILE_SHARE_DELETE
// holds. Another process's lock is stood in for by an open of the test's own
// (flock locks belong to open files, not to processes).
TEST_F(Files, HandlesWithoutDeleteSharingKeepOtherProcessesFromDeleting) {
  const std::string host = folder.path() + "/held.bin";
  const std::wstring path = folder.File("held.bin");
  WriteAll(host, "data");
  // Tries for an exclusive lock, which any lock held through another open refuses, be it shared or
  // exclusive. Closing the descriptor drops a lock that was gained, so the probe leaves nothing
  // behind.
  const auto lockedElsewhere = [&] {
    const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) close(fd);
    return locked;
  };
  // Neither no sharing nor read sharing allows deletion, so both must hold the lock; only the last
  // value leaves the file free. After each close the lock must be gone.
  for (DWORD share : {0u, static_cast<DWORD>(FILE_SHARE_READ), static_cast<DWORD>(FILE_SHARE_DELETE)}) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lockedElsewhere(), (share & FILE_SHARE_DELETE) == 0) << share;
    CloseHandle(h);
    EXPECT_FALSE(lockedElsewhere()) << share;
  }
  const int other = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A shared lock is enough to stop the delete, which shows that deleting needs the file to be
  // free of every other lock.
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The refused delete must leave the contents as well as the name.
  EXPECT_EQ(ReadAll(host), "data");
  close(other);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A pipe at a file's name is refused at once, whatever the open; what a
// handle names is told by GetFileType.
TEST_F(Files, PipesAreRefusedWithoutWaitingAndHandlesTellTheirType) {
  const std::wstring pipe = folder.File("pipe");
  // On the host, opening a pipe for writing normally waits until somebody reads from it. The opens
  // therefore run inside a helper whose result must be true, and each has to be refused on its
  // own.
  EXPECT_TRUE(testsupport::ReturnsDespitePlantedPipe(folder / "pipe", [&] {
    for (DWORD disposition : {OPEN_ALWAYS, OPEN_EXISTING, CREATE_ALWAYS}) {
      EXPECT_EQ(CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
    }
  }));
  WriteAll(folder / "plain", "x");
  const struct {
    std::wstring path;
    DWORD type;
  } cases[] = {{folder.File("plain"), FILE_TYPE_DISK}, {L"/dev/null", FILE_TYPE_CHAR}};
  for (const auto& c : cases) {
    HANDLE h = CreateFileW(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << WideToUtf8(c.path);
    EXPECT_EQ(GetFileType(h), c.type) << WideToUtf8(c.path);
    CloseHandle(h);
  }
  // An invalid handle gets a type value as its answer, not a crash or a guess.
  EXPECT_EQ(GetFileType(INVALID_HANDLE_VALUE), FILE_TYPE_UNKNOWN);
}

// A drive letter that no volume of the machine maps names nothing: never a
// name in the working folder, where a planted "C:" link would lead on.
TEST_F(Files, UnmappedDriveLettersNameNoHostFile) {
  std::filesystem::create_directory(folder / "elsewhere");
  // The bait: if C:\mbr were turned into the relative name C:/mbr, it would pass through this link
  // and land in the other folder.
  std::filesystem::create_directory_symlink(folder / "elsewhere", folder / "C:");
  // The working folder is shared by the whole process, so the old one is kept for the way back.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  // OPEN_ALWAYS would create the file if the name led anywhere, so a wrong mapping would leave a
  // trace for the last check.
  EXPECT_EQ(CreateFileW(L"C:\\mbr", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(L"C:\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The long form of the name must be refused as well, and for a call that creates something.
  EXPECT_FALSE(CreateDirectoryW(L"\\\\?\\C:\\made", nullptr));
  EXPECT_EQ(GetFileAttributesW(L"C:\\"), INVALID_FILE_ATTRIBUTES);
  // The checks above are EXPECTs, which do not leave the test when they fail, so this line is
  // reached and later tests find the folder they started with.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "elsewhere"));
}

// Folders the program writes its own files into: closed to others only when
// nobody but root or this user can change what they hold.
TEST_F(Files, FoldersClosedToOthers) {
  // The temporary folder belongs to the user running the test, so the sticky case below counts as
  // closed only when that user is root.
  const bool root = geteuid() == 0;
  const struct {
    const char* name;
    std::filesystem::perms mode;
    bool closed;
  } cases[] = {
      {"private", std::filesystem::perms(0700), true},
      {"readable", std::filesystem::perms(0755), true},
      {"group-writable", std::filesystem::perms(0775), false},
      {"world-writable", std::filesystem::perms(0777), false},
      // Sticky and open to all is safe only as root's (a shared temporary folder).
      {"sticky", std::filesystem::perms(01777), root},
  };
  for (const auto& c : cases) {
    const std::string path = folder / c.name;
    std::filesystem::create_directory(path);
    // Set in a separate step because the mode given at creation is reduced by the umask, which
    // could turn 0777 into 0755.
    std::filesystem::permissions(path, c.mode);
    EXPECT_EQ(IsFolderClosedToOthersW(Utf8ToWide(path).c_str()) != FALSE, c.closed) << c.name;
    if (!c.closed) EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.name;
  }
  // Below an open folder, a private one is open too: its parent can be swapped.
  std::filesystem::create_directory(folder / "world-writable/inner");
  std::filesystem::permissions(folder / "world-writable/inner", std::filesystem::perms(0700));
  EXPECT_FALSE(IsFolderClosedToOthersW(folder.File("world-writable/inner").c_str()));
  std::filesystem::create_directory_symlink(folder / "private", folder / "link");
  // The link leads to a folder that passed above, so it is the link itself that is refused.
  EXPECT_FALSE(IsFolderClosedToOthersW(folder.File("link").c_str()));
  EXPECT_FALSE(IsFolderClosedToOthersW(folder.File("missing").c_str()));
  // A missing folder also returns FALSE, and only the code tells it from one that is open to
  // others.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  if (root) {
    // Another user's folder, however closed, is theirs to change.
    std::filesystem::create_directory(folder / "theirs");
    // Giving a folder to another user needs root, so this case runs only then.
    ASSERT_EQ(chown((folder / "theirs").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(IsFolderClosedToOthersW(folder.File("theirs").c_str()));
  }
}

TEST_F(Files, RefusedCreateAlwaysDoesNotTruncate) {
  const std::wstring path = folder.File("keep.bin");
  WriteAll(folder.path() + "/keep.bin", "precious");
  // This reader shares neither writing nor deletion, so it stands in the way of both calls that
  // follow.
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // CREATE_ALWAYS empties a file, so the share check has to come before the truncation; otherwise
  // a refused open would already have destroyed the data.
  EXPECT_EQ(ReadAll(folder.path() + "/keep.bin"), "precious");
  // Deleting needs the open to share deletion.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(reader);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
  // The second delete shows that the first one really removed the name.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, PointerSizeAndEndOfFile) {
  const std::wstring path = folder.File("p.bin");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER to, now;
  to.QuadPart = 5ll << 30;  // beyond 4 GiB: sparse on the host
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 5ll << 30);
  DWORD written;
  ASSERT_TRUE(WriteFile(h, "z", 1, &written, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  // One byte written at 5 GiB ends the file at 5368709121 bytes.
  EXPECT_EQ(size.QuadPart, (5ll << 30) + 1);
  DWORD high = 0;
  // The size is split into halves: 5368709121 is 1 times 4294967296 plus 1073741825, which is
  // 0x40000001.
  EXPECT_EQ(GetFileSize(h, &high), 0x40000001u);
  EXPECT_EQ(high, 1u);
  // One back from the end, 5368709121 - 1, is where the byte was written.
  to.QuadPart = -1;
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_END));
  EXPECT_EQ(now.QuadPart, 5ll << 30);
  // From 5 GiB, going back 6 GiB would end at minus 1 GiB, so the move is refused.
  to.QuadPart = -(6ll << 30);
  EXPECT_FALSE(SetFilePointerEx(h, to, &now, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // With a pointer for the high half, the distance is 64 bits wide; a high half of 0 makes it
  // simply 16.
  LONG highPart = 0;
  EXPECT_EQ(SetFilePointer(h, 16, &highPart, FILE_BEGIN), 16u);
  // The file is cut at the pointer, which the line above placed at 16.
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 16);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
}

// A file that grows gets its space, as on Windows (writes into it then
// allocate nothing), reads zeros there, and cuts back to a smaller end.
TEST_F(Files, GrowingAFileGivesItSpaceThatReadsAsZeros) {
  const std::wstring path = folder.File("grown.bin");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD moved = 0;
  ASSERT_TRUE(WriteFile(h, "head", 4, &moved, nullptr));
  LARGE_INTEGER to;
  to.QuadPart = 8 << 20;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  // The pointer stands at 8388608, beyond the four bytes written, so here the same call grows the
  // file.
  ASSERT_TRUE(SetEndOfFile(h));
  struct stat st {};
  ASSERT_EQ(stat((folder.path() + "/grown.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8 << 20);
  // Not a hole (a file system without the call would grow it sparse).
  EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 8ll << 20);
  // Filled with x so that the zeros counted below must come from the read.
  std::vector<char> back(4096, 'x');
  OVERLAPPED at{};
  // 4 MiB lies between the four written bytes and the new end, in a part that was never written.
  at.Offset = 4 << 20;
  ASSERT_TRUE(ReadFile(h, back.data(), 4096, &moved, &at));
  EXPECT_EQ(moved, 4096u);
  EXPECT_EQ(std::count(back.begin(), back.end(), 0), 4096);
  to.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  CloseHandle(h);
  // Only the written bytes remain, so neither growing nor cutting touched them.
  EXPECT_EQ(ReadAll(folder.path() + "/grown.bin"), "head");
}

TEST_F(Files, AccessIsChecked) {
  const std::wstring path = folder.File("ro.bin");
  WriteAll(folder.path() + "/ro.bin", "abc");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD n;
  // The file itself may be writable; what counts is the access the handle was opened with.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Flushing needs write access as well, so it fails on this read-only handle.
  EXPECT_FALSE(FlushFileBuffers(h));
  CloseHandle(h);
  char b;
  // A number that no open returned must give an error and not reach any file.
  EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x4444), &b, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, DeleteOnCloseRemovesTheFile) {
  const std::wstring path = folder.File("temp.bin");
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file keeps its name while the handle is open, and closing removes it without a delete
  // call. Asking for attributes works although the handle shares nothing.
  EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, FoldersMovesAndFind) {
  ASSERT_TRUE(CreateDirectoryW(folder.File("images").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(folder.File("images").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created; the missing x is an error.
  EXPECT_FALSE(CreateDirectoryW(folder.File("x/y").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(folder.File("images").c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  // A folder cannot be opened as a file without backup semantics.
  EXPECT_EQ(CreateFileW(folder.File("images").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  WriteAll(folder.path() + "/images/one.hpi", "1");
  WriteAll(folder.path() + "/images/Two.HPI", "22");
  WriteAll(folder.path() + "/images/three.hdi", "333");
  WIN32_FIND_DATAW data;
  // The lower-case pattern must also find Two.HPI, and the backslash must work as a separator here
  // too.
  HANDLE find = FindFirstFileW(folder.File("images\\*.hpi").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // A set, because the order in which a folder lists its files is not fixed.
  std::set<std::wstring> names;
  // FindFirstFileW already delivers the first match, so the name is taken before the next one is
  // asked for.
  do names.insert(data.cFileName);
  while (FindNextFileW(find, &data));
  // Tells the normal end of the list from a failure, and must be read before FindClose can change
  // it.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);
  EXPECT_EQ(names, (std::set<std::wstring>{L"one.hpi", L"Two.HPI"}));
  // The folder exists but nothing fits, so the code is "file not found"; the missing folder below
  // gives "path not found".
  EXPECT_EQ(FindFirstFileW(folder.File("images/*.lae").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(FindFirstFileW(folder.File("nothing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  const std::wstring from = folder.File("images/one.hpi"), to = folder.File("images/three.hdi");
  // Without the replace flag an existing target stops the move, and both files stay for the next
  // attempt.
  EXPECT_FALSE(MoveFileExW(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadAll(folder.path() + "/images/three.hdi"), "1");
  // TRUE means fail if the target exists. The move took one.hpi away, so the first copy creates it
  // and the second is refused.
  EXPECT_TRUE(CopyFileW(to.c_str(), from.c_str(), TRUE));
  EXPECT_FALSE(CopyFileW(to.c_str(), from.c_str(), TRUE));
  // The folder still holds files, and removing it does not remove its contents.
  EXPECT_FALSE(RemoveDirectoryW(folder.File("images").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(Files, ModuleFileNameOverrideAndCut) {
  wchar_t buffer[MAX_PATH];
  // Kept to the end, where the length must be the same once the override is gone.
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::wstring(buffer).find(L"platform_files_test"), std::wstring::npos);
  SetModuleFileNameForTest(L"/tmp/somewhere/Trovex");
  // The 21 characters of the path are counted without the terminator.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 21u);
  EXPECT_STREQ(buffer, L"/tmp/somewhere/Trovex");
  wchar_t small[5];
  // When the name does not fit, the call returns the buffer's size, not the length needed. Five
  // places hold four characters and the terminator, so the result is /tmp.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, L"/tmp");
  // Null takes the override away, so later tests see the real name again.
  SetModuleFileNameForTest(nullptr);
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), n);
}

TEST_F(Files, FreeSpaceAndTempPath) {
  ULARGE_INTEGER available, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExW(Utf8ToWide(folder.path()).c_str(), &available, &total, &free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  wchar_t temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  // The returned length leaves out the terminator, so n - 1 is the last character; callers may
  // append a name directly.
  EXPECT_EQ(temp[n - 1], L'/');
  // The needed size includes the terminator, hence one more than the length returned on success.
  EXPECT_EQ(GetTempPathW(1, temp), n + 1);  // too small: the size needed
}

}  // namespace
