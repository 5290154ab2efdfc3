/*
 * Tells the user that the web view runtime is missing, in a task dialog whose link opens the
 * download page. The dialog function is looked up at run time by task_dialog_indirect, which the
 * permission questions use as well, and a null result means that no dialog can be shown.
 */
#include "runtime_check.hpp"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace mirtelo::shell::win32 {

namespace {

constexpr wchar_t const* DIALOG_TITLE = L"Error";

// The address appears twice, as the link's target and as its visible text. The target must stay
// identical to RUNTIME_DOWNLOAD_URL, because the click handler compares the two.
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

}

TaskDialogIndirectFunction task_dialog_indirect()
{
    // The library is not freed again, so the returned pointer stays valid.
    HMODULE comctl32 = LoadLibraryW(L"comctl32.dll");
    if (!comctl32)
        return nullptr;
    return reinterpret_cast<TaskDialogIndirectFunction>(reinterpret_cast<void*>(GetProcAddress(comctl32, "TaskDialogIndirect")));
}

bool show_runtime_missing_dialog()
{
    auto function = task_dialog_indirect();
    if (!function)
        return false;

    // Kept in a local because the configuration only points at the text.
    auto const content = dialog_content();
    TASKDIALOGCONFIG config {};
    config.cbSize = sizeof config;
    config.hwndParent = nullptr;
    config.hInstance = GetModuleHandleW(nullptr);
    // Without the hyperlink flag the anchor would appear as plain text. The other flag lets Escape
    // and the close button dismiss the dialog.
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = DIALOG_TITLE;
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = on_dialog_notification;

    int button = 0;
    // The pressed button does not matter; only whether the dialog could be shown is reported.
    return SUCCEEDED(function(&config, &button, nullptr, nullptr));
}

}
