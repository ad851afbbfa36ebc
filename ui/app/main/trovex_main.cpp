// The program's entry point: the toolkit's main, running MyApp.
#include "ui/app/trovex.h"

wxIMPLEMENT_APP(MyApp);
