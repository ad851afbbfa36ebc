// The trace log's level while the program runs: three steps on a slider,
// "Brief", "Detail" and "Debug", for the levels 5, 6 and 7. Not saved.
#pragma once

#include <wx/dialog.h>

class wxSlider;

class CTraceLevelDlg : public wxDialog {
 public:
  enum { ID_SLIDER = 140 };

  // `value` is the slider's starting position: the current level - 5.
  explicit CTraceLevelDlg(int value) : m_Value(value) {}

  bool Create(wxWindow* parent, const wxString& title);
  // After wxID_OK, the position the user chose (0, 1 or 2).
  int GetValue() const { return m_Value; }
  wxSlider* GetSlider() const { return m_Slider; }

 private:
  void OnOK(wxCommandEvent& event);

  wxSlider* m_Slider = nullptr;
  int m_Value;

  wxDECLARE_EVENT_TABLE();
};
