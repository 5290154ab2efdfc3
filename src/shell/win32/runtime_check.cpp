#include "runtime_check.hpp"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <array>
#include <string_view>

namespace mirtelo::shell::win32 {

namespace {

struct RuntimeRegistryEntry {
    HKEY root;
    wchar_t const* key;
};

// Where the runtime's installer records its version on 64-bit Windows:
// machine-wide installs under the 32-bit registry view, per-user installs
// under the user's own hive.
std::array<RuntimeRegistryEntry, 2> const RUNTIME_REGISTRY_ENTRIES { {
    { HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" },
    { HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}" },
} };

// An uninstalled runtime can leave its key behind with this version.
constexpr std::wstring_view UNINSTALLED_VERSION = L"0.0.0.0";

std::optional<std::wstring> read_version(RuntimeRegistryEntry const& entry)
{
    wchar_t buffer[128];
    DWORD size = sizeof buffer;
    if (RegGetValueW(entry.root, entry.key, L"pv", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring version(buffer);
    if (version.empty() || version == UNINSTALLED_VERSION)
        return std::nullopt;
    return version;
}

constexpr wchar_t const* DIALOG_TITLE = L"Error";

std::wstring dialog_content()
{
    std::wstring const url(RUNTIME_DOWNLOAD_URL);
    return L"Could not find the WebView2 Runtime.\n\n"
           L"Make sure it is installed or download it from <a href=\""
        + url + L"\">" + url + L"</a>\n\n"
                              L"You may have it installed on another user account, but it is not available for this one.";
}

// Runs inside the dialog's own message loop: nothing may throw from here.
HRESULT CALLBACK on_dialog_notification(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) noexcept
{
    if (notification == TDN_HYPERLINK_CLICKED) {
        // Only the one link this dialog shows is opened; returning S_OK
        // keeps the dialog open.
        auto const* href = reinterpret_cast<wchar_t const*>(lparam);
        if (href && std::wstring_view(href) == RUNTIME_DOWNLOAD_URL)
            ShellExecuteW(nullptr, nullptr, RUNTIME_DOWNLOAD_URL, nullptr, nullptr, SW_SHOWNORMAL);
    }
    return S_OK;
}

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(TASKDIALOGCONFIG const*, int*, int*, BOOL*);

// Task dialogs exist only in version 6 of the Common Controls, which the
// executable's manifest binds; looked up at run time so that a process
// without that binding still loads and merely cannot show the dialog.
TaskDialogIndirectFunction task_dialog_indirect()
{
    HMODULE comctl32 = LoadLibraryW(L"comctl32.dll");
    if (!comctl32)
        return nullptr;
    return reinterpret_cast<TaskDialogIndirectFunction>(reinterpret_cast<void*>(GetProcAddress(comctl32, "TaskDialogIndirect")));
}

}

std::optional<std::wstring> installed_runtime_version()
{
    for (auto const& entry : RUNTIME_REGISTRY_ENTRIES) {
        if (auto version = read_version(entry))
            return version;
    }
    return std::nullopt;
}

bool show_runtime_missing_dialog()
{
    auto function = task_dialog_indirect();
    if (!function)
        return false;

    auto const content = dialog_content();
    TASKDIALOGCONFIG config {};
    config.cbSize = sizeof config;
    config.hwndParent = nullptr;
    config.hInstance = GetModuleHandleW(nullptr);
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = DIALOG_TITLE;
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = on_dialog_notification;

    int button = 0;
    return SUCCEEDED(function(&config, &button, nullptr, nullptr));
}

}
