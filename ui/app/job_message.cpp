#include "ui/app/job_message.h"

#include <vector>

#include <wx/intl.h>
#include <wx/translation.h>

namespace {

// The engine's texts a failed or stopped restore most often leaves, as the
// engine writes them with "%u" and "%llu" for its figures and "%s" for
// names. Only the catalogs' keys: a text the engine words anew shows in
// English until its key is here.
const char* const kEngineTexts[] = {
    wxTRANSLATE("The restore stopped: a transfer failed(%u), the destination is not complete"),
    wxTRANSLATE("disk %u was not changed"),
    wxTRANSLATE("volume %s was not changed"),
    wxTRANSLATE("User abort"),
    wxTRANSLATE("User abort: the planned sizes of disk %u were not all made, its partitions are complete at the "
                "sizes they have"),
    wxTRANSLATE("Disk %u is system disk, could not restore it now"),
    wxTRANSLATE("Could not restore to disk %u which has partitions on"),
    wxTRANSLATE("Could not restore system volume %s"),
    wxTRANSLATE("The encryption key is invalid for image %s"),
    wxTRANSLATE("Image %s lies on the restore destination, disk %u"),
    wxTRANSLATE("The image's disk(%llu) does not fit disk %u(%llu)"),
    wxTRANSLATE("Disk %u holds %llu bytes, the image's layout needs %llu (its partitions end there)"),
    wxTRANSLATE("Disk %u, a write failed(%u), no boot record or layout written"),
    wxTRANSLATE("Disk %u is not found"),
    wxTRANSLATE("Partition %u holds %s, which could not be grown"),
};

// One piece of a text: a run of literal characters, or a conversion (a
// figure, or a name of any characters).
struct Piece {
  enum Kind { kLiteral, kNumber, kName } kind;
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
    while (end < format.length() && wxString("lhI64").Find(format[end]) != wxNOT_FOUND) ++end;
    if (end >= format.length()) {
      literal << format.Mid(i);
      break;
    }
    const wxUniChar kind = format[end];
    if (kind != 'u' && kind != 'd' && kind != 's') {
      literal << format.Mid(i, end - i + 1);
      i = end;
      continue;
    }
    if (!literal.empty()) pieces.push_back({Piece::kLiteral, literal});
    literal.clear();
    pieces.push_back({kind == 's' ? Piece::kName : Piece::kNumber, wxString()});
    i = end;
  }
  if (!literal.empty()) pieces.push_back({Piece::kLiteral, literal});
  return pieces;
}

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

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

wxString TranslatePart(const wxString& part) {
  for (const char* key : kEngineTexts) {
    const wxString format = wxString::FromUTF8(key);
    std::vector<wxString> values;
    if (!Match(Pieces(format), 0, part, 0, values)) continue;
    const wxString translation = wxGetTranslation(format);
    return translation == format ? part : Fill(translation, values);
  }
  return part;
}

wxString TranslateLine(const wxString& line) {
  const wxString whole = TranslatePart(line);
  if (whole != line || line.Find("; ") == wxNOT_FOUND) return whole;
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
