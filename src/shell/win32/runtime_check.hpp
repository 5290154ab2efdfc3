#pragma once

// The dialog the user sees when the web view runtime is missing. Whether it
// is missing is the vendor loader's answer (WebView2Loader::
// available_runtime_version), which knows every channel and override.

#include <windows.h>

#include <commctrl.h>

namespace mirtelo::shell::win32 {

inline constexpr wchar_t const* RUNTIME_DOWNLOAD_URL = L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

// Shows the modal "Error" task dialog without owner window and returns
// once the user has dismissed it. Its link opens the download page and
// leaves the dialog open. Returns false when the dialog could not be shown.
bool show_runtime_missing_dialog();

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(TASKDIALOGCONFIG const*, int*, int*, BOOL*);

// Task dialogs exist only in version 6 of the Common Controls, which the
// executable's manifest binds; looked up at run time so that a process
// without that binding still loads and merely cannot show one. Nothing
// when there is none.
TaskDialogIndirectFunction task_dialog_indirect();

}
