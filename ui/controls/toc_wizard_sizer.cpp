/*
 * Sizes the wizard's page area and places the current page in it, reading and setting the wizard's
 * own fields. Pages come in through Insert; the first ShowPage puts this sizer into the page row
 * and calls HidePages. CalcMin asks the wizard's GetPageSize, which calls back GetMaxChildSize.
 */
#include "ui/controls/toc_wizard_sizer.h"

#include "ui/controls/toc_wizard.h"

CTocWizardSizer::CTocWizardSizer(CTocWizard* owner)
    : m_owner(owner)
{
}

wxSizerItem* CTocWizardSizer::Insert(size_t index, wxSizerItem* item)
{
    m_owner->m_usingSizer = true;
    if (item->IsWindow()) {
        // A hidden window would not count for the layout; set the flag alone
        // so that the page does not really appear before it is current.
        item->GetWindow()->wxWindowBase::Show();
    }
    return wxSizer::Insert(index, item);
}

void CTocWizardSizer::RecalcSizes()
{
    // Null before the first ShowPage and again once the wizard has finished.
    if (m_owner->m_page) {
        m_owner->m_page->SetSize(wxRect(m_position, m_size));
    }
}

wxSize CTocWizardSizer::CalcMin()
{
    return m_owner->GetPageSize();
}

wxSize CTocWizardSizer::GetMaxChildSize()
{
    // Pages may still be added before the start, so only a size measured after it is kept.
    if (m_owner->m_started && m_childSize.IsFullySpecified()) {
        return m_childSize;
    }
    wxSize maxOfMin;
    for (wxSizerItem* child : m_children) {
        // IncTo raises width and height separately: 300x200 and 250x400 give 300x400.
        maxOfMin.IncTo(child->CalcMin());
        maxOfMin.IncTo(FollowersSize(child));
    }
    if (m_owner->m_started) {
        m_childSize = maxOfMin;
    }
    return maxOfMin;
}

wxSize CTocWizardSizer::FollowersSize(wxSizerItem* child) const
{
    wxSize size;
    const wxWizardPage* page = child->IsWindow() ? dynamic_cast<wxWizardPage*>(child->GetWindow()) : nullptr;
    if (page == nullptr) {
        return size;
    }
    const auto chain = PageChain(page);
    // Skips the child itself, which GetMaxChildSize measures; the chain holds at least that page,
    // so begin() + 1 is valid.
    for (auto it = chain.begin() + 1; it != chain.end(); ++it) {
        if (wxSizer* sizer = (*it)->GetSizer()) {
            size.IncTo(sizer->CalcMin());
        }
    }
    return size;
}

void CTocWizardSizer::HidePages()
{
    for (wxSizerItem* item : m_children) {
        if (item->IsWindow()) {
            item->GetWindow()->wxWindowBase::Show(false);
        }
    }
}
