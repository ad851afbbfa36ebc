// CConfirmPage: the last page of both wizards, a caption over the read-only
// summary of the job the user is about to start. The owning wizard writes the
// caption (SetLabel) and the summary text; the page itself changes nothing.
#pragma once

#include <vector>

#include <wx/string.h>

#include "platform/types.h"
#include "ui/controls/toc_wizard_page.h"

class CTocWizard;
class wxStaticText;
class wxTextCtrl;
struct PartitionDesc;

class CConfirmPage : public CTocWizardPage {
 public:
  // For a page that is a member of its wizard: Create makes the window.
  CConfirmPage() = default;
  CConfirmPage(CTocWizard* wizard, const wxString& stepCaption, const wxString& title);

  bool Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title);

  // The caption above the summary.
  void SetLabel(const wxString& label) override;
  wxString GetLabel() const override;

  void SetSummary(const wxString& text);
  wxString GetSummary() const;

 private:
  wxStaticText* m_caption = nullptr;
  wxTextCtrl* m_summary = nullptr;
};

// One line per partition of the list whose number's bit is in the set, eight
// blanks in, logical drives looked up inside their extended partition (which
// gets no line of its own). A set of 0 lists nothing.
void AppendPartitionSummary(wxString& text, DWORD partitionSet, const std::vector<PartitionDesc>& partitions);
