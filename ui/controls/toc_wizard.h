// The program's wizard: the toolkit's generic wizard with a title row above
// the page and a "Steps:" panel at its left instead of a bitmap. Pages are
// CTocWizardPage objects chained by AddPage; going back neither validates
// nor transfers the page.
#pragma once

#include "ui/controls/table_of_content.h"
#include "ui/controls/toc_wizard_page.h"

#include <wx/stattext.h>
#include <wx/wizard.h>

class wxBoxSizer;
class wxButton;
class CTocWizardSizer;

class CTocWizard : public wxWizardBase
{
public:
    CTocWizard() = default;
    CTocWizard(wxWindow* parent, const wxString& title);
    ~CTocWizard() override;

    bool Create(wxWindow* parent, const wxString& title);

    // Appends a page to the chain that RunWizard(nullptr) and the steps
    // panel start from.
    void AddPage(CTocWizardPage* page);
    CTocWizardPage* GetFirstPage() const { return m_firstPage; }

    // Writes the title row; the window caption keeps the creation title.
    void SetTitle(const wxString& title) override;

    // A null page starts at the first page added.
    bool RunWizard(wxWizardPage* firstPage) override;
    CTocWizardPage* GetCurrentPage() const override;
    void SetPageSize(const wxSize& size) override;
    wxSize GetPageSize() const override;
    void FitToPage(const wxWizardPage* firstPage) override;
    wxSizer* GetPageAreaSizer() const override;
    void SetBorder(int border) override;

    // Only a CTocWizardPage is shown; a null page finishes the wizard.
    virtual bool ShowPage(wxWizardPage* page, bool goingForward = true);
    virtual void DoCreateControls();

    bool DoLayoutAdaptation() override;

protected:
    virtual void DoWizardLayout();
    // The steps panel stands where the generic wizard shows its bitmap, so
    // there is never a bitmap to fit.
    virtual bool ResizeBitmap(wxBitmap& bitmap);

    void OnCancel(wxCommandEvent& event);
    void OnBackOrNext(wxCommandEvent& event);
    void OnHelp(wxCommandEvent& event);
    void OnWizEvent(wxWizardEvent& event);

    wxStaticText m_titleText;
    CTableOfContent m_steps;
    CTocWizardPage* m_firstPage = nullptr;
    CTocWizardPage* m_lastPage = nullptr;
    wxSize m_sizePage = wxSize(0, 0);  // set by SetPageSize and FitToPage
    wxPoint m_posWizard = wxDefaultPosition;
    CTocWizardPage* m_page = nullptr;  // current page
    wxButton* m_btnPrev = nullptr;
    wxButton* m_btnNext = nullptr;
    int m_border = 5;  // around the page inside its row
    bool m_started = false;
    bool m_wasModal = false;
    bool m_usingSizer = false;  // pages were put into the page sizer
    wxBoxSizer* m_sizerPageRow = nullptr;  // steps panel, spacer, page sizer
    CTocWizardSizer* m_sizerPage = nullptr;

private:
    friend class CTocWizardSizer;

    void AddStaticLine(wxBoxSizer* mainColumn);
    void AddPageRow(wxBoxSizer* mainColumn);
    void AddBackNextPair(wxBoxSizer* buttonRow);
    void AddButtonRow(wxBoxSizer* mainColumn);

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(CTocWizard);
    wxDECLARE_EVENT_TABLE();
};
