#include "ui/controls/toc_wizard_page.h"

#include "ui/controls/toc_wizard.h"

wxIMPLEMENT_DYNAMIC_CLASS(CTocWizardPage, wxWizardPage);

CTocWizardPage::CTocWizardPage(CTocWizard* wizard, const wxString& stepCaption, const wxString& title)
{
    Create(wizard, stepCaption, title);
}

bool CTocWizardPage::Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title)
{
    m_stepCaption = stepCaption;
    m_title = title;
    m_prev = nullptr;
    m_next = nullptr;
    // wxWizardPage::Create wants the toolkit's own wizard class; the page is
    // the same panel made on ours.
    if (!wxPanel::Create(wizard, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE,
                         wxPanelNameStr)) {
        return false;
    }
    // A page is seen only while it is current.
    Hide();
    return true;
}

wxWizardPage* CTocWizardPage::GetPrev() const
{
    return m_prev;
}

wxWizardPage* CTocWizardPage::GetNext() const
{
    return m_next;
}
