// Drives the Win32 shell's window code with the client's own context and
// reports what Windows then says about the window `main`: title, state,
// restored and minimum client size, background, icon pixels, and the
// profile folder the web view would get. Ends with 0 after closing it.

#include "context.hpp"
#include "report.hpp"
#include "runtime/thread.hpp"
#include "runtime/win32_text.hpp"
#include "shell/win32/win32_app.hpp"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using mirtelo::test::report;

void pump_messages(DWORD milliseconds)
{
    DWORD const start = GetTickCount();
    while (GetTickCount() - start < milliseconds) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

std::string size_text(long width, long height) { return std::to_string(width) + "x" + std::to_string(height); }

std::string client_size(HWND window)
{
    RECT client {};
    GetClientRect(window, &client);
    return size_text(client.right - client.left, client.bottom - client.top);
}

// The frame that the window's styles add around a client area.
RECT frame_of(HWND window)
{
    RECT frame { 0, 0, 0, 0 };
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
        static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
    return frame;
}

std::string hex(unsigned char const* bytes, std::size_t size)
{
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

// The icon's colour bitmap as 32 x 32 BGRA rows from the top.
std::string icon_pixels(HICON icon)
{
    ICONINFO info {};
    if (!icon || !GetIconInfo(icon, &info))
        return "none";
    BITMAPINFO format {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = 32;
    format.bmiHeader.biHeight = -32;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    unsigned char pixels[32 * 32 * 4] {};
    HDC screen = GetDC(nullptr);
    int const rows = GetDIBits(screen, info.hbmColor, 0, 32, pixels, &format, DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    BITMAP bitmap {};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    if (rows != 32)
        return "unreadable";
    return size_text(bitmap.bmWidth, bitmap.bmHeight) + ":" + hex(pixels, sizeof pixels);
}

}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    mirtelo::runtime::set_current_thread_name(mirtelo::runtime::MAIN_THREAD_NAME);
    auto context = mirtelo::make_context();
    if (!context) {
        report("error", context.error().message);
        return 2;
    }
    auto const record = context->config.windows.at(0);

    auto app = mirtelo::shell::win32::Win32App::create(std::move(context).value(), {}, nullptr);
    if (!app) {
        report("error", app.error().message);
        return 2;
    }
    auto profile = (*app)->profile_folder();
    report("profile_folder", profile ? mirtelo::runtime::narrow(*profile) : "<none>");

    auto window = (*app)->create_native_window(record);
    if (!window) {
        report("error", window.error().message);
        return 2;
    }
    HWND const hwnd = *window;
    mirtelo::shell::win32::Win32App::show_window(hwnd, record);
    pump_messages(500);
    // The test looks at the screen now, while the window stays as shown.
    report("shown", "yes");
    pump_messages(2500);

    wchar_t title[64] {};
    GetWindowTextW(hwnd, title, 64);
    report("title", mirtelo::runtime::narrow(title));
    report("visible", IsWindowVisible(hwnd) ? "yes" : "no");
    report("maximized", IsZoomed(hwnd) ? "yes" : "no");
    report("maximized_client", client_size(hwnd));

    // The size the window returns to when restored, read from its
    // placement rather than by restoring it.
    WINDOWPLACEMENT placement { sizeof(WINDOWPLACEMENT), 0, 0, {}, {}, {} };
    GetWindowPlacement(hwnd, &placement);
    RECT const frame = frame_of(hwnd);
    auto const& normal = placement.rcNormalPosition;
    report("restored_client", size_text((normal.right - normal.left) - (frame.right - frame.left),
                                  (normal.bottom - normal.top) - (frame.bottom - frame.top)));

    // The system must not let the window become smaller than the minimum.
    ShowWindow(hwnd, SW_RESTORE);
    pump_messages(300);
    report("restored_actual_client", client_size(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, 300, 200, SWP_NOZORDER | SWP_NOMOVE);
    pump_messages(300);
    report("shrunk_client", client_size(hwnd));

    HDC dc = GetDC(hwnd);
    COLORREF const pixel = GetPixel(dc, 150, 100);
    ReleaseDC(hwnd, dc);
    char colour[16];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", GetRValue(pixel), GetGValue(pixel), GetBValue(pixel));
    report("client_pixel", colour);

    report("icon_big", icon_pixels(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0))));
    report("icon_small", icon_pixels(reinterpret_cast<HICON>(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0))));

    DestroyWindow(hwnd);
    report("done", "yes");
    return 0;
}
