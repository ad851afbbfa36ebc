// One page of a table-of-contents wizard: a panel that carries the caption
// listed in the wizard's steps panel and the title shown above the page while
// it is current. Pages are chained by CTocWizard::AddPage; a page may
// override GetNext to branch.
#pragma once

#include <wx/wizard.h>

#include <algorithm>
#include <cstddef>
#include <vector>

class CTocWizard;

class CTocWizardPage : public wxWizardPage
{
public:
    // For creation by class name; Create makes the window.
    CTocWizardPage() = default;
    CTocWizardPage(CTocWizard* wizard, const wxString& stepCaption, const wxString& title);

    bool Create(CTocWizard* wizard, const wxString& stepCaption, const wxString& title);

    wxWizardPage* GetPrev() const override;
    wxWizardPage* GetNext() const override;

    // The chain; AddPage sets both. A wizard may relink a page later, for
    // Back to return where the user came from.
    void SetPrev(CTocWizardPage* prev) { m_prev = prev; }
    void SetNext(CTocWizardPage* next) { m_next = next; }

    const wxString& GetStepCaption() const { return m_stepCaption; }
    const wxString& GetPageTitle() const { return m_title; }

private:
    wxString m_stepCaption;
    wxString m_title;
    CTocWizardPage* m_prev = nullptr;
    CTocWizardPage* m_next = nullptr;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(CTocWizardPage);
};

// A GetNext chain is longer than this only when it never ends.
constexpr std::size_t kMaxPageChain = 256;

// The pages reached from `first` through GetNext, `first` included. A
// branching GetNext may lead back to a page already met: the walk ends there,
// and after kMaxPageChain pages in any case, so no chain can hang its walker.
// Page is wxWizardPage, possibly const.
template <class Page>
std::vector<Page*> PageChain(Page* first)
{
    std::vector<Page*> chain;
    for (Page* page = first; page != nullptr && chain.size() < kMaxPageChain; page = page->GetNext()) {
        if (std::find(chain.begin(), chain.end(), page) != chain.end()) {
            break;
        }
        chain.push_back(page);
    }
    return chain;
}
