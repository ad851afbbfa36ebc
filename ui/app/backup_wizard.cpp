/*
 * Chains the four pages over one shared record and builds the summary from it. Each page writes
 * its part as it is left, so the text is composed on the way to the confirmation page, not
 * earlier.
 */
#include "ui/app/backup_wizard.h"

#include <wx/sizer.h>

#include "engine/operation_params.h"
#include "ui/controls/display_texts.h"
#include "ui/controls/storage_snapshot.h"

wxBEGIN_EVENT_TABLE(CBackupWizard, CTocWizard)
  EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CBackupWizard::OnPageChanging)
  EVT_WIZARD_PAGE_CHANGED(wxID_ANY, CBackupWizard::OnPageChanged)
wxEND_EVENT_TABLE()

CBackupWizard::CBackupWizard(CreateImageParams* params, wxWindow* parent)
    : CTocWizard(parent, _("Backup Wizard")), m_params(params) {
  // Creating the source page already reads the disk number and partition set, so the caller fills
  // them in before constructing the wizard.
  m_source.Create(this, _("Source"), _("Select source disk and partitions"), params);
  m_destination.Create(this, _("Destination"), _("Select image destination"), params);
  m_settings.Create(this, _("Settings"), _("Set backup parameters"), params);
  m_confirm.Create(this, _("Confirmation"), _("Confirm configuration and start job"));
  AddPage(&m_source);
  AddPage(&m_destination);
  AddPage(&m_settings);
  AddPage(&m_confirm);
  m_confirm.SetLabel(_("Job summary:"));
  GetPageAreaSizer()->Add(&m_source);
  SetPageSize(wxSize(480, 360));
}

void CBackupWizard::GetSummary(wxString& text) const {
  const DiskDesc* disk =
      g_StorageSnapshot != nullptr ? g_StorageSnapshot->FindDisk(static_cast<int>(m_params->diskNumber)) : nullptr;
  text = _("Create image for:") + "\r\n";
  // A disk no longer in the snapshot leaves out the source lines; the rest is still written.
  if (disk != nullptr) {
    text += wxString(' ', 4) + FormatDiskText(*disk) + "\r\n";
    AppendPartitionSummary(text, m_params->PartitionSet, disk->Partitions);
  }
  text += "\r\n" + _("To destination:") + "\r\n";
  text += wxString(' ', 4) + wxString(m_params->imagePath) + "\r\n\r\n";
  text += _("Compress data: ") + YesNoText(m_params->compressionId != 0);
}

void CBackupWizard::OnPageChanging(wxWizardEvent& event) {
  // The toolkit has stored the page's data before sending this event, so the summary sees the new
  // compression choice. Going back needs none.
  if (event.GetPage() == &m_settings && event.GetDirection()) {
    wxString summary;
    GetSummary(summary);
    m_confirm.SetSummary(summary);
  }
  OnWizEvent(event);
}

void CBackupWizard::OnPageChanged(wxWizardEvent& event) {
  // The destination page may have left Next disabled, so it is enabled first and then judged again
  // for that page alone.
  if (wxWindow* next = FindWindow(wxID_FORWARD)) next->Enable();
  if (event.GetPage() == &m_destination) m_destination.UpdateButtons();
  OnWizEvent(event);
}
