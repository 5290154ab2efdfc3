#pragma once

// Every download goes through the Windows save dialog: the engine would
// otherwise write it into the download folder on its own, where a page could
// fill the folder without asking, under a name the page chose. A download
// that a refused page asks for, or that comes from a refused address, is
// cancelled before any dialog.
//
// The engine keeps its own download progress (its flyout over the view):
// the start is never marked handled, only its file path is chosen here.
//
// Threads: created and used on the message-loop thread, where the engine
// calls the handler. Owned by the web view; removed before the view goes.

#include "com_support.hpp"
#include "shell/shell.hpp"

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

class Downloads {
public:
    using Post = std::function<void(std::function<void()>)>;

    // Nothing when the engine is older than the download events (before
    // ICoreWebView2_4): its own behaviour then applies.
    static std::unique_ptr<Downloads> attach(ICoreWebView2* core, HWND window,
        std::shared_ptr<NavigationFilter const> navigation_filter, Post post);

    ~Downloads();
    Downloads(Downloads const&) = delete;
    Downloads& operator=(Downloads const&) = delete;

    // The folder the dialog opens on: the user's Downloads known folder.
    static std::optional<std::wstring> default_folder();

private:
    Downloads(ComPtr<ICoreWebView2_4> core, HWND window, std::shared_ptr<NavigationFilter const> navigation_filter,
        Post post);

    void on_download_starting(ICoreWebView2DownloadStartingEventArgs*);
    bool admits(ICoreWebView2DownloadOperation*) const;
    // The path the user chose, or nothing when the dialog was cancelled.
    std::optional<std::wstring> ask_for_path(std::wstring const& suggested_name) const;

    ComPtr<ICoreWebView2_4> m_core;
    HWND m_window;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    Post m_post;
    EventRegistrationToken m_token {};
    // Shared with the tasks that show dialogs, which may outlive this.
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}
