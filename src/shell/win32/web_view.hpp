#pragma once

// The one place where a window gets its web view. This build carries none:
// the web view SDK is not part of it, so creation always fails, after the
// runtime check and, where the runtime is missing, the runtime dialog.

#include "shell/shell.hpp"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

struct WebViewOptions {
    std::string window_label;
    // Handed to the web view as its user data folder; nothing means the web
    // view's own default location.
    std::optional<std::wstring> user_data_folder;
    Color background_color;
    std::shared_ptr<PageLoadHook const> page_load_hook;
};

// Called on the message-loop thread while the window is still hidden. The
// returned view belongs to the caller and must not outlive the window.
Result<std::unique_ptr<WebView>> create_web_view(HWND window, WebViewOptions const& options);

}
