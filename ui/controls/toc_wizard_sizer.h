// The page area of a CTocWizard: every page put into it counts for the
// wizard's size, but only the current page is placed and shown.
#pragma once

#include <wx/sizer.h>

class CTocWizard;

class CTocWizardSizer : public wxSizer
{
public:
    explicit CTocWizardSizer(CTocWizard* owner);

    wxSizerItem* Insert(size_t index, wxSizerItem* item) override;
    void RecalcSizes() override;
    wxSize CalcMin() override;

    // The largest minimum size among the pages put in and the pages that
    // follow them; fixed once the wizard has started.
    wxSize GetMaxChildSize();

    // Takes back the "shown" mark Insert gave the pages for the first layout.
    void HidePages();

private:
    wxSize FollowersSize(wxSizerItem* child) const;

    CTocWizard* m_owner;
    wxSize m_childSize = wxDefaultSize;
};
