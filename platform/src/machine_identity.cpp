// The identity a described disk reports when its description leaves it out:
// INQUIRY data and pages, an ATA IDENTIFY block for ATA buses, and a SCSI
// address, all derived from the disk's index so they are stable.
#include <cstdio>
#include <cstring>

#include "platform/src/machine_description.h"
#include "platform/strings.h"

namespace {

bool IsAtaBus(STORAGE_BUS_TYPE bus) { return bus == BusTypeAta || bus == BusTypeSata || bus == BusTypeAtapi; }

void PutPadded(std::vector<std::uint8_t>& out, size_t at, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

// ATA strings hold two characters per word, the first in the high byte.
void PutAtaString(std::vector<std::uint8_t>& out, size_t word, const std::string& text, size_t words) {
  for (size_t i = 0; i < 2 * words; ++i) {
    std::uint8_t c = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    out[2 * word + (i ^ 1)] = c;
  }
}

std::vector<std::uint8_t> Page(std::uint8_t code, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> page = {0, code, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  page.insert(page.end(), body.begin(), body.end());
  return page;
}

}  // namespace

void CompleteMachineIdentity(MachineDisk& disk, size_t index) {
  MachineIdentity& id = disk.identity;
  bool ata = IsAtaBus(disk.bus);
  if (id.vendor.empty()) id.vendor = ata ? "ATA" : "TROVEX";
  if (id.product.empty()) id.product = "VIRTUAL DISK " + std::to_string(index);
  if (id.revision.empty()) id.revision = "1.0";
  if (id.serial.empty()) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "TRX%013zu", index + 1);
    id.serial = serial;
  }
  if (disk.friendlyName.empty()) {
    std::string name = (ata ? std::string() : id.vendor + " ") + id.product;
    disk.friendlyName = Utf8ToWide(name + (disk.bus == BusTypeUsb ? " USB Device" : " SCSI Disk Device"));
  }
  if (disk.description.empty()) disk.description = L"Disk drive";

  if (!id.inquiry) {
    std::vector<std::uint8_t> q(96, 0);
    q[1] = disk.removable ? 0x80 : 0x00;
    q[2] = 0x06;
    q[3] = 0x02;
    q[4] = static_cast<std::uint8_t>(q.size() - 5);
    PutPadded(q, 8, id.vendor, 8);
    PutPadded(q, 16, id.product, 16);
    PutPadded(q, 32, id.revision, 4);
    id.inquiry = q;
  }
  if (!id.vpd80) id.vpd80 = Page(0x80, std::vector<std::uint8_t>(id.serial.begin(), id.serial.end()));
  if (!id.vpd83) {
    // A binary NAA designator: registered extended (16 bytes) on SCSI-like
    // buses, the 8-byte world-wide name that ATA disks carry otherwise.
    std::vector<std::uint8_t> naa = ata ? std::vector<std::uint8_t>{0x50, 0x01, 0x40, 0x5F, 0, 0, 0, 0}
                                        : std::vector<std::uint8_t>{0x60, 0x01, 0x40, 0x5F, 0x7A, 0x0E, 0x00, 0x00,
                                                                    0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) naa[naa.size() - 1 - i] = static_cast<std::uint8_t>((index + 1) >> (8 * i));
    std::vector<std::uint8_t> body = {0x01, 0x03, 0x00, static_cast<std::uint8_t>(naa.size())};
    body.insert(body.end(), naa.begin(), naa.end());
    id.vpd83 = Page(0x83, body);
  }
  if (!id.vpd00) {
    std::vector<std::uint8_t> pages = {0x00};
    if (!id.vpd80->empty()) pages.push_back(0x80);
    if (!id.vpd83->empty()) pages.push_back(0x83);
    id.vpd00 = Page(0x00, pages);
  }
  if (!id.ataIdentify) {
    std::vector<std::uint8_t> ident;
    if (ata) {
      ident.assign(IDENTIFY_BUFFER_SIZE, 0);
      ident[0] = 0x40;  // fixed device
      PutAtaString(ident, 10, id.serial, 10);
      PutAtaString(ident, 23, id.revision, 4);
      PutAtaString(ident, 27, id.product, 20);
    }
    id.ataIdentify = ident;
  }
  if (!id.scsiAddress && id.answersScsiAddress)
    id.scsiAddress = SCSI_ADDRESS{sizeof(SCSI_ADDRESS), 0, 0, static_cast<UCHAR>(index), 0};
}
