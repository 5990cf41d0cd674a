// Callbacks written without their calling convention and cast to the types Windows calls
// them through: each cast must stop the 32-bit build (the check expects four errors).
#include <windows.h>

#include <process.h>

namespace {
LRESULT WindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
void TimerProc(HWND, UINT, UINT_PTR, DWORD) {}
unsigned ThreadProc(void*) { return 0; }
BOOL EnumProc(HWND, LPARAM) { return TRUE; }
}  // namespace

void UseThem(WNDCLASSW& windowClass) {
  windowClass.lpfnWndProc = reinterpret_cast<WNDPROC>(&WindowProc);
  SetTimer(nullptr, 1, 10, reinterpret_cast<TIMERPROC>(&TimerProc));
  _beginthreadex(nullptr, 0, reinterpret_cast<unsigned(__stdcall*)(void*)>(&ThreadProc), nullptr, 0,
                 nullptr);
  EnumWindows(reinterpret_cast<WNDENUMPROC>(&EnumProc), 0);
}
