// Return in a dialog presses its default button, whichever control has the
// focus, as the dialogs of the program's home system do: a list, a check box
// or a number field does not keep the key to itself. A button keeps it (it
// presses itself), and so does an editable text of several lines and a field
// made to take Enter. A window without a default button is left alone.
#pragma once

class wxTopLevelWindow;

void PressDefaultOnReturn(wxTopLevelWindow* window);
