// Quillop.exe: a window program; everything happens in the main unit.
#include <windows.h>

#include "ui/MainUnit.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return quillop::ui::RunQuillop(); }
