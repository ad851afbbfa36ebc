/*
 * Paints the steps panel straight from the wizard's state. Create must succeed first: it makes the
 * window and fills in the wizard pointer, fonts, colours and brushes that the erase and paint
 * handlers share. No list of steps is kept: each paint walks the page chain again and looks for
 * the current page in it, so the panel has to be refreshed after a page change.
 */
#include "ui/controls/table_of_content.h"

#include "ui/controls/bevel_rect.h"
#include "ui/controls/toc_wizard.h"

#include <wx/dc.h>
#include <wx/dcclient.h>
#include <wx/intl.h>
#include <wx/settings.h>

wxBEGIN_EVENT_TABLE(CTableOfContent, wxWindow)
    EVT_SIZE(CTableOfContent::OnSize)
    EVT_ERASE_BACKGROUND(CTableOfContent::OnEraseBackground)
    EVT_PAINT(CTableOfContent::OnPaint)
wxEND_EVENT_TABLE()

bool CTableOfContent::Create(CTocWizard* wizard, const wxSize& size, const wxString& name)
{
    if (!wxWindow::Create(wizard, wxID_ANY, wxDefaultPosition, size, wxBORDER_SIMPLE, name)) {
        return false;
    }
    m_wizard = wizard;
    m_headingFont = wxNORMAL_FONT->Bold();
    m_stepFont = *wxNORMAL_FONT;
    m_white = wxColour(255, 255, 255);
    m_buttonFace = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    m_black = wxColour(0, 0, 0);
    m_blue = wxColour(0, 0, 255);
    m_buttonFaceBrush = wxBrush(m_buttonFace, wxBRUSHSTYLE_SOLID);
    m_whiteBrush = *wxWHITE_BRUSH;
    return true;
}

void CTableOfContent::OnSize(wxSizeEvent&)
{
    // Rows keep their places when the panel grows: nothing to lay out.
}

void CTableOfContent::OnEraseBackground(wxEraseEvent& event)
{
    wxDC* dc = event.GetDC();
    if (dc == nullptr) {
        return;
    }
    FillPixelRect(*dc, wxRect(GetClientAreaOrigin(), GetClientSize()), m_buttonFaceBrush);
}

void CTableOfContent::OnPaint(wxPaintEvent&)
{
    // Needed even if nothing were drawn: on Windows this object validates the region, and without
    // it paint events would keep coming.
    wxPaintDC dc(this);
    const wxPoint origin = GetClientAreaOrigin();
    const int width = GetClientSize().x;

    const wxRect header(origin.x, origin.y, width, kHeaderHeight);
    dc.GradientFillLinear(header, m_buttonFace, m_white, wxNORTH);
    // The header's last row; as wide as a Windows line drawn to the last
    // column, which leaves that column out.
    FillPixelRect(dc, wxRect(origin.x, origin.y + kHeaderHeight - 1, width - 1, 1), m_whiteBrush);

    dc.SetFont(m_headingFont);
    dc.SetTextForeground(m_black);
    dc.DrawLabel(_("Steps:"), wxRect(header).Deflate(kTextInset, 0), wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);

    // Null until Create has succeeded; the header can be drawn without a wizard, the rows cannot.
    if (m_wizard == nullptr) {
        return;
    }
    dc.SetFont(m_stepFont);
    const wxWizardPage* current = m_wizard->GetCurrentPage();
    int row = 0;
    // The walk starts at the first page added, so a wizard run from a page outside this chain gets
    // no highlighted row.
    for (wxWizardPage* page : PageChain(static_cast<wxWizardPage*>(m_wizard->GetFirstPage()))) {
        const auto* step = dynamic_cast<CTocWizardPage*>(page);
        if (step == nullptr) {
            break;  // the wizard cannot show a foreign page, nor what follows it
        }
        // Row 2 starts 27 + 24 * 2 = 75 pixels below the origin; row 0 leaves 3 free pixels under
        // the 24-pixel header.
        const wxRect rect(origin.x, origin.y + kFirstRowTop + kRowHeight * row, width - 2, kRowHeight);
        const bool isCurrent = step == current;
        if (isCurrent) {
            FillPixelRect(dc, rect, m_whiteBrush);
        }
        dc.SetTextForeground(isCurrent ? m_blue : m_black);
        dc.DrawLabel(step->GetStepCaption(), wxRect(rect).Deflate(kTextInset, 0),
                     wxALIGN_LEFT | wxALIGN_CENTER_VERTICAL);
        ++row;
    }
}
