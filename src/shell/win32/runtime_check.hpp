#pragma once

// The web view runtime as Windows records it, and the dialog the user sees
// when it is missing.

#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

inline constexpr wchar_t const* RUNTIME_DOWNLOAD_URL = L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

// The installed runtime's version from its registry entry (machine-wide,
// then per user), or nothing when neither holds a usable version.
std::optional<std::wstring> installed_runtime_version();

// Shows the modal "Error" task dialog without owner window and returns
// once the user has dismissed it. Its link opens the download page and
// leaves the dialog open. Returns false when the dialog could not be shown.
bool show_runtime_missing_dialog();

}
