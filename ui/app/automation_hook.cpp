#include "ui/app/automation_hook.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/listctrl.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/stopwatch.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toolbar.h>
#include <wx/toplevel.h>
#include <wx/treectrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "platform/faults.h"
#include "ui/controls/bar_tab_ctrl.h"
#include "ui/controls/checked_list_ctrl.h"
#include "ui/controls/disk_map.h"
#include "ui/controls/disk_map_view.h"
#include "ui/controls/disk_ctrl.h"
#include "ui/controls/toolkit_port.h"
#include "platform/strings.h"

namespace {

using nlohmann::json;

std::string Utf8(const wxString& text) { return text.ToStdString(wxConvUTF8); }

std::string Address(const void* window) { return wxString::Format("%p", window).ToStdString(); }

json Box(const wxRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

// The partitions and gaps a disk control shows, where they lie on the screen.
json DiskItems(const wxWindow* control, const std::vector<PartitionViewItem>& items) {
  json out = json::array();
  for (const PartitionViewItem& item : items) {
    wxRect rect = item.Rect;
    rect.SetPosition(control->ClientToScreen(rect.GetPosition()));
    json entry = {{"index", item.RealPartition.Index},
                  {"number", item.RealPartition.Entry.PartitionNumber},
                  {"type", item.RealPartition.Type},
                  {"rect", Box(rect)}};
    if (!item.Children.empty()) entry["children"] = DiskItems(control, item.Children);
    out.push_back(entry);
  }
  return out;
}

// Records the message boxes and dialogs open right now, innermost last.
class OpenDialogs : public wxModalDialogHook {
 public:
  std::vector<wxDialog*> open;

 protected:
  int Enter(wxDialog* dialog) override {
    open.push_back(dialog);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    for (size_t i = open.size(); i-- > 0;)
      if (open[i] == dialog) {
        open.erase(open.begin() + i);
        break;
      }
  }
};

// dynamic_cast, not wxDynamicCast: the latter static_casts to the class
// before it checks, which is undefined for a window of another class.
json Describe(wxWindow* window) {
  json entry = {{"ptr", Address(window)},
                {"class", Utf8(window->GetClassInfo()->GetClassName())},
                {"id", window->GetId()},
                {"name", Utf8(window->GetName())},
                {"label", Utf8(window->GetLabel())},
                {"enabled", window->IsEnabled()},
                {"rect", Box(window->GetScreenRect())},
                {"best", {window->GetBestSize().x, window->GetBestSize().y}}};
  if (window->GetParent() != nullptr) entry["parent"] = Address(window->GetParent());
  // Where keys go: a click is only known to have landed once its field has it.
  if (wxWindow::FindFocus() == window) entry["focus"] = true;
  if (auto* top = dynamic_cast<wxTopLevelWindow*>(window)) {
    entry["title"] = Utf8(top->GetTitle());
    if (auto* dialog = dynamic_cast<wxDialog*>(window)) entry["modal"] = dialog->IsModal();
  }
  if (auto* text = dynamic_cast<wxTextCtrl*>(window)) {
    // A key typed into a password field stays out of the answer.
    if (!text->HasFlag(wxTE_PASSWORD)) entry["value"] = Utf8(text->GetValue());
    entry["password"] = text->HasFlag(wxTE_PASSWORD);
  } else if (auto* spin = dynamic_cast<wxSpinCtrl*>(window)) {
    // What the field shows, typed or not yet taken.
    entry["value"] = Utf8(spin->GetTextValue());
  } else if (auto* box = dynamic_cast<wxCheckBox*>(window)) {
    entry["value"] = box->GetValue();
  } else if (auto* items = dynamic_cast<wxItemContainerImmutable*>(window)) {
    json strings = json::array();
    for (unsigned i = 0; i < items->GetCount(); ++i) strings.push_back(Utf8(items->GetString(i)));
    entry["items"] = strings;
    entry["selection"] = items->GetSelection();
  }
  if (auto* list = dynamic_cast<wxListCtrl*>(window)) {
    json rows = json::array();
    for (long row = 0; row < list->GetItemCount(); ++row) {
      json cells = json::array();
      for (int column = 0; column < list->GetColumnCount(); ++column) cells.push_back(Utf8(list->GetItemText(row, column)));
      wxRect rect;
      list->GetItemRect(row, rect);
      rect.SetPosition(list->ClientToScreen(rect.GetPosition()));
      json line = {{"cells", cells}, {"rect", Box(rect)}};
      if (auto* checked = dynamic_cast<wxCheckedListCtrl*>(list)) {
        line["checked"] = checked->IsChecked(row);
        line["enabled"] = checked->IsItemEnabled(row);
      }
      rows.push_back(line);
    }
    entry["rows"] = rows;
  }
  if (auto* tree = dynamic_cast<wxTreeCtrl*>(window)) {
    json items = json::array();
    std::vector<wxTreeItemId> pending;
    if (tree->GetRootItem().IsOk()) pending.push_back(tree->GetRootItem());
    while (!pending.empty()) {
      const wxTreeItemId item = pending.back();
      pending.pop_back();
      wxRect rect;
      if (tree->GetBoundingRect(item, rect, true)) {
        rect.SetPosition(tree->ClientToScreen(rect.GetPosition()));
        items.push_back(
            {{"text", Utf8(tree->GetItemText(item))}, {"rect", Box(rect)}, {"state", tree->GetItemState(item)}});
      }
      wxTreeItemIdValue cookie;
      for (wxTreeItemId c = tree->GetFirstChild(item, cookie); c.IsOk(); c = tree->GetNextChild(item, cookie))
        pending.insert(pending.begin(), c);
    }
    entry["items"] = items;
  }
  if (auto* map = dynamic_cast<CDiskVisualPanelImpl*>(window); map != nullptr && g_DiskMap != nullptr) {
    // The boxes a click can reach, by where their partition or gap starts.
    json boxes = json::array();
    const auto add = [&](const DiskViewModel& model, const PartitionViewItem& item) {
      wxRect rect = item.Rect;
      rect.SetPosition(map->ClientToScreen(map->CalcScrolledPosition(rect.GetPosition())));
      const LONGLONG start = item.RealPartition.Type == PT_UNALLOCATED ? -1 : item.RealPartition.Entry.StartingOffset.QuadPart;
      boxes.push_back({{"disk", model.Disk.Number}, {"start", start}, {"text", Utf8(item.Labels[0].Text)}, {"rect", Box(rect)}});
    };
    for (const DiskViewModel& model : g_DiskMap->Models)
      for (const PartitionViewItem& item : model.Partitions) {
        if (item.RealPartition.Type != PT_EXTENDED) add(model, item);
        for (const PartitionViewItem& child : item.Children) add(model, child);
      }
    entry["boxes"] = boxes;
  }
  if (auto* bar = dynamic_cast<wxToolBar*>(window)) {
    json tools = json::array();
    for (size_t i = 0; i < bar->GetToolsCount(); ++i) {
      const wxToolBarToolBase* tool = bar->GetToolByPos(static_cast<int>(i));
      wxRect rect;
      if (tool == nullptr || !tool->IsButton() || !ToolScreenRect(bar, static_cast<int>(i), rect)) continue;
      tools.push_back({{"id", tool->GetId()}, {"label", Utf8(tool->GetShortHelp())}, {"rect", Box(rect)}});
    }
    entry["tools"] = tools;
  }
  if (auto* bar = dynamic_cast<CBarTabCtrl*>(window)) {
    // The rows of the catalogs as they are drawn; a collapsed catalog's
    // rows are not on the screen.
    json pages = json::array();
    for (const CBarCatalog& catalog : bar->GetCatalogs()) {
      if (catalog.collapsed) continue;
      for (const CBarNotebookPage& page : catalog.pages) {
        if (page.rect.IsEmpty()) continue;
        wxRect rect = page.rect;
        rect.SetPosition(bar->ClientToScreen(rect.GetPosition()));
        pages.push_back({{"caption", Utf8(page.caption)}, {"active", page.active}, {"rect", Box(rect)}});
      }
    }
    entry["pages"] = pages;
  }
  if (auto* book = dynamic_cast<wxBookCtrlBase*>(window)) entry["page"] = book->GetSelection();
  if (auto* disk = dynamic_cast<CDiskCtrl*>(window); disk != nullptr && disk->m_model != nullptr)
    entry["items"] = DiskItems(disk, disk->m_model->Partitions);
  return entry;
}

void Walk(wxWindow* window, json& out) {
  if (!window->IsShownOnScreen()) return;
  out.push_back(Describe(window));
  for (wxWindow* child : window->GetChildren())
    if (!child->IsTopLevel()) Walk(child, out);  // those come from the list of top-level windows
}

// A window the last description named, if it is still there.
wxWindow* Named(const std::string& address) {
  std::vector<wxWindow*> pending(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
  while (!pending.empty()) {
    wxWindow* window = pending.back();
    pending.pop_back();
    if (Address(window) == address) return window;
    for (wxWindow* child : window->GetChildren()) pending.push_back(child);
  }
  return nullptr;
}

int KeyCode(const std::string& name) {
  static const std::pair<const char*, int> kKeys[] = {
      {"return", WXK_RETURN}, {"escape", WXK_ESCAPE}, {"tab", WXK_TAB},   {"space", WXK_SPACE},
      {"down", WXK_DOWN},     {"up", WXK_UP},         {"left", WXK_LEFT}, {"right", WXK_RIGHT},
      {"home", WXK_HOME},     {"end", WXK_END},       {"delete", WXK_DELETE}};
  for (const auto& key : kKeys)
    if (name == key.first) return key.second;
  return name.size() == 1 ? static_cast<unsigned char>(name[0]) : 0;
}

class AutomationHook : public wxTimer {
 public:
  explicit AutomationHook(const wxString& folder) : m_Folder(folder) { m_Dialogs.Register(); }

  const wxString& Folder() const { return m_Folder; }

  void Notify() override {
    const wxString command = m_Folder + "/command";
    if (!wxFileExists(command)) return;
    wxString text;
    wxFFile(command, "rb").ReadAll(&text, wxConvUTF8);
    wxRemoveFile(command);
    Run(Utf8(text.Trim()));
  }

 private:
  void Answer(const std::string& text) {
    const wxString temporary = m_Folder + "/reply.tmp";
    wxFFile(temporary, "wb").Write(wxString::FromUTF8(text), wxConvUTF8);
    wxRenameFile(temporary, m_Folder + "/reply", true);
  }

  // Input is sent from the event loop, after the answer: a click that opens
  // a modal window returns only when that window closes.
  void Run(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "state") {
      json windows = json::array();
      for (wxWindow* top : wxTopLevelWindows) Walk(top, windows);
      json dialogs = json::array();
      for (wxDialog* dialog : m_Dialogs.open) {
        json entry = {{"ptr", Address(dialog)}, {"title", Utf8(dialog->GetTitle())}};
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) entry["message"] = Utf8(box->GetMessage());
        dialogs.push_back(entry);
      }
      Answer(json{{"windows", windows}, {"dialogs", dialogs}}.dump());
    } else if (verb == "click" || verb == "rclick" || verb == "dclick" || verb == "point") {
      // "click X Y": a point on the screen.
      int x = 0, y = 0;
      if (std::sscanf(rest.c_str(), "%d %d", &x, &y) != 2) return Answer("error: click X Y");
      Answer("ok");
      wxTheApp->CallAfter([verb, x, y] {
        wxUIActionSimulator simulator;
        simulator.MouseMove(x, y);
        wxYield();
        if (verb == "click") simulator.MouseClick();
        if (verb == "rclick") simulator.MouseClick(wxMOUSE_BTN_RIGHT);
        if (verb == "dclick") simulator.MouseDblClick();
      });
    } else if (verb == "type") {
      Answer("ok");
      wxTheApp->CallAfter([rest] { wxUIActionSimulator().Text(rest.c_str()); });
    } else if (verb == "key") {
      // "key [ctrl-][alt-][shift-]NAME"
      int modifiers = wxMOD_NONE;
      std::string name = rest;
      for (const auto& prefix : {std::make_pair("ctrl-", wxMOD_CONTROL), std::make_pair("alt-", wxMOD_ALT),
                                 std::make_pair("shift-", wxMOD_SHIFT)})
        if (name.rfind(prefix.first, 0) == 0) {
          modifiers |= prefix.second;
          name = name.substr(std::strlen(prefix.first));
        }
      const int code = KeyCode(name);
      if (code == 0) return Answer("error: no key " + name);
      Answer("ok");
      wxTheApp->CallAfter([code, modifiers] { wxUIActionSimulator().Char(code, modifiers); });
    } else if (verb == "raise") {
      // With no window manager nothing brings a window back on top when
      // the box above it closes.
      wxWindow* window = Named(rest);
      if (window == nullptr) return Answer("error: no window " + rest);
      window->Raise();
      Answer("ok");
    } else if (verb == "close") {
      // As a window manager's close box asks a window to close.
      wxWindow* window = Named(rest);
      if (window == nullptr) return Answer("error: no window " + rest);
      Answer("ok");
      wxTheApp->CallAfter([window] { window->Close(); });
    } else if (verb == "slow") {
      // "slow MS PATTERN": every later read of a file or disk opened by a
      // path matching PATTERN waits MS first, as from a slow device, so a
      // long task can be watched and stopped on a small disk.
      unsigned delay = 0;
      int used = 0;
      if (std::sscanf(rest.c_str(), "%u %n", &delay, &used) != 1 || rest.size() <= static_cast<size_t>(used))
        return Answer("error: slow MS PATTERN");
      if (!ArmFaultOnPath(Utf8ToWide(rest.substr(used)), IoFault::Delay(delay).Reads().Always()))
        return Answer("error: this build cannot slow reads");
      Answer("ok");
    } else {
      Answer("error: unknown command " + verb);
    }
  }

  wxString m_Folder;
  OpenDialogs m_Dialogs;
};

void ReportAssertion(const wxString& file, int line, const wxString& function, const wxString& condition,
                     const wxString& message) {
  std::fprintf(stderr, "trovex: assertion failed: %s:%d: %s: %s: %s\n", Utf8(file).c_str(), line,
               Utf8(function).c_str(), Utf8(condition).c_str(), Utf8(message).c_str());
  std::fflush(stderr);
}

std::unique_ptr<AutomationHook> g_Hook;

}  // namespace

bool StartAutomationHook() {
  wxString folder;
  if (!wxGetEnv("TROVEX_AUTOMATION", &folder) || folder.empty()) return false;
  // Commands drive the whole program: only a folder no one else can write
  // into is listened to.
  if (!IsFolderOfThisUserAlone(folder)) {
    std::fprintf(stderr, "trovex: TROVEX_AUTOMATION must name a folder of this user's alone\n");
    return false;
  }
  g_Hook = std::make_unique<AutomationHook>(folder);
  g_Hook->Start(50);
  wxSetAssertHandler(ReportAssertion);
  return true;
}

void HoldForAutomation() {
  if (!g_Hook) return;
  const wxString hold = g_Hook->Folder() + "/hold";
  // The hook's timer runs from the event loop: one is made active for the
  // wait where the program has none running yet (Windows dispatches nothing
  // without it).
  wxEventLoopGuarantor loop;
  for (wxStopWatch watch; wxFileExists(hold) && watch.Time() < 60000;) {
    wxYield();
    wxMilliSleep(20);
  }
}

void StopAutomationHook() { g_Hook.reset(); }
