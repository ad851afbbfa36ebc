/*
 * Builds the wizard's closing page and the indented partition lines for a summary. Create makes
 * both controls; until it has run, the setters drop their text and the getters return an empty
 * string. AppendPartitionSummary touches no page: it only adds to the caller's string, which can
 * then go to SetSummary.
 */
#include "ui/app/confirm_page.h"

#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "storage/partition_mask.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

CConfirmPage::CConfirmPage(CTocWizard* wizard, const wxString& stepCaption, const wxString& title) {
  Create(wizard, stepCaption, title);
}

bool CConfirmPage::Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title) {
  // The controls take this page as their parent window, so the base must be created first; if that
  // fails, no control is made.
  if (!CTocWizardPage::Create(wizard, stepCaption, title)) return false;
  m_caption = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, "staticText");
  m_summary = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL, wxDefaultValidator, "text");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->AddSpacer(5);
  sizer->Add(m_caption, 0, wxEXPAND);
  sizer->AddSpacer(5);
  sizer->Add(m_summary, 1, wxEXPAND);
  SetSizer(sizer);
  return true;
}

void CConfirmPage::SetLabel(const wxString& label) {
  if (m_caption != nullptr) m_caption->SetLabel(label);
}

wxString CConfirmPage::GetLabel() const { return m_caption != nullptr ? m_caption->GetLabel() : wxString(); }

void CConfirmPage::SetSummary(const wxString& text) {
  // ChangeValue, unlike SetValue, sends no text event.
  if (m_summary != nullptr) m_summary->ChangeValue(text);
}

wxString CConfirmPage::GetSummary() const { return m_summary != nullptr ? m_summary->GetValue() : wxString(); }

void AppendPartitionSummary(wxString& text, DWORD partitionSet, const std::vector<PartitionDesc>& partitions) {
  for (const PartitionDesc& p : partitions) {
    if (p.Type == PT_EXTENDED) {
      AppendPartitionSummary(text, partitionSet, p.Children);
      continue;
    }
    const DWORD n = p.Entry.PartitionNumber;
    // Number 0 names no partition and is dropped before its bit is looked up. A set of 5 (binary
    // 101) lists partitions 1 and 3.
    if (n != 0 && (partitionSet & PartitionMaskBit(static_cast<int>(n))) != 0) {
      text += wxString(' ', 8) + FormatPartitionText(p) + "\r\n";
    }
  }
}
