// The "Steps:" panel at the left of a CTocWizard: lists the step caption of
// every page reached from the first page, the current one on a white row in
// blue.
#pragma once

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/font.h>
#include <wx/window.h>

class CTocWizard;

class CTableOfContent : public wxWindow
{
public:
    CTableOfContent() = default;

    bool Create(CTocWizard* wizard, const wxSize& size, const wxString& name);

    bool AcceptsFocus() const override { return false; }

    // Geometry of the picture, in pixels from the client-area origin.
    static constexpr int kHeaderHeight = 24;
    static constexpr int kFirstRowTop = 27;
    static constexpr int kRowHeight = 24;
    static constexpr int kTextInset = 8;

protected:
    wxSize DoGetBestClientSize() const override { return wxSize(200, -1); }

private:
    void OnSize(wxSizeEvent& event);
    void OnEraseBackground(wxEraseEvent& event);
    void OnPaint(wxPaintEvent& event);

    CTocWizard* m_wizard = nullptr;
    wxFont m_headingFont;
    wxFont m_stepFont;
    wxColour m_white;
    wxColour m_buttonFace;
    wxColour m_black;
    wxColour m_blue;
    wxBrush m_buttonFaceBrush;
    wxBrush m_whiteBrush;

    wxDECLARE_EVENT_TABLE();
};
