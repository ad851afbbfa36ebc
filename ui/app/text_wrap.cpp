/*
 * Breaks text into lines by measuring the growing line after each character. Once a line is too
 * wide, the part up to its last break goes out and the rest starts the next line.
 */
#include "ui/app/text_wrap.h"

namespace {

// Where a line may end after `c`: a space, a folder separator (a long path
// has no spaces), or any ideograph.
bool BreaksAfter(wxUniChar c) {
  const wxUniChar::value_type v = c.GetValue();
  return v == ' ' || v == '/' || v == '\\' || v == '-' || v == '_' || v == '.' || v >= 0x2E80;
}

}  // namespace

wxString WrapToWidth(const wxWindow& window, const wxString& text, int width) {
  wxString out;
  wxString line;
  size_t lastBreak = wxString::npos;  // in `line`, after the character there
  auto flush = [&](const wxString& part) {
    wxString kept = part;
    kept.Trim();
    if (!out.empty()) out << '\n';
    out << kept;
  };
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wxUniChar c = *it;
    if (c == '\r') continue;
    if (c == '\n') {
      flush(line);
      line.clear();
      lastBreak = wxString::npos;
      continue;
    }
    line << c;
    // Without the length test, a single character wider than `width` would put an empty line
    // before itself.
    if (line.length() > 1 && window.GetTextExtent(line).GetWidth() > width) {
      wxString rest;
      // If "ab cd" gets too wide at the d, lastBreak is 2: "ab " goes out and "cd" carries on.
      // With no break, just the new character moves down.
      if (lastBreak != wxString::npos && lastBreak + 1 < line.length()) {
        rest = line.Mid(lastBreak + 1);
        line.Truncate(lastBreak + 1);
      } else {
        rest = wxString(c);
        line.RemoveLast();
      }
      flush(line);
      line = rest.StartsWith(" ") ? rest.Mid(1) : rest;
      // The old index belonged to the line just flushed, so breaks are looked for again in the
      // carried text.
      lastBreak = wxString::npos;
      for (size_t i = 0; i < line.length(); ++i)
        if (BreaksAfter(line[i])) lastBreak = i;
      continue;
    }
    if (BreaksAfter(c)) lastBreak = line.length() - 1;
  }
  flush(line);
  return out;
}
