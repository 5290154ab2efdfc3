#pragma once

// The Win32 backend. Everything here runs on the thread that called
// Builder::run, which owns every window and runs the message loop.
// Builder::run drives it; test programs drive it directly to inspect the
// real window under Wine.

#include "shell/shell.hpp"

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirtelo::shell::win32 {

// <LocalAppData>\<application identifier>, or nothing when the system cannot
// name the LocalAppData folder; the web view then uses its own default.
std::optional<std::wstring> profile_folder(std::string_view application_identifier);

class TaskbarButton;
class Win32WebView;

// The window's dots per inch: its monitor's under per-monitor awareness,
// the system's where Windows is too old to say; 96 is 100 %.
UINT window_dpi(HWND window);

// A 32-bit bitmap with straight alpha, rows from the top, the way Windows
// reads the colour bitmap of an icon; bits points at its pixels (B, G, R,
// A). Null when none can be made.
HBITMAP create_argb_bitmap(int width, int height, void** bits);
// The icon of such a bitmap, which it takes over.
HICON icon_from_argb_bitmap(HBITMAP color, int width, int height);

// Runs task on the window's thread once the messages before it are handled;
// dropped if the window is gone.
void post_task(HWND window, std::function<void()> task);

class Win32App {
public:
    // Registers the window class and resolves the profile folder. Fails when
    // the class cannot be registered.
    static Result<std::unique_ptr<Win32App>> create(AppContext context, PageCallKey key,
        std::shared_ptr<PageLoadHook const> hook, std::shared_ptr<NavigationFilter const> navigation_filter = {},
        std::shared_ptr<UserNavigationPolicy const> user_navigation = {});

    ~Win32App();
    Win32App(Win32App const&) = delete;
    Win32App& operator=(Win32App const&) = delete;

    // Creates every window whose record says so, with its web view, and
    // shows it. A window without its web view is an error: the caller turns
    // it into the fatal "Failed to setup app".
    Result<void> create_windows();

    // The native window of a record, hidden, sized and decorated as the
    // record says, carrying the default window icon.
    Result<HWND> create_native_window(WindowRecord const& record);

    // Shows a window the way its record asks (maximized, focused).
    static void show_window(HWND window, WindowRecord const& record);

    // Runs the message loop until the last window is closed; returns the
    // loop's exit code.
    int run_event_loop();

    AppContext const& context() const { return m_context; }
    // The first window made, or null before there is one.
    HWND main_window() const { return m_windows.empty() ? nullptr : m_windows.front(); }
    std::optional<std::wstring> const& profile_folder() const { return m_profile_folder; }

private:
    Win32App(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
        std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation);

    AppContext m_context;
    PageCallKey m_page_call_key;
    std::shared_ptr<PageLoadHook const> m_hook;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    std::shared_ptr<UserNavigationPolicy const> m_user_navigation;
    std::optional<std::wstring> m_profile_folder;
    HBRUSH m_background { nullptr };
    HICON m_icon { nullptr };
    ATOM m_window_class { 0 };
    std::vector<HWND> m_windows;
    // Outlive the web views, which report counts to them.
    std::vector<std::unique_ptr<TaskbarButton>> m_taskbars;
    // Windows created with their web view and not yet destroyed; the loop
    // ends when this drops to 0.
    std::size_t m_open_windows { 0 };
    std::vector<std::unique_ptr<Win32WebView>> m_web_views;
};

}
