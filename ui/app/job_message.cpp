#include "ui/app/job_message.h"

#include <vector>

#include <wx/intl.h>
#include <wx/translation.h>

#include "engine/task_result.h"
#include "ui/controls/display_texts.h"

namespace {

// The engine's texts a failed or stopped restore most often leaves, as the
// engine writes them with "%u" and "%llu" for its figures and "%s" for
// names. A name that is itself such a text is translated too. Only the
// catalogs' keys: a text the engine words anew shows in English until its
// key is here.
const char* const kEngineTexts[] = {
    wxTRANSLATE("The restore stopped: a transfer failed(%u), the destination is not complete"),
    wxTRANSLATE("disk %u was not changed"),
    wxTRANSLATE("volume %s was not changed"),
    wxTRANSLATE("User abort"),
    wxTRANSLATE("Success"),
    wxTRANSLATE("User abort: the planned sizes of disk %u were not all made, its partitions are complete at the "
                "sizes they have"),
    wxTRANSLATE("Disk %u is system disk, could not restore it now"),
    wxTRANSLATE("Could not restore to disk %u which has partitions on"),
    wxTRANSLATE("Could not restore system volume %s"),
    wxTRANSLATE("The encryption key is invalid for image %s"),
    wxTRANSLATE("Image %s lies on the restore destination, disk %u"),
    wxTRANSLATE("Image %s is disk %u itself"),
    wxTRANSLATE("Disk %u is in use by another job"),
    wxTRANSLATE("it was not changed"),
    wxTRANSLATE("The image's disk(%llu) does not fit disk %u(%llu)"),
    wxTRANSLATE("Disk %u holds %llu bytes, the image's layout needs %llu (its partitions end there)"),
    wxTRANSLATE("Disk %u, a write failed(%u), no boot record or layout written"),
    wxTRANSLATE("Disk %u is not found"),
    wxTRANSLATE("Partition %u holds %s, which could not be grown"),
    // The words for a failure's code, the state a failed job leaves the disk
    // or volume in, and the backup's and restore's own refusals.
    wxTRANSLATE("the disk stopped answering"),
    wxTRANSLATE("the disk is full"),
    wxTRANSLATE("an I/O error"),
    wxTRANSLATE("access is denied"),
    wxTRANSLATE("the disk is write-protected"),
    wxTRANSLATE("the disk is not ready"),
    wxTRANSLATE("the disk is no longer connected"),
    wxTRANSLATE("not enough memory"),
    wxTRANSLATE("the transfer was cancelled"),
    wxTRANSLATE("error %u"),
    wxTRANSLATE("error 0x%08X"),
    wxTRANSLATE("disk %u may still show a partition table over incomplete partitions"),
    wxTRANSLATE("disk %u has no partition table"),
    wxTRANSLATE("disk %u partition %u is incomplete"),
    wxTRANSLATE("disk %u partition %u is incomplete and may still look like a file system"),
    wxTRANSLATE("disk %u partition %u holds the restored file system but keeps its old size"),
    wxTRANSLATE("disk %u partition %u holds the restored file system but keeps its old type"),
    wxTRANSLATE("volume %s is incomplete"),
    wxTRANSLATE("volume %s is incomplete and may still look like a file system"),
    wxTRANSLATE("no image was made"),
    wxTRANSLATE("The backup of disk %u stopped: a transfer failed(%u)"),
    wxTRANSLATE("Disk %u could not be read: %s(%u)"),
    wxTRANSLATE("Volume %s could not be read: %s(%u)"),
    wxTRANSLATE("Disk %u partition %u, its boot sector could not be written(%u)"),
    wxTRANSLATE("Volume %s, its boot sector could not be written(%u)"),
    wxTRANSLATE("Disk %u cannot be backed up: its partition table has %u slots up to the last one in use, and an "
                "image records at most %u"),
    wxTRANSLATE("Disk %u: %s, which a restore refuses; the disk is backed up whole, every sector, as a disk without "
                "a partition table"),
    wxTRANSLATE("Disk %u was copied whole, every sector, as a disk without a partition table, because a restore "
                "could not use its table: %s"),
    wxTRANSLATE("Disk %u cannot be backed up by partitions: %s, which a restore refuses. A backup of the whole disk "
                "copies it sector by sector"),
    wxTRANSLATE("Partition %u's file system runs %llu bytes past its entry; a backup of partitions does not keep them"),
    wxTRANSLATE("Partition %u's file system runs %llu bytes past its entry; the %llu bytes of it from partition %u on "
                "are not kept"),
    wxTRANSLATE("Partition %u's file system runs %llu bytes past its entry; the %llu bytes of it past the disk's end "
                "are not kept"),
    wxTRANSLATE("The areas to copy of %s are not in disk order, so not all could be read(%u)"),
    wxTRANSLATE("Could not hold the head area of disk %u(%u)"),
    wxTRANSLATE("Could not write the head area of disk %u, rc: %u"),
    wxTRANSLATE("Disk %u partition %u is restored, but the first sector's table slots without a partition could not "
                "be written back(%u)"),
    wxTRANSLATE("User abort. Disk %u partition %u is restored, but the first sector's table slots without a "
                "partition could not be written back"),
    wxTRANSLATE("Disk %u is restored, but the first sector's table slots without a partition could not be written "
                "back after its partitions were resized(%u)"),
    wxTRANSLATE("User abort. Disk %u is restored, but the first sector's table slots without a partition could not "
                "be written back after its partitions were resized(%u)"),
    wxTRANSLATE("Disk %u is restored and its partitions are complete, but the entries of its extended boot records "
                "that its layout does not list could not be written back(%u)"),
    wxTRANSLATE("User abort. Disk %u is restored and its partitions are complete, but the entries of its extended "
                "boot records that its layout does not list could not be written back"),
    wxTRANSLATE("Disk %u: the first sector of the image could not be written after its table(%u), the disk is left "
                "without a table"),
    wxTRANSLATE("Disk %u: the entry array could not be put where the image has it(%u), the disk is left without a "
                "table"),
    wxTRANSLATE("Could not read which bytes image %s holds(%u)"),
    wxTRANSLATE("Disk %u holds %llu bytes, the image's areas outside its partitions need %llu (%llu bytes of them "
                "lie past byte %llu)"),
    // What a restore, a backup or a check says when it cannot go on: its
    // refusals, and the image, disk and volume faults it meets.
    wxTRANSLATE("Could not clean disk %u for restore(%08X)"),
    wxTRANSLATE("Could not update drive layout, rc: %u"),
    wxTRANSLATE("Could not write MBR, rc: %u"),
    wxTRANSLATE("Could not write the first sector of disk %u, rc: %u"),
    wxTRANSLATE("Could not create GPT disk, rc: %u"),
    wxTRANSLATE("Could not open disk %u partition %u for write(%u)"),
    wxTRANSLATE("Disk %u partition %u does not exist"),
    wxTRANSLATE("Disk %u partition %u is an extended partition"),
    wxTRANSLATE("Disk %u, partition %u(%llu - %llu) does not fit the disk(%llu)"),
    wxTRANSLATE("Image partition %u has no destination partition on disk %u"),
    wxTRANSLATE("Image partition %u(%llu) is larger than disk %u partition %u(%llu)"),
    wxTRANSLATE("Image partitions %u and %u would both be written to disk %u partition %u"),
    wxTRANSLATE("Disk %u was not prepared for restore"),
    wxTRANSLATE("Disk %u reports no sector size"),
    wxTRANSLATE("No destination partition chosen on disk %u"),
    wxTRANSLATE("Could not initialize target disk %u(%s)"),
    wxTRANSLATE("Could not found restore source partition %u"),
    wxTRANSLATE("Restore source partition %u is an extended partition"),
    wxTRANSLATE("Image %s holds partitions %s only, not the whole disk with its layout"),
    wxTRANSLATE("The requested image is not match parameters: image %s holds partitions %s"),
    wxTRANSLATE("no partition"),
    wxTRANSLATE("Image %s is not a disk image"),
    wxTRANSLATE("Image %s is not a volume image"),
    wxTRANSLATE("The image layout does not fit disk %u of %llu bytes(%u)"),
    wxTRANSLATE("Could not read backup information of image %s(%u)"),
    wxTRANSLATE("Could not read the file systems of image %s(%u)"),
    wxTRANSLATE("The drive layout stored in image %s is damaged(%u)"),
    wxTRANSLATE("Image %s holds no boot record of its disk(%u)"),
    wxTRANSLATE("Could not resize volume on disk %u partition %u with %lld bytes(%u)"),
    wxTRANSLATE("Partition %u could not be shrunk by %lld bytes after the restore"),
    wxTRANSLATE("Partition %u of disk %u was not resized, and its file system may be damaged"),
    wxTRANSLATE("User abort. Partition %u of disk %u was not resized, and its file system may be damaged"),
    wxTRANSLATE("Partition %u of disk %u was not resized: it and its file system are at their old size of %llu bytes"),
    wxTRANSLATE("User abort. Partition %u of disk %u was not resized: it and its file system are at their old size "
                "of %llu bytes"),
    wxTRANSLATE("Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes, the "
                "partition %llu bytes"),
    wxTRANSLATE("User abort. Partition %u of disk %u was not resized: its file system is at its old size of %llu "
                "bytes, the partition %llu bytes"),
    wxTRANSLATE("Partition %u of disk %u was not resized: its file system is at its old size of %llu bytes"),
    wxTRANSLATE("User abort. Partition %u of disk %u was not resized: its file system is at its old size of %llu "
                "bytes"),
    wxTRANSLATE("Volume %s, a write failed(%u)"),
    wxTRANSLATE("Could not initialize object for volume %s(%s)(%u)"),
    wxTRANSLATE("Could not initialize target volume %s(%s)(%s)"),
    wxTRANSLATE("Image %s holds %llu bytes, more than volume %s(%s) of %lld bytes"),
    wxTRANSLATE("Image %s lies on the restore destination, volume %s(%s)"),
    wxTRANSLATE("Restore volume %s(%s) not found"),
    wxTRANSLATE("Could not initialize image %s(%s)"),
    wxTRANSLATE("Could not initialize image, rc: %u. %s"),
    wxTRANSLATE("Could not initialize image, rc: %u"),
    wxTRANSLATE("Could not initialize image %s, rc: %u. %s"),
    wxTRANSLATE("Could not initialize image %s, rc: %u"),
    wxTRANSLATE("Could not read the extents of image, rc: %u"),
    wxTRANSLATE("Could not save image, rc: %u"),
    wxTRANSLATE("Could not flush image(%u)"),
    wxTRANSLATE("Could not open %s(%u)"),
    wxTRANSLATE("%s has no partition table and is too large to be copied whole(%u)"),
    wxTRANSLATE("Could not digest data for %s(%u)"),
    wxTRANSLATE("No data is stored in image %s"),
    wxTRANSLATE("The head copy of the header of image %s is damaged, its tail copy stands in"),
    wxTRANSLATE("The tail copy of the header of image %s is damaged"),
    wxTRANSLATE("Could not read the header copies of image %s(%u)"),
    // Why a differential image's base could not be opened.
    wxTRANSLATE("The base image name %s stored in this differential image is not a file name of its folder."),
    wxTRANSLATE("The base image is missing; %s"),
    wxTRANSLATE("The base image could not be opened (rc: %u); %s"),
    wxTRANSLATE("%s is not the base of this differential image; %s"),
    wxTRANSLATE("it expects %s of image id %s"),
    wxTRANSLATE("The base image is not the base of this differential image: its compression or key differs."),
    // Why a check of an image's data failed.
    wxTRANSLATE("Image %s is damaged: a block of its data does not match its checksum(%u)"),
    wxTRANSLATE("Image %s is damaged: a block of its data could not be decoded(%u)"),
    wxTRANSLATE("The check of image %s stopped: %s(%u)"),
    // An image that is damaged or lost its end, found as it is opened or
    // while its data is read, and a version it does not hold.
    wxTRANSLATE("Image %s is cut short: the file holds %llu bytes, its header names %llu"),
    wxTRANSLATE("Image %s is damaged or cut short: neither copy of its header is whole(%u)"),
    wxTRANSLATE("Image %s is damaged: its header does not describe a full image(%u)"),
    wxTRANSLATE("Image %s is damaged: the description of its disk is invalid(%u)"),
    wxTRANSLATE("Image %s is damaged: its block table does not match its checksum(%u)"),
    wxTRANSLATE("Image %s is damaged: its block table is invalid(%u)"),
    wxTRANSLATE("Image %s is damaged: the index of a part of its data is invalid(%u)"),
    wxTRANSLATE("Image %s is cut short: a block of its data lies past the end of the file(%u)"),
    wxTRANSLATE("Image %s holds versions 0 to %u"),
    wxTRANSLATE("Image %s holds version 0 only"),
    wxTRANSLATE("Image %s holds no versions besides its base"),
    wxTRANSLATE("version %d is not in it"),
    // The disk and volume objects a restore writes through.
    wxTRANSLATE("Could not initialize object for disk %u"),
    wxTRANSLATE("Could not initialize object for volume %s"),
    wxTRANSLATE("Could not duplicate new drive layout"),
    wxTRANSLATE("Could not duplicate original drive layout"),
    wxTRANSLATE("Could not new drive layout for disk %u(%u)"),
    // What the backup finds wrong with a table, and the entries it names.
    // The first key that matches wins: a fault comes before the entries it
    // names, or an entry's name would swallow the fault and the other entry.
    wxTRANSLATE("%s holds an extended boot record"),
    wxTRANSLATE("%s does not lie behind its link record"),
    wxTRANSLATE("%s ends at byte %llu, the disk holds %llu bytes, fewer than the %llu its partition table alone takes"),
    wxTRANSLATE("the disk holds %llu bytes, fewer than the %llu its partition table alone takes"),
    wxTRANSLATE("%s has an empty or negative extent"),
    wxTRANSLATE("%s is not on a sector boundary"),
    wxTRANSLATE("%s lies outside the usable area of the disk"),
    wxTRANSLATE("%s lies beyond 32-bit sector numbers"),
    wxTRANSLATE("%s is a second extended partition"),
    wxTRANSLATE("%s lies outside the extended partition"),
    wxTRANSLATE("%s overlaps another partition: %s"),
    wxTRANSLATE("%s overlaps the extended partition: %s"),
    wxTRANSLATE("%s lies outside the usable sectors %llu - %llu of the GPT"),
    wxTRANSLATE("%s runs past the disk's end at sector %llu"),
    wxTRANSLATE("%s is a GPT's protective entry, but no sound GPT lies behind it"),
    wxTRANSLATE("its GPT could not be read again (%u)"),
    wxTRANSLATE("partition %u, "),
    wxTRANSLATE("GPT entry %u (%ssectors %llu - %llu)"),
    wxTRANSLATE("MBR entry %u (%stype 0x%02X, sectors %llu - %llu)"),
    wxTRANSLATE("the link in extended boot record %u (sectors %llu - %llu)"),
    wxTRANSLATE("the logical drive of extended boot record %u (%stype 0x%02X, sectors %llu - %llu)"),
};

// One piece of a text: a run of literal characters, or a conversion (a
// figure, in decimal or hex, or a name of any characters).
struct Piece {
  enum Kind { kLiteral, kNumber, kHex, kName } kind;
  wxString text;
};

std::vector<Piece> Pieces(const wxString& format) {
  std::vector<Piece> pieces;
  wxString literal;
  for (size_t i = 0; i < format.length(); ++i) {
    if (format[i] != '%' || i + 1 >= format.length()) {
      literal << format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      literal << '%';
      ++i;
      continue;
    }
    size_t end = i + 1;
    // Lengths, and the width of "%08X".
    while (end < format.length() && wxString("lhI0123456789").Find(format[end]) != wxNOT_FOUND) ++end;
    if (end >= format.length()) {
      literal << format.Mid(i);
      break;
    }
    const wxUniChar kind = format[end];
    if (kind != 'u' && kind != 'd' && kind != 's' && kind != 'X') {
      literal << format.Mid(i, end - i + 1);
      i = end;
      continue;
    }
    if (!literal.empty()) pieces.push_back({Piece::kLiteral, literal});
    literal.clear();
    pieces.push_back({kind == 's' ? Piece::kName : kind == 'X' ? Piece::kHex : Piece::kNumber, wxString()});
    i = end;
  }
  if (!literal.empty()) pieces.push_back({Piece::kLiteral, literal});
  return pieces;
}

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(wxUniChar c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

// Whether `text` from `at` matches the pieces from `piece` on; the
// conversions' texts are appended to `values`. A name takes as little as
// lets the rest match.
bool Match(const std::vector<Piece>& pieces, size_t piece, const wxString& text, size_t at,
           std::vector<wxString>& values) {
  if (piece == pieces.size()) return at == text.length();
  const Piece& p = pieces[piece];
  switch (p.kind) {
    case Piece::kLiteral:
      return text.compare(at, p.text.length(), p.text) == 0 &&
             Match(pieces, piece + 1, text, at + p.text.length(), values);
    case Piece::kNumber: {
      size_t end = at;
      if (end < text.length() && text[end] == '-') ++end;
      const size_t digits = end;
      while (end < text.length() && IsDigit(text[end])) ++end;
      if (end == digits) return false;
      values.push_back(text.Mid(at, end - at));
      if (Match(pieces, piece + 1, text, end, values)) return true;
      values.pop_back();
      return false;
    }
    case Piece::kHex: {
      size_t end = at;
      while (end < text.length() && IsHexDigit(text[end])) ++end;
      if (end == at) return false;
      values.push_back(text.Mid(at, end - at));
      if (Match(pieces, piece + 1, text, end, values)) return true;
      values.pop_back();
      return false;
    }
    case Piece::kName:
      for (size_t end = at; end <= text.length(); ++end) {
        values.push_back(text.Mid(at, end - at));
        if (Match(pieces, piece + 1, text, end, values)) return true;
        values.pop_back();
      }
      return false;
  }
  return false;
}

// The translation with the engine's figures and names put in its
// conversions, in order (the catalog check keeps them in the key's order).
wxString Fill(const wxString& translation, const std::vector<wxString>& values) {
  wxString out;
  size_t next = 0;
  for (const Piece& p : Pieces(translation)) {
    if (p.kind == Piece::kLiteral) {
      out << p.text;
    } else if (next < values.size()) {
      out << values[next++];
    }
  }
  return out;
}

wxString TranslatePart(const wxString& part);

// Texts the engine joined with `joint`, each item translated and joined
// with `said` (the joint in the user's language): the whole only when one
// of its items is translated, else the part as it stands.
wxString TranslateJoined(const wxString& part, const wxString& joint, const wxString& said) {
  if (part.Find(joint) == wxNOT_FOUND) return part;
  wxString out;
  bool translated = false;
  wxString rest = part;
  for (;;) {
    const int at = rest.Find(joint);
    const wxString item = at == wxNOT_FOUND ? rest : rest.Left(static_cast<size_t>(at));
    const wxString text = TranslatePart(item);
    translated = translated || text != item;
    if (!out.empty()) out << said;
    out << text;
    if (at == wxNOT_FOUND) break;
    rest = rest.Mid(static_cast<size_t>(at) + joint.length());
  }
  return translated ? out : part;
}

// A part no text matches may be the engine's list of texts joined with ", "
// ("disk 1 partition 1 is incomplete, disk 1 partition 2 is incomplete").
wxString TranslateList(const wxString& part) { return TranslateJoined(part, ", ", _(", ")); }

// A name the engine filled with its own texts: one text, a list of them, or
// texts it joined with "; " (an image's words, then the disk's state).
wxString TranslateName(const wxString& name) {
  const wxString whole = TranslatePart(name);
  return whole != name ? whole : TranslateJoined(name, "; ", _("; "));
}

// The text a known key makes of `part`, or `part` when none matches.
wxString TranslateKnown(const wxString& part) {
  for (const char* key : kEngineTexts) {
    const wxString format = wxString::FromUTF8(key);
    const std::vector<Piece> pieces = Pieces(format);
    std::vector<wxString> values;
    if (!Match(pieces, 0, part, 0, values)) continue;
    const wxString translation = wxGetTranslation(format);
    if (translation == format) return part;
    // A name the engine filled with another of its texts (the words for a
    // code, a table's fault) is said in the same language; a name is always
    // shorter than the part it came from, so this ends.
    size_t next = 0;
    for (const Piece& p : pieces) {
      if (p.kind == Piece::kLiteral) continue;
      if (p.kind == Piece::kName && !values[next].empty()) values[next] = TranslateName(values[next]);
      ++next;
    }
    return Fill(translation, values);
  }
  return part;
}

wxString TranslatePart(const wxString& part) {
  const wxString known = TranslateKnown(part);
  return known != part ? known : TranslateList(part);
}

wxString TranslateLine(const wxString& line) {
  // The whole line first, as a text with "; " or ", " of its own; a line
  // split at ", " before its parts at "; " would cut their texts apart.
  const wxString whole = TranslateKnown(line);
  if (whole != line) return whole;
  if (line.Find("; ") == wxNOT_FOUND) return TranslateList(line);
  wxString out;
  wxString rest = line;
  for (;;) {
    const int at = rest.Find("; ");
    if (!out.empty()) out << _("; ");
    if (at == wxNOT_FOUND) {
      out << TranslatePart(rest);
      return out;
    }
    out << TranslatePart(rest.Left(static_cast<size_t>(at)));
    rest = rest.Mid(static_cast<size_t>(at) + 2);
  }
}

}  // namespace

wxString TranslateJobMessage(const std::wstring& message) {
  wxString text(message);
  text.Replace("\r", wxString());
  text.Trim();
  wxString out;
  size_t start = 0;
  while (start <= text.length()) {
    size_t end = text.find('\n', start);
    if (end == wxString::npos) end = text.length();
    wxString line = text.Mid(start, end - start);
    line.Trim();
    if (!line.empty()) {
      if (!out.empty()) out << '\n';
      out << TranslateLine(line);
    }
    start = end + 1;
  }
  return out;
}

wxString JobMessageFor(const std::wstring& message, const wxString& resultText) {
  wxString text = TranslateJobMessage(message);
  if (text == resultText) return wxString();
  // "User abort; disk 1 was not changed" under "User abort" says the rest.
  for (const wxString& joint : {_("; "), _(": "), wxString("\n")}) {
    if (!resultText.empty() && text.StartsWith(resultText + joint)) return text.Mid(resultText.length() + joint.length());
  }
  return text;
}

wxString StoppedJobState(const std::wstring& message) {
  // What the engine says of a stop that wrote nothing, in its own words.
  static const char* const kNothingWritten[] = {"User abort", "User abort; disk %u was not changed",
                                                "User abort; volume %s was not changed"};
  wxString text(message);
  text.Replace("\r", wxString());
  text.Trim().Trim(false);
  for (const char* said : kNothingWritten) {
    std::vector<wxString> values;
    if (text.empty() || Match(Pieces(wxString::FromUTF8(said)), 0, text, 0, values)) return wxString();
  }
  wxString state = JobMessageFor(message, TaskResultText(TASK_RESULT_USER_ABORT));
  if (!state.empty() && state[0] >= 'a' && state[0] <= 'z') state[0] = wxUniChar(state[0].GetValue() - 'a' + 'A');
  return state;
}

wxString ResultBoxText(const wxString& line, const std::wstring& message, const wxString& resultText) {
  const wxString said = JobMessageFor(message, resultText);
  return said.empty() ? line : line + "\r\n\r\n" + said;
}
