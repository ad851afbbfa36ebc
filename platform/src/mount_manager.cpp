// "\\.\MountPointManager": IOCTL_MOUNTMGR_QUERY_POINTS lists, per volume, its
// drive letters ("\DosDevices\C:") and its volume name ("\??\Volume{...}"),
// each with the volume's unique id and NT device name. Mount folders live in
// the volumes' own folders and are not listed, as on Windows.
#include <cstring>
#include <vector>

#include "platform/fsctl.h"
#include "platform/src/volume_devices.h"
#include "platform/strings.h"

namespace {

// Answers the mount point query by flattening the current volumes into link, id and device
// triples, filtering them and packing the rest into one buffer. DeviceControl drives it all: it
// builds the points, drops those Wanted rejects, computes the exact reply size and only then
// writes. The reply is an 8-byte head, one 24-byte record per point, then the texts and ids the
// records refer to by offset from the buffer's start. Nothing is kept between requests.
struct Point {
  std::u16string link;
  std::vector<std::uint8_t> uniqueId;
  std::u16string device;
};

std::u16string Utf16Of(const std::wstring& w) { return WideToUtf16(w); }

// The input names at most one of link, unique id or device (all empty: every point).
bool Wanted(const Point& p, const void* in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(MOUNTMGR_MOUNT_POINT)) return true;
  MOUNTMGR_MOUNT_POINT q;
  // Copied out because the caller's buffer need not be aligned for the structure.
  std::memcpy(&q, in, sizeof q);
  // A zero length leaves the output empty, which means no filter on that field. The bounds test
  // subtracts rather than adds, so a huge offset cannot wrap: offset 40 and length 100 in 64 bytes
  // fail, as 100 exceeds 24. A field out of bounds rejects every point, and the request ends in
  // ERROR_FILE_NOT_FOUND.
  auto field = [&](ULONG offset, USHORT length, std::vector<std::uint8_t>& out) {
    if (length == 0) return true;
    if (offset > inSize || length > inSize - offset) return false;
    out.assign(static_cast<const std::uint8_t*>(in) + offset, static_cast<const std::uint8_t*>(in) + offset + length);
    return true;
  };
  std::vector<std::uint8_t> link, id, device;
  if (!field(q.SymbolicLinkNameOffset, q.SymbolicLinkNameLength, link) || !field(q.UniqueIdOffset, q.UniqueIdLength, id) ||
      !field(q.DeviceNameOffset, q.DeviceNameLength, device))
    return false;
  // The query's names are raw bytes, so the point's text is spelled low byte first to compare: C
  // becomes 43 00.
  auto bytesOf = [](const std::u16string& s) {
    std::vector<std::uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
      b[2 * i] = static_cast<std::uint8_t>(s[i]);
      b[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
    return b;
  };
  if (!link.empty() && link != bytesOf(p.link)) return false;
  if (!id.empty() && id != p.uniqueId) return false;
  if (!device.empty() && device != bytesOf(p.device)) return false;
  return true;
}

class MountManagerDevice : public FileObject {
 public:
  DWORD ReadAt(ULONGLONG, void*, DWORD, DWORD& moved) override {
    moved = 0;
    return ERROR_INVALID_FUNCTION;
  }
  DWORD WriteAt(ULONGLONG, const void*, DWORD, DWORD& moved) override {
    moved = 0;
    return ERROR_INVALID_FUNCTION;
  }

  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override {
    returned = 0;
    if (code != IOCTL_MOUNTMGR_QUERY_POINTS) return ERROR_INVALID_FUNCTION;
    if (in != nullptr && inSize > 0 && inSize < sizeof(MOUNTMGR_MOUNT_POINT)) return ERROR_INVALID_PARAMETER;
    // Holding the shared pointer keeps this list alive while the points are copied from it.
    std::shared_ptr<const VolumeList> list = CurrentVolumes();
    std::vector<Point> points;
    // A volume with two letters yields three points, and one without letters still yields its
    // volume name.
    for (const VolumeEntry& v : *list) {
      for (const std::wstring& l : v.letters)
        points.push_back({Utf16Of(L"\\DosDevices\\" + l), v.uniqueId, Utf16Of(v.deviceName)});
      points.push_back({Utf16Of(L"\\??\\" + v.guidName), v.uniqueId, Utf16Of(v.deviceName)});
    }
    std::erase_if(points, [&](const Point& p) { return !Wanted(p, in, inSize); });
    if (points.empty()) return ERROR_FILE_NOT_FOUND;
    // Head and records first, then the texts.
    size_t size = 8 + 24 * points.size();
    // One point with a 14-character link, a 16-byte id and a 20-character device takes 8 + 24 + 28
    // + 16 + 40 = 116 bytes.
    for (const Point& p : points) size += 2 * p.link.size() + p.uniqueId.size() + 2 * p.device.size();
    if (out == nullptr || outSize < sizeof(MOUNTMGR_MOUNT_POINTS)) return ERROR_INSUFFICIENT_BUFFER;
    auto* o = static_cast<std::uint8_t*>(out);
    // Only the head is written when the reply does not fit; its Size field tells the caller how
    // large a buffer to bring next time.
    if (size > outSize) {
      MOUNTMGR_MOUNT_POINTS head{};
      head.Size = static_cast<ULONG>(size);
      head.NumberOfMountPoints = static_cast<ULONG>(points.size());
      std::memcpy(o, &head, 8);
      returned = 8;
      return ERROR_MORE_DATA;
    }
    std::memset(o, 0, size);
    StoreLe(o, static_cast<std::uint32_t>(size));
    StoreLe(o + 4, static_cast<std::uint32_t>(points.size()));
    // Runs as the write position for texts; with two points it starts at 56. It must advance by
    // exactly what the size calculation counted, or the writes would leave the buffer.
    size_t text = 8 + 24 * points.size();
    for (size_t i = 0; i < points.size(); ++i) {
      const Point& p = points[i];
      MOUNTMGR_MOUNT_POINT r{};
      r.SymbolicLinkNameOffset = static_cast<ULONG>(text);
      // Lengths are in bytes, not characters, and no terminator is stored, so readers must rely on
      // them.
      r.SymbolicLinkNameLength = static_cast<USHORT>(2 * p.link.size());
      text += PutText(o + text, p.link);
      r.UniqueIdOffset = static_cast<ULONG>(text);
      r.UniqueIdLength = static_cast<USHORT>(p.uniqueId.size());
      std::memcpy(o + text, p.uniqueId.data(), p.uniqueId.size());
      text += p.uniqueId.size();
      r.DeviceNameOffset = static_cast<ULONG>(text);
      r.DeviceNameLength = static_cast<USHORT>(2 * p.device.size());
      text += PutText(o + text, p.device);
      std::memcpy(o + 8 + 24 * i, &r, sizeof r);
    }
    returned = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
  }

 private:
  static void StoreLe(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Returns the bytes written so the caller can move its position past the text.
  static size_t PutText(std::uint8_t* p, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      p[2 * i] = static_cast<std::uint8_t>(s[i]);
      p[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
    }
    return 2 * s.size();
  }
};

}  // namespace

FileObject* NewMountManagerDevice() { return new MountManagerDevice; }
