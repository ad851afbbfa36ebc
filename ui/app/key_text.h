// The bytes of an encryption key typed into a window: UTF-8, whatever the
// locale, cut to what the engine's 64-byte key field holds (63 bytes and a
// terminator) at a character boundary, so the same typed key always gives
// the same bytes.
#pragma once

#include <wx/string.h>

#include "engine/operation_params.h"

void KeyTextToBytes(const wxString& text, char (&key)[OPERATION_KEY_BYTES]);
// Wipes the characters of a copy of a key's text, then empties it.
void WipeKeyText(wxString& text);
