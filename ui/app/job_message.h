// The engine's message of a job, as the windows show it: the engine writes
// its texts in English with their figures filled in; each line (and each part
// of a line the engine joined with "; ") that matches a text the catalogs
// know is shown in the user's language with the same figures, any other as
// the engine wrote it.
#pragma once

#include <string>

#include <wx/string.h>

// Lines kept; an empty message gives an empty text.
wxString TranslateJobMessage(const std::wstring& message);
// What a job list and a result box add for a job that failed: the translated
// message, or nothing when the job left none or only its result's own words
// ("User abort" for a stopped job), and without those words in front.
wxString JobMessageFor(const std::wstring& message, const wxString& resultText);
// A result box's text: its own line, then what JobMessageFor adds, after a
// blank line.
wxString ResultBoxText(const wxString& line, const std::wstring& message, const wxString& resultText);
// What a job the user stopped left behind, for a box that says so: the
// translated rest of its message after "User abort", first letter raised;
// empty when it says no more than the stop or that the destination was not
// changed, the one state a stop need not be told of.
wxString StoppedJobState(const std::wstring& message);
