#include "ui/controls/toc_wizard.h"

#include "ui/controls/default_button_keys.h"
#include "ui/controls/toc_wizard_sizer.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>

wxIMPLEMENT_DYNAMIC_CLASS(CTocWizard, wxDialog);

wxBEGIN_EVENT_TABLE(CTocWizard, wxWizardBase)
    EVT_BUTTON(wxID_CANCEL, CTocWizard::OnCancel)
    EVT_BUTTON(wxID_BACKWARD, CTocWizard::OnBackOrNext)
    EVT_BUTTON(wxID_FORWARD, CTocWizard::OnBackOrNext)
    EVT_BUTTON(wxID_HELP, CTocWizard::OnHelp)
    EVT_WIZARD_PAGE_CHANGED(wxID_ANY, CTocWizard::OnWizEvent)
    EVT_WIZARD_PAGE_CHANGING(wxID_ANY, CTocWizard::OnWizEvent)
    EVT_WIZARD_CANCEL(wxID_ANY, CTocWizard::OnWizEvent)
    EVT_WIZARD_FINISHED(wxID_ANY, CTocWizard::OnWizEvent)
    EVT_WIZARD_HELP(wxID_ANY, CTocWizard::OnWizEvent)
wxEND_EVENT_TABLE()

namespace {

// Screens of PDA size or smaller get no frame lines, no outer border and
// narrower buttons.
bool IsSmallScreen()
{
    return wxSystemSettings::GetScreenType() <= wxSYS_SCREEN_PDA;
}

}  // namespace

CTocWizard::CTocWizard(wxWindow* parent, const wxString& title)
{
    Create(parent, title);
}

CTocWizard::~CTocWizard()
{
    // Once started with pages in it, the page row owns the page sizer.
    if (!m_usingSizer || !m_started) {
        delete m_sizerPage;
    }
}

bool CTocWizard::Create(wxWindow* parent, const wxString& title)
{
    const bool created = wxDialog::Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
                                          wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, wxDialogNameStr);
    m_posWizard = wxDefaultPosition;
    DoCreateControls();
    return created;
}

void CTocWizard::AddPage(CTocWizardPage* page)
{
    if (m_firstPage == nullptr) {
        m_firstPage = page;
        page->SetPrev(nullptr);
        page->SetNext(nullptr);
    } else {
        m_lastPage->SetNext(page);
        page->SetPrev(m_lastPage);
    }
    m_lastPage = page;
}

void CTocWizard::SetTitle(const wxString& title)
{
    // The toolkit may set the caption through here while the dialog is made,
    // before the title row exists.
    if (m_titleText.GetHandle() != nullptr) {
        m_titleText.SetLabelText(title);
    }
}

void CTocWizard::DoCreateControls()
{
    if (m_btnPrev != nullptr) {
        return;
    }
    const bool small = IsSmallScreen();

    auto* windowSizer = new wxBoxSizer(wxVERTICAL);
    auto* mainColumn = new wxBoxSizer(wxVERTICAL);
    windowSizer->Add(mainColumn, 1, small ? wxEXPAND : wxEXPAND | wxALL, 5);

    m_titleText.Create(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxStaticTextNameStr);
    mainColumn->Add(&m_titleText, 0, wxALL | wxEXPAND, 10);
    mainColumn->Add(0, 5, 0, wxEXPAND);

    if (!small) {
        AddStaticLine(mainColumn);
    }
    AddPageRow(mainColumn);
    if (!small) {
        AddStaticLine(mainColumn);
    }
    AddButtonRow(mainColumn);

    SetSizer(windowSizer);
    // Next is the default button of every page (ShowPage), also where a
    // page's list or tree has the focus.
    PressDefaultOnReturn(this);
}

void CTocWizard::AddStaticLine(wxBoxSizer* mainColumn)
{
    mainColumn->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL,
                                     wxStaticLineNameStr),
                    0, wxALL | wxEXPAND, 1);
    mainColumn->Add(0, 5, 0, wxEXPAND);
}

void CTocWizard::AddPageRow(wxBoxSizer* mainColumn)
{
    m_sizerPageRow = new wxBoxSizer(wxHORIZONTAL);
    mainColumn->Add(m_sizerPageRow, 1, wxEXPAND, 0);
    mainColumn->Add(0, 5, 0, wxEXPAND);

    m_steps.Create(this, wxSize(200, -1), "TableOfContent");
    m_sizerPageRow->Add(&m_steps, 0, wxEXPAND, 0);
    m_sizerPageRow->Add(5, 0, 0, wxEXPAND);

    // Joins the row at the first ShowPage, with the border set by then.
    m_sizerPage = new CTocWizardSizer(this);
}

void CTocWizard::AddBackNextPair(wxBoxSizer* buttonRow)
{
    wxASSERT_MSG(m_btnNext && m_btnPrev,
                 "You must create the buttons before calling CTocWizard::AddBackNextPair");

    auto* backNextPair = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(backNextPair, 0, wxALL, 10);
    backNextPair->Add(m_btnPrev);
    backNextPair->Add(10, 0, 0, wxEXPAND);
    backNextPair->Add(m_btnNext);
}

void CTocWizard::AddButtonRow(wxBoxSizer* mainColumn)
{
    const long buttonStyle = IsSmallScreen() ? wxBU_EXACTFIT : 0;

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    mainColumn->Add(buttonRow, 0, wxALIGN_RIGHT, 0);

    // Created in tab order: Next first, so that a keyboard user who fills a
    // page and tabs on reaches Next before anything else; Back last.
    m_btnNext = new wxButton(this, wxID_FORWARD, _("&Next >"), wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, wxButtonNameStr);
    auto* btnCancel = new wxButton(this, wxID_CANCEL, _("&Cancel"), wxDefaultPosition, wxDefaultSize, buttonStyle,
                                   wxDefaultValidator, wxButtonNameStr);
    wxButton* btnHelp = nullptr;
    if (GetExtraStyle() & wxWIZARD_EX_HELPBUTTON) {
        btnHelp = new wxButton(this, wxID_HELP, _("&Help"), wxDefaultPosition, wxDefaultSize, buttonStyle,
                               wxDefaultValidator, wxButtonNameStr);
    }
    m_btnPrev = new wxButton(this, wxID_BACKWARD, _("< &Back"), wxDefaultPosition, wxDefaultSize, buttonStyle,
                             wxDefaultValidator, wxButtonNameStr);

    if (btnHelp != nullptr) {
        buttonRow->Add(btnHelp, 0, wxALL, 5);
    }
    AddBackNextPair(buttonRow);
    buttonRow->Add(btnCancel, 0, wxALL, 10);
}

bool CTocWizard::RunWizard(wxWizardPage* firstPage)
{
    if (firstPage == nullptr) {
        firstPage = m_firstPage;
    }
    wxCHECK_MSG(firstPage, false, "can't run empty wizard");

    // A foreign first page is refused; the wizard would have nothing to show.
    if (!ShowPage(firstPage, true)) {
        return false;
    }
    m_wasModal = true;
    return ShowModal() == wxID_OK;
}

bool CTocWizard::ShowPage(wxWizardPage* page, bool goingForward)
{
    wxASSERT_MSG(page != m_page, "this is useless");

    // Title and step caption live in our own page class: a page of another
    // class is not shown, and the current page stays.
    auto* tocPage = dynamic_cast<CTocWizardPage*>(page);
    wxCHECK_MSG(page == nullptr || tocPage != nullptr, false, "CTocWizard::ShowPage: not a CTocWizardPage");

    const wxSizerFlags flags = wxSizerFlags(1).Border(wxALL, m_border).Expand();

    if (!m_started && m_usingSizer) {
        m_sizerPageRow->Add(m_sizerPage, flags);
        // Insert marked the pages as shown so the layout counted them.
        m_sizerPage->HidePages();
    }

    if (m_page != nullptr) {
        // A veto counts even when its handler passed the event on (skipped).
        wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGING, GetId(), goingForward, m_page);
        m_page->GetEventHandler()->ProcessEvent(event);
        if (!event.IsAllowed()) {
            return false;
        }
        m_page->Hide();
        if (!m_usingSizer) {
            m_sizerPageRow->Detach(m_page);
        }
    }

    m_page = tocPage;

    if (m_page == nullptr) {
        // Next on the last page: done.
        if (IsModal()) {
            EndModal(wxID_OK);
        } else {
            SetReturnCode(wxID_OK);
            Hide();
        }
        wxWizardEvent event(wxEVT_WIZARD_FINISHED, GetId(), false, nullptr);
        GetEventHandler()->ProcessEvent(event);
        return true;
    }

    m_page->TransferDataToWindow();

    if (m_usingSizer) {
        // The sizer places whichever page is current.
        m_sizerPage->RecalcSizes();
    } else {
        m_sizerPageRow->Add(m_page, flags);
        m_sizerPageRow->SetItemMinSize(m_page, GetPageSize());
    }

    m_btnPrev->Enable(HasPrevPage(m_page));
    const wxString label = HasNextPage(m_page) ? _("&Next >") : _("&Finish");
    if (label != m_btnNext->GetLabel()) {
        m_btnNext->SetLabel(label);
    }
    m_btnNext->SetDefault();

    {
        wxWizardEvent event(wxEVT_WIZARD_PAGE_CHANGED, GetId(), goingForward, m_page);
        m_page->GetEventHandler()->ProcessEvent(event);
    }

    m_page->Show();
    m_page->SetFocus();

    if (!m_usingSizer) {
        m_sizerPageRow->Layout();
    }

    if (!m_started) {
        m_started = true;
        DoWizardLayout();
    }

    {
        wxWizardEvent event(wxEVT_WIZARD_PAGE_SHOWN, GetId(), goingForward, m_page);
        m_page->GetEventHandler()->ProcessEvent(event);
    }

    SetTitle(m_page->GetPageTitle());
    m_steps.Refresh(true);
    return true;
}

void CTocWizard::DoWizardLayout()
{
    if (!IsSmallScreen()) {
        if (CanDoLayoutAdaptation()) {
            DoLayoutAdaptation();
        } else {
            GetSizer()->SetSizeHints(this);
        }
        if (m_posWizard == wxDefaultPosition) {
            CentreOnScreen();
        }
    }
    SetLayoutAdaptationDone(true);
}

bool CTocWizard::ResizeBitmap(wxBitmap&)
{
    return false;
}

bool CTocWizard::DoLayoutAdaptation()
{
    wxWindowList scrolledWindows;
    std::vector<wxWizardPage*> done;

    // Every page that lays itself out with a sizer gets a scrolled window
    // between itself and its controls.
    for (wxSizerItem* item : m_sizerPage->GetChildren()) {
        auto* start = item->IsWindow() ? dynamic_cast<wxWizardPage*>(item->GetWindow()) : nullptr;
        if (start == nullptr) {
            continue;
        }
        for (wxWizardPage* page : PageChain(start)) {
            if (std::find(done.begin(), done.end(), page) != done.end() || page->GetSizer() == nullptr) {
                continue;
            }
            auto* scrolled = new wxScrolledWindow(page, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                  wxTAB_TRAVERSAL | wxVSCROLL | wxHSCROLL | wxBORDER_NONE);
            wxSizer* oldSizer = page->GetSizer();
            auto* newSizer = new wxBoxSizer(wxVERTICAL);
            newSizer->Add(scrolled, 1, wxEXPAND, 0);
            page->SetSizer(newSizer, false);
            // The controls move first: a sizer wants its windows' parent to
            // be the window it lays out.
            wxStandardDialogLayoutAdapter::DoReparentControls(page, scrolled);
            scrolled->SetSizer(oldSizer);
            done.push_back(page);
            scrolledWindows.Append(scrolled);
        }
    }

    wxStandardDialogLayoutAdapter::DoFitWithScrolling(this, scrolledWindows);
    // GTK sends the size event too late for the first picture.
    Layout();
    SetLayoutAdaptationDone(true);
    return true;
}

CTocWizardPage* CTocWizard::GetCurrentPage() const
{
    return m_page;
}

void CTocWizard::SetPageSize(const wxSize& size)
{
    wxCHECK_RET(!m_started, "CTocWizard::SetPageSize after RunWizard");
    m_sizePage = size;
}

wxSize CTocWizard::GetPageSize() const
{
    wxSize size(270, 270);
    if (IsSmallScreen()) {
        size = wxSize(wxSystemSettings::GetMetric(wxSYS_SCREEN_X) / 2, wxSystemSettings::GetMetric(wxSYS_SCREEN_Y) / 2);
    }
    size.IncTo(m_sizePage);
    if (m_usingSizer) {
        size.IncTo(m_sizerPage->GetMaxChildSize());
    }
    return size;
}

void CTocWizard::FitToPage(const wxWizardPage* firstPage)
{
    wxCHECK_RET(!m_started, "CTocWizard::FitToPage after RunWizard");
    for (const wxWizardPage* page : PageChain(firstPage)) {
        m_sizePage.IncTo(page->GetBestSize());
    }
}

wxSizer* CTocWizard::GetPageAreaSizer() const
{
    return m_sizerPage;
}

void CTocWizard::SetBorder(int border)
{
    wxCHECK_RET(!m_started, "CTocWizard::SetBorder after RunWizard");
    m_border = border;
}

void CTocWizard::OnCancel(wxCommandEvent&)
{
    wxWindow* target = m_page != nullptr ? static_cast<wxWindow*>(m_page) : this;
    wxWizardEvent event(wxEVT_WIZARD_CANCEL, GetId(), false, m_page);
    target->GetEventHandler()->ProcessEvent(event);
    if (event.IsAllowed()) {
        if (IsModal()) {
            EndModal(wxID_CANCEL);
        } else {
            SetReturnCode(wxID_CANCEL);
            Hide();
        }
    }
}

void CTocWizard::OnBackOrNext(wxCommandEvent& event)
{
    wxASSERT_MSG(event.GetEventObject() == m_btnNext || event.GetEventObject() == m_btnPrev, "unknown button");
    wxCHECK_RET(m_page, "should have a valid current page");

    const bool forward = event.GetEventObject() == m_btnNext;
    // Going back keeps what the page holds unchecked and untransferred.
    if (forward && (!m_page->Validate() || !m_page->TransferDataFromWindow())) {
        return;
    }

    // Lets a handler set what GetNext or GetPrev will answer.
    wxWizardEvent before(wxEVT_WIZARD_BEFORE_PAGE_CHANGED, GetId(), forward, m_page);
    m_page->GetEventHandler()->ProcessEvent(before);
    if (!before.IsAllowed()) {
        return;
    }

    wxWizardPage* target = forward ? m_page->GetNext() : m_page->GetPrev();
    // A null page finishes the wizard: that is Next's meaning on the last
    // page, never Back's.
    wxCHECK_RET(forward || target, "\"<Back\" button should have been disabled");
    ShowPage(target, forward);
}

void CTocWizard::OnHelp(wxCommandEvent&)
{
    if (m_page != nullptr) {
        wxWizardEvent event(wxEVT_WIZARD_HELP, GetId(), true, m_page);
        m_page->GetEventHandler()->ProcessEvent(event);
    }
}

void CTocWizard::OnWizEvent(wxWizardEvent& event)
{
    // A dialog blocks its events from reaching the parent; the wizard's own
    // are meant for it, so pass them on by hand.
    if (!(GetExtraStyle() & wxWS_EX_BLOCK_EVENTS)) {
        event.Skip();
    } else {
        wxWindow* parent = GetParent();
        if (parent == nullptr || !parent->GetEventHandler()->ProcessEvent(event)) {
            event.Skip();
        }
    }

    // A modeless wizard goes away when it is done.
    const wxEventType type = event.GetEventType();
    if (!m_wasModal && event.IsAllowed() && (type == wxEVT_WIZARD_FINISHED || type == wxEVT_WIZARD_CANCEL)) {
        Destroy();
    }
}
