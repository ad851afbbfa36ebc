// What a crash report is written with, all of it usable in signal context:
// facts gathered beforehand, the clock, memory figures and mapped modules
// read from /proc with fixed buffers, and a private report file. Nothing
// here allocates, locks or touches locale state once the facts are captured.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "folder_trust.h"
#include "platform/crash.h"
#include "platform/sysinfo.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace {

// Zero until CaptureCrashProcessFacts fills it. Until then the offset is 0 and the local times
// below come out as UTC.
CRASH_PROCESS_FACTS g_facts{};
bool g_debugOutput = false;

// Needs a capacity of at least 1, since the terminator is written in any case. Longer text is cut:
// "abcde" with capacity 4 leaves "abc".
void CopyFixed(WCHAR* out, size_t capacity, const WCHAR* text) {
  size_t i = 0;
  for (; text[i] && i + 1 < capacity; ++i) out[i] = text[i];
  out[i] = 0;
}

// Wide to UTF-8 into a fixed buffer; false when it does not fit.
bool ToUtf8(const WCHAR* text, char* out, size_t capacity) {
  size_t n = 0;
  for (; *text; ++text) {
    unsigned long c = static_cast<unsigned long>(*text);
    // Surrogates and values past the last code point have no UTF-8 form and become U+FFFD. A
    // negative wchar_t turns into a huge unsigned number and is caught by the first test.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char bytes[4];
    size_t count;
    if (c < 0x80) {
      bytes[0] = static_cast<char>(c);
      count = 1;
    } else if (c < 0x800) {
      // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      count = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (c >> 18));
      bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
      count = 4;
    }
    // The extra 1 holds back room for the terminator, so a character is stored whole or the
    // conversion fails.
    if (n + count + 1 > capacity) return false;
    std::memcpy(out + n, bytes, count);
    n += count;
  }
  // Only reached with no room left when the text is empty and the capacity is 0.
  if (n + 1 > capacity) return false;
  out[n] = 0;
  return true;
}

// UTF-8 to wide into a fixed buffer, cut when it does not fit; bad bytes become U+FFFD.
void FromUtf8(const char* text, WCHAR* out, size_t capacity) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && n + 1 < capacity) {
    unsigned long c = *p;
    // The lead byte's high bits tell how many continuation bytes follow: C3 has 110 on top, so
    // one. A stray continuation byte or F8 and above gives -1 and costs one U+FFFD.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      out[n++] = 0xFFFD;
      ++p;
      continue;
    }
    // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
    // three further bytes.
    c &= extra == 0 ? 0x7F : (0x3F >> extra);
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i, ++p) {
      // The byte that breaks a sequence is not consumed. It is read again as a lead byte, and if
      // it is the terminator the outer loop ends there instead of running past the text.
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (*p & 0x3F);
    }
    out[n++] = ok ? static_cast<WCHAR>(c) : 0xFFFD;
  }
  out[n] = 0;
}

// Reads a small /proc file whole into buffer (terminated); false on failure.
bool ReadProcFile(const char* path, char* buffer, size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  // One read may return only part of the file, so reading goes on until the end or a full buffer.
  // Content beyond capacity - 1 bytes is cut and still counts as success; an empty file counts as
  // failure.
  while (used + 1 < capacity) {
    const ssize_t got = read(fd, buffer + used, capacity - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  buffer[used] = 0;
  return used > 0;
}

// The number behind "key" in a /proc file of "key: value kB" lines, in bytes.
bool ProcValueBytes(const char* text, const char* key, ULONGLONG* bytes) {
  const size_t keyLength = std::strlen(key);
  for (const char* line = text; *line;) {
    // The key is matched only at the start of a line and should include its colon, so that a
    // longer name with the same beginning does not match. On a miss *bytes keeps its old value,
    // which callers rely on for their zero defaults.
    if (std::strncmp(line, key, keyLength) == 0) {
      const char* p = line + keyLength;
      while (*p == ' ' || *p == '\t') ++p;
      ULONGLONG value = 0;
      while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<ULONGLONG>(*p++ - '0');
      *bytes = value * 1024;
      return true;
    }
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return false;
}

FILETIME ToFileTime(LONGLONG seconds, long nanoseconds) {
  // 11644473600 is the number of seconds from 1601 to 1970, so Unix time 0 becomes
  // 116444736000000000 ticks of 100 ns. It is added before the cast so that times before 1970 stay
  // positive.
  const ULONGLONG ticks =
      static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000ULL + static_cast<ULONGLONG>(nanoseconds / 100);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

// Undoes the offset of one that CrashCreateReportFile adds. Null gives -1 and INVALID_HANDLE_VALUE
// gives -2, so a single test for a negative number covers both.
int Fd(HANDLE file) { return static_cast<int>(reinterpret_cast<LONG_PTR>(file)) - 1; }

// Reads lower-case digits, as the maps file prints them, and leaves p on the first other
// character. Without a digit it returns 0 and p stays put.
ULONGLONG ParseHex(const char*& p) {
  ULONGLONG value = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<ULONGLONG>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<ULONGLONG>(c - 'a' + 10);
    else break;
  }
  return value;
}

void SkipField(const char*& p) {
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
}

// The module being gathered over several maps lines. While open is true, path, base and end
// describe a module not yet reported; stopped means the visitor wants no more.
struct ModuleScan {
  BOOL (*visit)(const CRASH_MODULE*, PVOID);
  PVOID context;
  DWORD visited = 0;
  bool stopped = false;
  bool open = false;
  DWORD64 base = 0;
  DWORD64 end = 0;
  char path[4096];
};

void EmitModule(ModuleScan& scan) {
  if (!scan.open || scan.stopped) return;
  // Cleared before anything can fail, so a module is tried once and then forgotten.
  scan.open = false;
  const int fd = open(scan.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char magic[4] = {};
  // Data files are mapped too; the ELF magic keeps them out of the module list.
  const bool elf = read(fd, magic, 4) == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  struct stat info {};
  const bool stated = fstat(fd, &info) == 0;
  close(fd);
  if (!elf || !stated) return;
  CRASH_MODULE module;
  module.base = scan.base;
  // Runs from the first mapping to the end of the last one with the same path, gaps included.
  module.size = scan.end - scan.base;
  FromUtf8(scan.path, module.path, sizeof(module.path) / sizeof(module.path[0]));
  module.fileSize = static_cast<ULONGLONG>(info.st_size);
  module.lastWriteTime = ToFileTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  ++scan.visited;
  if (!scan.visit(&module, scan.context)) scan.stopped = true;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void ScanMapsLine(ModuleScan& scan, const char* line) {
  const char* p = line;
  const DWORD64 start = ParseHex(p);
  if (*p != '-') return;
  ++p;
  const DWORD64 end = ParseHex(p);
  while (*p == ' ') ++p;
  SkipField(p);  // perms
  const ULONGLONG offset = ParseHex(p);
  while (*p == ' ') ++p;
  SkipField(p);  // device
  SkipField(p);  // inode
  if (*p != '/') return;  // anonymous, [heap], [stack], [vdso]...
  // A library has several mappings in a row, and each further one only moves the end. Mappings
  // without a path in between were dropped above and do not close the module.
  if (scan.open && std::strcmp(p, scan.path) == 0) {
    scan.end = end;
    return;
  }
  // The pending module must go out before its path and range are overwritten below.
  EmitModule(scan);
  // A module starts at the mapping of file offset 0, which makes start its load base. A path too
  // long for the buffer is left out.
  if (offset != 0 || std::strlen(p) >= sizeof(scan.path)) return;
  std::strcpy(scan.path, p);
  scan.base = start;
  scan.end = end;
  scan.open = true;
}

}  // namespace

// RunWithExceptionFilter calls this once, before the signal handler is installed. Lookups such as
// getenv and localtime_r belong here because they may lock or allocate, which a handler must not
// do.
void CaptureCrashProcessFacts() {
  CRASH_PROCESS_FACTS facts{};
  WCHAR path[520];
  const DWORD length = GetModuleFileNameW(nullptr, path, 520);
  // A length that fills the buffer is taken as a cut path and reported as "Unknown".
  CopyFixed(facts.executablePath, 520, length > 0 && length < 520 ? path : L"Unknown");

  WCHAR user[128];
  DWORD userChars = 128;
  CopyFixed(facts.userName, 128, GetUserNameW(user, &userChars) ? user : L"Unknown");

  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  facts.processorCount = processors > 0 ? static_cast<DWORD>(processors) : 1;
#if defined(__x86_64__)
  facts.processorType = 8664;
#else
  facts.processorType = 0;
#endif
  const time_t now = time(nullptr);
  struct tm local {};
  // Fixed at this moment: a report written after a daylight-saving change still uses the old
  // offset.
  facts.utcOffsetSeconds = localtime_r(&now, &local) ? local.tm_gmtoff : 0;

  const char* debug = std::getenv("TROVEX_DEBUG_OUTPUT");
  g_debugOutput = debug && std::strcmp(debug, "1") == 0;
  g_facts = facts;
}

const CRASH_PROCESS_FACTS* GetCrashProcessFacts() { return &g_facts; }

namespace {

// Civil date and time from seconds since 1970-01-01 (proleptic Gregorian).
void SecondsToSystemTime(LONGLONG seconds, WORD milliseconds, SYSTEMTIME* time) {
  LONGLONG days = seconds / 86400;
  LONGLONG secondOfDay = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: second -1 becomes day -1,
  // second 86399, which is 1969-12-31 23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Counts days from 0000-03-01. With years starting in March the leap day comes last and does not
  // shift the other months.
  const LONGLONG z = days + 719468;
  // An era is 400 years of 146097 days; the subtraction makes the division round down for negative
  // z.
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const LONGLONG doe = z - era * 146097;
  // Year within the era, corrected for leap days. Day 0 (1970-01-01) has z 719468, era 4, doe
  // 135080 and so yoe 369, doy 306, mp 10: day 1, month 1, year 369 + 1600 + 1 = 1970.
  const LONGLONG yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const LONGLONG doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const LONGLONG mp = (5 * doy + 2) / 153;
  const LONGLONG day = doy - (153 * mp + 2) / 5 + 1;
  const LONGLONG month = mp < 10 ? mp + 3 : mp - 9;
  const LONGLONG year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  time->wDay = static_cast<WORD>(day);
  // The remainder can be as low as -6, and adding 11 keeps it positive: day 0 gives 4, day -1
  // gives 3.
  time->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  time->wHour = static_cast<WORD>(secondOfDay / 3600);
  time->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  time->wSecond = static_cast<WORD>(secondOfDay % 60);
  time->wMilliseconds = milliseconds;
}

}  // namespace

void CrashGetLocalTime(SYSTEMTIME* time) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Adds the captured offset instead of calling localtime_r, which may take a lock the interrupted
  // thread holds.
  SecondsToSystemTime(static_cast<LONGLONG>(now.tv_sec) + g_facts.utcOffsetSeconds,
                      static_cast<WORD>(now.tv_nsec / 1000000), time);
}

void CrashFileTimeToLocalTime(const FILETIME* fileTime, SYSTEMTIME* time) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  const LONGLONG seconds = static_cast<LONGLONG>(ticks / 10000000ULL) - 11644473600LL;
  SecondsToSystemTime(seconds + g_facts.utcOffsetSeconds, static_cast<WORD>(ticks / 10000 % 1000), time);
}

// Fails only when /proc/meminfo cannot be read; a missing line leaves its figure at 0.
BOOL CrashGetMemoryStatus(CRASH_MEMORY_STATUS* status) {
  std::memset(status, 0, sizeof(*status));
  char text[8192];
  if (!ReadProcFile("/proc/meminfo", text, sizeof(text))) return FALSE;
  ULONGLONG swapTotal = 0, swapFree = 0;
  ProcValueBytes(text, "MemTotal:", &status->totalPhys);
  // Older kernels have no MemAvailable line; MemFree is the lower figure that stands in for it.
  if (!ProcValueBytes(text, "MemAvailable:", &status->availPhys)) ProcValueBytes(text, "MemFree:", &status->availPhys);
  ProcValueBytes(text, "SwapTotal:", &swapTotal);
  ProcValueBytes(text, "SwapFree:", &swapFree);
  status->totalPageFile = status->totalPhys + swapTotal;
  status->availPageFile = status->availPhys + swapFree;
  if (status->totalPhys > 0) {
    // With 16 GiB in total and 4 GiB available this gives 75 percent.
    status->memoryLoad = static_cast<DWORD>((status->totalPhys - status->availPhys) * 100 / status->totalPhys);
  }
  status->totalVirtual = 1ULL << 47;  // the user half of a 48-bit address space
  ULONGLONG used = 0;
  // Reuses the buffer, so every meminfo value must have been taken out by now. If this read fails,
  // used stays 0 and the whole range is reported as available.
  if (ReadProcFile("/proc/self/status", text, sizeof(text))) ProcValueBytes(text, "VmSize:", &used);
  status->availVirtual = used < status->totalVirtual ? status->totalVirtual - used : 0;
  return TRUE;
}

// The returned handle belongs to the caller and works only with CrashWriteFile and CrashCloseFile.
// A path without a slash is refused, since it names no folder to check.
HANDLE CrashCreateReportFile(LPCWSTR path) {
  char hostPath[4096];
  if (!path || !ToUtf8(path, hostPath, sizeof(hostPath))) return INVALID_HANDLE_VALUE;
  // Only into a folder nobody else can plant files in.
  char* slash = std::strrchr(hostPath, '/');
  if (slash == nullptr) return INVALID_HANDLE_VALUE;
  *slash = 0;
  // For a file directly under the root, cutting at the slash leaves an empty string, so "/" is
  // passed instead.
  const bool closed = FolderChainClosedToOthers(slash == hostPath ? "/" : hostPath);
  *slash = '/';
  if (!closed) return INVALID_HANDLE_VALUE;
  // Not blocking on a pipe planted at the name, and only a plain file is
  // cut and written.
  const int fd = open(hostPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_DSYNC, 0600);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  struct stat st {};
  // Truncation waits until the file is known to be a regular one, which O_TRUNC in the open call
  // would not allow.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  fchmod(fd, 0600);  // a replaced file keeps no wider mode of its own
  // Shifted by one so that descriptor 0 does not turn into a null handle.
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(fd) + 1);
}

BOOL CrashWriteFile(HANDLE file, LPCVOID data, DWORD length) {
  const int fd = Fd(file);
  if (fd < 0) return FALSE;
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t wrote = write(fd, bytes, length);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, or the loop could spin forever. Whatever was
    // written before stays in the file.
    if (wrote <= 0) return FALSE;
    bytes += wrote;
    length -= static_cast<DWORD>(wrote);
  }
  return TRUE;
}

void CrashCloseFile(HANDLE file) {
  const int fd = Fd(file);
  if (fd >= 0) close(fd);
}

void CrashDebugOutput(LPCWSTR text) {
  if (!g_debugOutput || !text) return;
  char bytes[4096];
  // Text over 4095 UTF-8 bytes is dropped whole, not cut.
  if (!ToUtf8(text, bytes, sizeof(bytes))) return;
  const ssize_t ignored = write(2, bytes, std::strlen(bytes));
  (void)ignored;
}

// Returns how many modules the visitor was shown, including the one at which it returned FALSE.
DWORD CrashEnumModules(BOOL (*visit)(const CRASH_MODULE* module, PVOID context), PVOID context) {
  if (!visit) return 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ModuleScan scan;
  scan.visit = visit;
  scan.context = context;
  char chunk[4096];
  char line[4608];
  // Kept outside the read loop because a line may begin in one chunk and end in the next.
  size_t lineLength = 0;
  bool lineTooLong = false;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !scan.stopped; ++i) {
      if (chunk[i] != '\n') {
        // An overlong line is read to its end but not parsed, so the line after it starts cleanly.
        if (lineLength + 1 < sizeof(line)) line[lineLength++] = chunk[i];
        else lineTooLong = true;
        continue;
      }
      line[lineLength] = 0;
      if (!lineTooLong) ScanMapsLine(scan, line);
      lineLength = 0;
      lineTooLong = false;
    }
    if (scan.stopped) break;
  }
  close(fd);
  // A module is reported only when the next one starts, so the last is still pending here. After a
  // stop this call does nothing.
  EmitModule(scan);
  return scan.visited;
}
