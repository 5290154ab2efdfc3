/*
 * Answers questions about the window, its web view, the monitors, the cursor, folders and images,
 * asking Windows or the view afresh on each call. The object stands for one window and one web
 * view: a label that is not theirs, or a window that is gone, gives an empty result or an error.
 * Rectangles go through position_of and size_of, and folders through as_core_path. Image bytes,
 * handed in or read by load_image, end in decode_image and its size limit. Events pass the other
 * way, through the m_deliver callback.
 */
#include "shell_facts_win32.hpp"

#include "com_support.hpp"
#include "runtime/win32_text.hpp"
#include "web_view.hpp"
#include "wic_image.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace mirtelo::shell::win32 {

namespace {

// Encoded files are read whole, and nothing sensible is larger.
constexpr std::uint64_t MAX_IMAGE_FILE_BYTES = 64 * 1024 * 1024;

// The core's path rules are POSIX ones on text; Windows folders are handed
// to them with "/" between their parts, which Windows accepts as well.
std::string as_core_path(std::wstring const& folder)
{
    auto text = runtime::narrow(folder);
    // "C:\Temp\" becomes "C:/Temp". The bound of 3 in the loop below leaves "C:/" its slash,
    // because "C:" alone means the current folder of that drive.
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.size() > 3 && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<std::string> known_folder(KNOWNFOLDERID const& id)
{
    PWSTR path = nullptr;
    std::optional<std::string> folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path && *path)
        folder = as_core_path(path);
    // The buffer has to be freed whether or not the call succeeded; a null pointer is accepted.
    CoTaskMemFree(path);
    return folder;
}

// How directory resolves a kind. None marks a kind that is recognised but has no folder here, and
// the caller gets the same empty result as for an unknown kind.
enum class Place { Known, AppLocal, AppRoaming, AppLog, Temp, None };

// folder is set for the rows marked Known and null for the others; directory dereferences it for
// Known without a check, so a new row has to keep to that.
struct DirectoryPlace {
    std::string_view kind;
    Place place;
    KNOWNFOLDERID const* folder;
};

// The folders a Windows user has for each kind. Application folders are
// the identifier's folder under the local or the roaming application data;
// the profile of the web view is the local one.
std::array<DirectoryPlace, 23> const DIRECTORY_PLACES { {
    { "appCache", Place::AppLocal, nullptr },
    { "appConfig", Place::AppRoaming, nullptr },
    { "appData", Place::AppRoaming, nullptr },
    { "appLocalData", Place::AppLocal, nullptr },
    { "appLog", Place::AppLog, nullptr },
    { "audio", Place::Known, &FOLDERID_Music },
    { "cache", Place::Known, &FOLDERID_LocalAppData },
    { "config", Place::Known, &FOLDERID_RoamingAppData },
    { "data", Place::Known, &FOLDERID_RoamingAppData },
    { "desktop", Place::Known, &FOLDERID_Desktop },
    { "document", Place::Known, &FOLDERID_Documents },
    { "download", Place::Known, &FOLDERID_Downloads },
    { "executable", Place::None, nullptr },
    { "font", Place::None, nullptr },
    { "home", Place::Known, &FOLDERID_Profile },
    { "localData", Place::Known, &FOLDERID_LocalAppData },
    { "picture", Place::Known, &FOLDERID_Pictures },
    { "public", Place::Known, &FOLDERID_Public },
    { "resource", Place::None, nullptr },
    { "runtime", Place::None, nullptr },
    { "temp", Place::Temp, nullptr },
    { "template", Place::Known, &FOLDERID_Templates },
    { "video", Place::Known, &FOLDERID_Videos },
} };

// Coordinates may be negative: a monitor 1920 pixels wide to the left of the primary one starts at
// x = -1920.
PhysicalPosition position_of(RECT const& rect) { return { rect.left, rect.top }; }

// right and bottom lie just outside the rectangle, so the plain difference is the size: from -1920
// to 0 is 1920. An inverted rectangle gives 0 instead of wrapping round to a huge unsigned number.
PhysicalSize size_of(RECT const& rect)
{
    return { static_cast<std::uint32_t>(std::max(0L, rect.right - rect.left)),
        static_cast<std::uint32_t>(std::max(0L, rect.bottom - rect.top)) };
}

UINT dpi_of(HWND window)
{
    using GetDpiForWindow = UINT(WINAPI*)(HWND);
    // Looked up by name so that the program still loads on a Windows whose user32 lacks it; the
    // result is kept for later calls.
    static auto const function = reinterpret_cast<GetDpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = function ? function(window) : 0;
    // The screen's dpi stands in when the function is missing or returns 0, and
    // USER_DEFAULT_SCREEN_DPI when that cannot be had either.
    if (dpi == 0) {
        HDC screen = GetDC(nullptr);
        dpi = screen ? static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX)) : USER_DEFAULT_SCREEN_DPI;
        if (screen)
            ReleaseDC(nullptr, screen);
    }
    return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// Called once for each monitor, with the list of monitors() in data. It returns TRUE even when a
// monitor cannot be read, since FALSE would end the enumeration and lose the ones after it.
BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, RECT*, LPARAM data) noexcept
{
    auto& list = *reinterpret_cast<std::vector<Monitor>*>(data);
    MONITORINFOEXW info {};
    // The size tells GetMonitorInfoW that this is the extended structure, the one with room for
    // the device name.
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info))
        return TRUE;
    Monitor entry;
    entry.name = runtime::narrow(info.szDevice);
    entry.position = position_of(info.rcMonitor);
    entry.size = size_of(info.rcMonitor);
    entry.work_area_position = position_of(info.rcWork);
    entry.work_area_size = size_of(info.rcWork);
    entry.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
    HDC screen = GetDC(nullptr);
    int const dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : USER_DEFAULT_SCREEN_DPI;
    if (screen)
        ReleaseDC(nullptr, screen);
    // The default is 96 dpi, so 144 dpi gives a factor of 1.5.
    entry.scale_factor = static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI;
    list.push_back(std::move(entry));
    return TRUE;
}

}

WindowTheme system_theme()
{
    // Starts as light. Only a value that was read and is 0 means dark; a missing or unreadable one
    // is reported as light.
    DWORD light = 1;
    DWORD size = sizeof light;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size)
        != ERROR_SUCCESS)
        return WindowTheme::Light;
    return light ? WindowTheme::Light : WindowTheme::Dark;
}

ShellFactsWin32::ShellFactsWin32(Win32WebView& view, HWND window, std::string application_identifier, DeliverEvent deliver)
    : m_view(view)
    , m_window(window)
    , m_application_identifier(std::move(application_identifier))
    , m_deliver(std::move(deliver))
{
}

std::vector<std::string> ShellFactsWin32::window_labels() const
{
    if (!IsWindow(m_window))
        return {};
    return { std::string(m_view.window_label()) };
}

std::optional<WindowFacts> ShellFactsWin32::window(std::string_view label) const
{
    if (label != m_view.window_label() || !IsWindow(m_window))
        return std::nullopt;
    WindowFacts facts;
    // The length leaves out the terminator, so the buffer gets one unit more, and the resize below
    // trims to what was really copied. "Chat" has length 4, a buffer of 5 and ends as 4 units; an
    // empty title ends as an empty string.
    int const length = GetWindowTextLengthW(m_window);
    std::wstring title(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(m_window, title.data(), length + 1)));
    facts.title = runtime::narrow(title);

    RECT outer {};
    GetWindowRect(m_window, &outer);
    RECT client {};
    GetClientRect(m_window, &client);
    // A client rectangle starts at 0, 0 in its own coordinates, so it gives only the size; the
    // inner position comes from converting that corner to the screen.
    POINT origin { 0, 0 };
    ClientToScreen(m_window, &origin);
    facts.outer_position = position_of(outer);
    facts.outer_size = size_of(outer);
    facts.inner_position = { origin.x, origin.y };
    facts.inner_size = size_of(client);
    facts.scale_factor = static_cast<double>(dpi_of(m_window)) / USER_DEFAULT_SCREEN_DPI;
    facts.theme = system_theme();

    auto const style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_STYLE));
    auto const ex_style = static_cast<DWORD>(GetWindowLongPtrW(m_window, GWL_EXSTYLE));
    facts.always_on_top = (ex_style & WS_EX_TOPMOST) != 0;
    HMENU menu = GetSystemMenu(m_window, FALSE);
    // A window without a system menu counts as closable. If the menu has no close item,
    // GetMenuState returns -1, whose bits include MF_GRAYED, so the window counts as not closable.
    facts.closable = !menu || !(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED);
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME. Both must be set, or a window with a mere
    // border would pass for a decorated one.
    facts.decorated = (style & WS_CAPTION) == WS_CAPTION;
    facts.enabled = IsWindowEnabled(m_window) != FALSE;
    facts.focused = GetForegroundWindow() == m_window;
    facts.fullscreen = false;
    facts.maximizable = (style & WS_MAXIMIZEBOX) != 0;
    facts.maximized = IsZoomed(m_window) != FALSE;
    facts.minimizable = (style & WS_MINIMIZEBOX) != 0;
    facts.minimized = IsIconic(m_window) != FALSE;
    facts.resizable = (style & WS_THICKFRAME) != 0;
    facts.visible = IsWindowVisible(m_window) != FALSE;
    return facts;
}

std::vector<WebviewFacts> ShellFactsWin32::webviews() const
{
    // The controller can be null, and then there is no web view to report even though the window
    // exists.
    auto* controller = m_view.controller();
    if (!controller || !IsWindow(m_window))
        return {};
    RECT bounds {};
    controller->get_Bounds(&bounds);
    return { WebviewFacts { std::string(m_view.label()), std::string(m_view.window_label()), position_of(bounds), size_of(bounds) } };
}

std::vector<Monitor> ShellFactsWin32::monitors() const
{
    std::vector<Monitor> list;
    // The enumeration finishes before the call returns, so handing it the address of a local list
    // is sound.
    EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
}

std::optional<std::pair<double, double>> ShellFactsWin32::cursor_position() const
{
    POINT point {};
    if (!GetCursorPos(&point))
        return std::nullopt;
    return std::pair<double, double>(point.x, point.y);
}

Result<void> ShellFactsWin32::toggle_maximize(std::string_view window_label)
{
    if (window_label != m_view.window_label() || !IsWindow(m_window))
        return make_error("no window labelled \"" + std::string(window_label) + "\"");
    // Decided by the window's state at this moment: a maximized window is restored, and one in
    // another state is maximized.
    ShowWindow(m_window, IsZoomed(m_window) ? SW_RESTORE : SW_MAXIMIZE);
    return {};
}

Result<void> ShellFactsWin32::toggle_devtools(std::string_view webview_label)
{
    if (webview_label != m_view.label() || !m_view.core())
        return make_error("no web view labelled \"" + std::string(webview_label) + "\"");
    if (!m_view.developer_tools())
        return make_error("the developer tools are not enabled in this build");
    // The engine has no call that closes its tools window; the user closes
    // it, and each toggle opens or raises it.
    if (FAILED(m_view.core()->OpenDevToolsWindow()))
        return make_error("the developer tools could not be opened");
    return {};
}

void ShellFactsWin32::deliver_event(EventDelivery const& delivery)
{
    // The callback may be empty, and calling an empty std::function would throw; the event is then
    // dropped.
    if (m_deliver)
        m_deliver(delivery);
}

std::optional<std::string> ShellFactsWin32::directory(std::string_view kind) const
{
    auto const* entry = std::find_if(DIRECTORY_PLACES.begin(), DIRECTORY_PLACES.end(),
        [&](DirectoryPlace const& place) { return place.kind == kind; });
    if (entry == DIRECTORY_PLACES.end())
        return std::nullopt;
    // Application folders are put together as text and not created. With a local folder of
    // "C:/Data" and the identifier "app", "appLog" gives "C:/Data/app/logs".
    switch (entry->place) {
    case Place::Known:
        return known_folder(*entry->folder);
    case Place::AppLocal:
        if (auto base = known_folder(FOLDERID_LocalAppData))
            return *base + "/" + m_application_identifier;
        return std::nullopt;
    case Place::AppRoaming:
        if (auto base = known_folder(FOLDERID_RoamingAppData))
            return *base + "/" + m_application_identifier;
        return std::nullopt;
    case Place::AppLog:
        if (auto base = known_folder(FOLDERID_LocalAppData))
            return *base + "/" + m_application_identifier + "/logs";
        return std::nullopt;
    case Place::Temp: {
        wchar_t buffer[MAX_PATH + 1];
        DWORD const length = GetTempPathW(MAX_PATH + 1, buffer);
        // On success the length leaves out the terminator. If the buffer is too small it is the
        // size needed instead, which is above MAX_PATH, and the buffer's content must not be used.
        if (length == 0 || length > MAX_PATH)
            return std::nullopt;
        return as_core_path(std::wstring(buffer, length));
    }
    case Place::None:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> ShellFactsWin32::current_directory() const
{
    wchar_t buffer[MAX_PATH + 1];
    DWORD const length = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    // The same two failures as for the temporary folder: 0 for an error, more than MAX_PATH for a
    // path that does not fit.
    if (length == 0 || length > MAX_PATH)
        return std::nullopt;
    return as_core_path(std::wstring(buffer, length));
}

std::string ShellFactsWin32::shell_version() const
{
    return runtime::narrow(m_view.runtime_version());
}

Result<Image> ShellFactsWin32::decode_image(std::span<std::uint8_t const> bytes) const
{
    if (bytes.empty())
        return make_error("the image has no bytes");
    // load_image checks the size before it reads; this check covers bytes that come from
    // elsewhere.
    if (bytes.size() > MAX_IMAGE_FILE_BYTES)
        return make_error("the image file is larger than 64 MiB");
    return decode_with_wic(bytes);
}

Result<Image> ShellFactsWin32::load_image(std::string_view path) const
{
    // Sharing is for reading only, so the open fails while another process has the file open for
    // writing, and nobody can start writing to it during the read.
    HANDLE file = CreateFileW(runtime::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return make_error("the image file cannot be opened: " + runtime::windows_error_text(GetLastError()));
    LARGE_INTEGER size {};
    std::vector<std::uint8_t> bytes;
    // Checked before the buffer is allocated. The limit also keeps the size within the DWORD that
    // ReadFile takes.
    bool read = GetFileSizeEx(file, &size) && size.QuadPart >= 0
        && static_cast<std::uint64_t>(size.QuadPart) <= MAX_IMAGE_FILE_BYTES;
    if (read) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD got = 0;
        // A read that yields fewer bytes than the size promised counts as a failure, so a partial
        // image never reaches the decoder.
        read = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size();
    }
    // Closed before the result is looked at, so that both ways out release the handle.
    CloseHandle(file);
    if (!read)
        return make_error("the image file cannot be read, or is larger than 64 MiB");
    // An empty file gets this far, since 0 bytes read equals 0 expected, and is turned down by
    // decode_image.
    return decode_image(bytes);
}

}
