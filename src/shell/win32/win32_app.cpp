#include "win32_app.hpp"

#include "build_settings.hpp"
#include "runtime/win32_text.hpp"
#include "shell_facts_win32.hpp"
#include "taskbar_win32.hpp"
#include "web_view.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>

namespace mirtelo::shell::win32 {

namespace {

// The shell's own window class; the record names none.
constexpr wchar_t const* WINDOW_CLASS_NAME = L"MirteloWindow";
constexpr UINT DEFAULT_DPI = USER_DEFAULT_SCREEN_DPI;
// Carries a heap-allocated task (lparam) for the window's thread to run.
constexpr UINT TASK_MESSAGE = WM_APP + 1;

// Newer DPI functions of user32, looked up once: the image is marked for
// Windows 6.0, where they do not exist and the system DPI is all there is.
struct DpiFunctions {
    using GetDpiForWindow = UINT(WINAPI*)(HWND);
    using AdjustWindowRectExForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    using SetProcessDpiAwarenessContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);

    GetDpiForWindow get_dpi_for_window { nullptr };
    AdjustWindowRectExForDpi adjust_window_rect_ex_for_dpi { nullptr };
    SetProcessDpiAwarenessContext set_process_dpi_awareness_context { nullptr };
};

template<typename Function>
Function user32_function(char const* name)
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

DpiFunctions const& dpi_functions()
{
    static DpiFunctions const functions {
        user32_function<DpiFunctions::GetDpiForWindow>("GetDpiForWindow"),
        user32_function<DpiFunctions::AdjustWindowRectExForDpi>("AdjustWindowRectExForDpi"),
        user32_function<DpiFunctions::SetProcessDpiAwarenessContext>("SetProcessDpiAwarenessContext"),
    };
    return functions;
}

int to_physical(double logical, UINT dpi)
{
    return static_cast<int>(std::lround(logical * dpi / DEFAULT_DPI));
}

// The outer size of a window whose client area is `client` logical pixels.
SIZE outer_size(HWND window, LogicalSize client, UINT dpi)
{
    RECT rect { 0, 0, to_physical(client.width, dpi), to_physical(client.height, dpi) };
    auto const style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    auto const ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (auto adjust = dpi_functions().adjust_window_rect_ex_for_dpi)
        adjust(&rect, style, FALSE, ex_style, dpi);
    else
        AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    return { rect.right - rect.left, rect.bottom - rect.top };
}

// What the window procedure needs of its record, kept with the window.
struct WindowState {
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::size_t* open_windows { nullptr };
    Win32WebView* web_view { nullptr };
    TaskbarButton* taskbar { nullptr };
};

// The title bar in the system's colours for apps. DWM draws it; only
// Windows 10 from 1809 on knows the attribute (20, or 19 before 20H1),
// and older systems keep their one title bar. dwmapi is looked up, not
// imported: the image imports only what every supported Windows has.
void follow_system_title_bar(HWND window)
{
    using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    static SetAttribute const set_attribute = [] {
        HMODULE dwmapi = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return dwmapi ? reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwmapi, "DwmSetWindowAttribute")))
                      : nullptr;
    }();
    if (!set_attribute)
        return;
    constexpr DWORD IMMERSIVE_DARK_MODE = 20;
    constexpr DWORD IMMERSIVE_DARK_MODE_BEFORE_20H1 = 19;
    BOOL const dark = system_theme() == WindowTheme::Dark ? TRUE : FALSE;
    if (FAILED(set_attribute(window, IMMERSIVE_DARK_MODE, &dark, sizeof dark)))
        set_attribute(window, IMMERSIVE_DARK_MODE_BEFORE_20H1, &dark, sizeof dark);
}

// The change the system announces when the apps' colours change.
bool is_colour_change(LPARAM lparam)
{
    auto const* area = reinterpret_cast<wchar_t const*>(lparam);
    return area && std::wcscmp(area, L"ImmersiveColorSet") == 0;
}

WindowState* window_state(HWND window)
{
    return reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept
{
    switch (message) {
    case WM_NCCREATE: {
        auto const* create = reinterpret_cast<CREATESTRUCTW const*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case WM_GETMINMAXINFO: {
        // Limits are logical sizes of the client area; the system asks in
        // physical pixels of the whole window, at the window's current DPI.
        auto* state = window_state(window);
        if (!state)
            break;
        // Covering the monitor for a page, the window is as large as the
        // monitor, whatever the record allows.
        if (state->web_view && state->web_view->covers_monitor())
            break;
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        UINT const dpi = window_dpi(window);
        if (state->max_inner_size) {
            auto const size = outer_size(window, *state->max_inner_size, dpi);
            info->ptMaxTrackSize = { size.cx, size.cy };
        } else {
            // Without a maximum of its own the window keeps the system's,
            // which is about the screen's size, except that the record's
            // size stays reachable on a smaller screen: nothing keeps the
            // window inside the work area.
            auto const size = outer_size(window, state->inner_size, dpi);
            info->ptMaxTrackSize.x = std::max(info->ptMaxTrackSize.x, size.cx);
            info->ptMaxTrackSize.y = std::max(info->ptMaxTrackSize.y, size.cy);
        }
        if (state->min_inner_size) {
            auto const size = outer_size(window, *state->min_inner_size, dpi);
            info->ptMinTrackSize = { size.cx, size.cy };
            info->ptMaxTrackSize.x = std::max(info->ptMaxTrackSize.x, size.cx);
            info->ptMaxTrackSize.y = std::max(info->ptMaxTrackSize.y, size.cy);
        }
        return 0;
    }
    case WM_DPICHANGED: {
        // Moving to a monitor of another scale: take the size the system
        // proposes, which keeps the logical size.
        auto const* suggested = reinterpret_cast<RECT const*>(lparam);
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
            suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        // The same size at another scale brings no WM_SIZE, but what is
        // drawn in logical pixels has moved.
        if (auto* state = window_state(window); state && state->web_view)
            state->web_view->fit_to_window();
        return 0;
    }
    case WM_SIZE:
        // Also after maximize, restore and a DPI change, which all resize.
        if (auto* state = window_state(window); state && state->web_view)
            state->web_view->fit_to_window();
        break;
    case WM_MOVE:
        if (auto* state = window_state(window); state && state->web_view)
            state->web_view->window_moved();
        break;
    case WM_ACTIVATE:
        // Keys go to the page as soon as the window is the active one.
        if (LOWORD(wparam) != WA_INACTIVE && !HIWORD(wparam)) {
            if (auto* state = window_state(window); state && state->web_view)
                state->web_view->window_activated();
        }
        break;
    case WM_SETTINGCHANGE:
        if (is_colour_change(lparam))
            follow_system_title_bar(window);
        break;
    case WM_CLOSE:
        // The close button, Alt+F4 and the taskbar: the page is asked first,
        // and the window closes once it lets go.
        if (auto* state = window_state(window); state && state->web_view && state->web_view->ask_to_close())
            return 0;
        break;
    case TASK_MESSAGE: {
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        guarded_callback("a posted task", [&] { (*task)(); });
        return 0;
    }
    case WM_NCDESTROY: {
        auto* state = window_state(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (state) {
            bool const last = state->open_windows && --*state->open_windows == 0;
            delete state;
            // The loop ends with the last window, as the user expects of a
            // one-window program.
            if (last)
                PostQuitMessage(0);
        }
        break;
    }
    default:
        if (message == TaskbarButton::created_message()) {
            if (auto* state = window_state(window); state && state->taskbar)
                state->taskbar->button_created();
            return 0;
        }
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A 32-bit icon with straight alpha, which is how Windows reads the colour
// bitmap of an icon that has an alpha channel.
HICON make_icon(WindowIcon const& icon)
{
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t { icon.width } * icon.height * 4)
        return nullptr;

    void* bits = nullptr;
    HBITMAP color = create_argb_bitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), &bits);
    if (!color)
        return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        out[i + 0] = icon.rgba[i + 2];
        out[i + 1] = icon.rgba[i + 1];
        out[i + 2] = icon.rgba[i + 0];
        out[i + 3] = icon.rgba[i + 3];
    }
    return icon_from_argb_bitmap(color, static_cast<int>(icon.width), static_cast<int>(icon.height));
}

DWORD window_style(WindowRecord const& record)
{
    DWORD style = record.decorations ? WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU : WS_POPUP;
    if (record.resizable)
        style |= WS_THICKFRAME;
    if (record.minimizable)
        style |= WS_MINIMIZEBOX;
    if (record.maximizable)
        style |= WS_MAXIMIZEBOX;
    return style | WS_CLIPCHILDREN;
}

DWORD window_ex_style(WindowRecord const& record)
{
    DWORD ex_style = 0;
    if (record.always_on_top)
        ex_style |= WS_EX_TOPMOST;
    if (record.skip_taskbar)
        ex_style |= WS_EX_TOOLWINDOW;
    return ex_style;
}

}

HBITMAP create_argb_bitmap(int width, int height, void** bits)
{
    BITMAPV5HEADER header {};
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    header.bV5Height = -height; // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    *bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO const*>(&header), DIB_RGB_COLORS, bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (bitmap && !*bits) {
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

HICON icon_from_argb_bitmap(HBITMAP color, int width, int height)
{
    GdiFlush();
    // Ignored for 32-bit colour with alpha, but CreateIconIndirect wants one.
    HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
    ICONINFO info {};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    HICON icon = mask ? CreateIconIndirect(&info) : nullptr;
    if (mask)
        DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

UINT window_dpi(HWND window)
{
    if (auto function = dpi_functions().get_dpi_for_window) {
        if (UINT dpi = function(window))
            return dpi;
    }
    HDC screen = GetDC(nullptr);
    int const dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : DEFAULT_DPI;
}

void post_task(HWND window, std::function<void()> task)
{
    auto* held = new std::function<void()>(std::move(task));
    if (!PostMessageW(window, TASK_MESSAGE, 0, reinterpret_cast<LPARAM>(held)))
        delete held;
}

std::optional<std::wstring> profile_folder(std::string_view application_identifier)
{
    PWSTR local_app_data = nullptr;
    HRESULT const result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local_app_data);
    std::optional<std::wstring> folder;
    if (SUCCEEDED(result) && local_app_data && *local_app_data)
        folder = std::wstring(local_app_data) + L"\\" + runtime::widen(application_identifier);
    CoTaskMemFree(local_app_data);
    return folder;
}

Win32App::Win32App(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
    std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation)
    : m_context(std::move(context))
    , m_page_call_key(key)
    , m_hook(std::move(hook))
    , m_navigation_filter(std::move(navigation_filter))
    , m_user_navigation(std::move(user_navigation))
{
}

Win32App::~Win32App()
{
    for (HWND window : m_windows) {
        if (auto* state = IsWindow(window) ? window_state(window) : nullptr)
            state->web_view = nullptr;
    }
    m_web_views.clear();
    for (HWND window : m_windows) {
        if (IsWindow(window))
            DestroyWindow(window);
    }
    if (m_window_class)
        UnregisterClassW(WINDOW_CLASS_NAME, GetModuleHandleW(nullptr));
    if (m_icon)
        DestroyIcon(m_icon);
    if (m_background)
        DeleteObject(m_background);
}

Result<std::unique_ptr<Win32App>> Win32App::create(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
    std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation)
{
    // The web view is a COM object of a single-threaded apartment: this
    // thread's.
    if (HRESULT const com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com))
        return make_error("cannot initialise COM: " + runtime::windows_error_text(static_cast<unsigned long>(com)));

    // Sizes are logical pixels that the shell scales itself, so the system
    // must not stretch the window's bitmap on top of that.
    if (auto set_awareness = dpi_functions().set_process_dpi_awareness_context)
        set_awareness(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

    std::unique_ptr<Win32App> app(new Win32App(std::move(context), key, std::move(hook), std::move(navigation_filter),
        std::move(user_navigation)));
    app->m_profile_folder = win32::profile_folder(app->m_context.config.identity.identifier);
    app->m_icon = make_icon(app->m_context.default_window_icon);

    // One class for every window of the client; the background shows until,
    // and wherever, the web view paints nothing. The first window's colour
    // is the class colour: the client has one window.
    Color background;
    if (!app->m_context.config.windows.empty())
        background = app->m_context.config.windows.front().background_color;
    app->m_background = CreateSolidBrush(RGB(background.red, background.green, background.blue));

    WNDCLASSEXW window_class {};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hIcon = app->m_icon;
    window_class.hIconSm = app->m_icon;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = app->m_background;
    window_class.lpszClassName = WINDOW_CLASS_NAME;
    app->m_window_class = RegisterClassExW(&window_class);
    if (!app->m_window_class)
        return make_error("cannot register the window class: " + runtime::windows_error_text(GetLastError()));
    return app;
}

Result<HWND> Win32App::create_native_window(WindowRecord const& record)
{
    auto* state = new WindowState { record.inner_size, record.min_inner_size, record.max_inner_size, nullptr };
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    if (record.position) {
        x = static_cast<int>(record.position->x);
        y = static_cast<int>(record.position->y);
    }
    HWND window = CreateWindowExW(window_ex_style(record), WINDOW_CLASS_NAME, runtime::widen(record.title).c_str(),
        window_style(record), x, y, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), state);
    if (!window) {
        auto const error = GetLastError();
        delete state;
        return make_error("cannot create window \"" + record.label + "\": " + runtime::windows_error_text(error));
    }
    m_windows.push_back(window);

    // The size is known only now: it depends on the DPI of the monitor the
    // system placed the window on. Set while hidden, it is also the size
    // that a maximized window returns to when restored.
    UINT const dpi = window_dpi(window);
    auto const size = outer_size(window, record.inner_size, dpi);
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE;
    int left = 0;
    int top = 0;
    if (record.centered) {
        MONITORINFO monitor { sizeof(MONITORINFO), {}, {}, 0 };
        if (GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
            left = monitor.rcWork.left + (monitor.rcWork.right - monitor.rcWork.left - size.cx) / 2;
            top = monitor.rcWork.top + (monitor.rcWork.bottom - monitor.rcWork.top - size.cy) / 2;
            flags &= ~static_cast<UINT>(SWP_NOMOVE);
        }
    }
    SetWindowPos(window, nullptr, left, top, size.cx, size.cy, flags);

    if (!record.closable) {
        if (HMENU menu = GetSystemMenu(window, FALSE))
            EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    if (m_icon) {
        SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
        SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    }
    // Before it is first shown, so that the first frame has its colours.
    follow_system_title_bar(window);
    m_taskbars.push_back(std::make_unique<TaskbarButton>(window));
    state->taskbar = m_taskbars.back().get();
    return window;
}

void Win32App::show_window(HWND window, WindowRecord const& record)
{
    if (!record.visible)
        return;
    int command = SW_SHOWNORMAL;
    if (record.maximized)
        command = SW_SHOWMAXIMIZED;
    else if (!record.focus_on_create)
        command = SW_SHOWNOACTIVATE;
    ShowWindow(window, command);
    UpdateWindow(window);
    if (record.focus_on_create)
        SetForegroundWindow(window);
}

Result<void> Win32App::create_windows()
{
    for (auto const& record : m_context.config.windows) {
        if (!record.create_at_start)
            continue;
        auto window = create_native_window(record);
        if (!window)
            return window.error();

        HWND const handle = *window;
        auto web_view = create_web_view(handle, WebViewOptions {
            .window_label = record.label,
            .user_data_folder = record.data_directory ? std::optional(runtime::widen(*record.data_directory)) : m_profile_folder,
            .background_color = record.background_color,
            .scripts_enabled = record.scripts_enabled,
            .zoom_hotkeys_enabled = record.zoom_hotkeys_enabled,
            .general_autofill_enabled = record.general_autofill_enabled,
            .developer_tools = record.devtools.value_or(build::DEVELOPER_BUILD),
            .user_agent = record.user_agent,
            .start_url = resolve_start_address(record.start_address, BUILT_IN_ORIGIN),
            .context = &m_context,
            .page_call_key = m_page_call_key,
            .page_load_hook = m_hook,
            .navigation_filter = m_navigation_filter,
            .user_navigation = m_user_navigation,
            .post = [handle](std::function<void()> task) { post_task(handle, std::move(task)); },
            .taskbar = window_state(handle)->taskbar,
        });
        if (!web_view)
            return web_view.error();
        window_state(handle)->web_view = web_view->get();
        m_web_views.push_back(std::move(web_view).value());

        ++m_open_windows;
        window_state(*window)->open_windows = &m_open_windows;
        show_window(*window, record);
    }
    return {};
}

int Win32App::run_event_loop()
{
    MSG message {};
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1)
            return 1;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}

}
