// A program of the same user that squats the client's single-instance
// names, as a hostile program would: it takes the mutex under the name a
// system without private namespaces (Wine) uses, and makes a message-only
// window of the client's class and name that answers a launch with the
// client's constant. It reports "asked=1" each time a launch asks it, and
// runs until its stop file appears.

#include "config.hpp"
#include "report.hpp"
#include "runtime/win32_text.hpp"
#include "shell/win32/single_instance_win32.hpp"
#include "shell/win32/win32_app.hpp"

#include <windows.h>

#include <string>

namespace {

constexpr UINT LAUNCH_MESSAGE = WM_APP + 0x4D;
constexpr LRESULT LAUNCH_CONFIRMED = 0x4D69726C;

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == LAUNCH_MESSAGE) {
        mirtelo::test::report("asked", "1");
        return LAUNCH_CONFIRMED;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int)
{
    using namespace mirtelo;
    // The one argument: the file whose appearance ends it.
    std::wstring const stop = command_line ? command_line : L"";
    if (stop.empty())
        return 2;
    auto const& identifier = service_identity().application_identifier;
    auto const name = shell::win32::instance_name(shell::win32::profile_folder(identifier), identifier);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, (L"Local\\" + name).c_str());
    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"MirteloInstance";
    RegisterClassExW(&window_class);
    HWND window = CreateWindowExW(0, L"MirteloInstance", name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
        GetModuleHandleW(nullptr), nullptr);
    test::report("squatting", mutex && window ? "1" : "0");
    while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        Sleep(10);
    }
    DestroyWindow(window);
    if (mutex)
        CloseHandle(mutex);
    return 0;
}
