#pragma once

// The window's WebView2 web view: the environment with the profile folder,
// the controller inside the window, its settings, the built-in content on
// http://app.localhost/, the guard's two decisions, the error page and the
// recovery from failed engine processes. One class, its rooms in files of
// their own: web_view.cpp (creation, settings, the window's notices),
// navigation_win32.cpp, error_pages_win32.cpp, engine_recovery_win32.cpp,
// engine_update_win32.cpp, full_screen_win32.cpp, closing_win32.cpp,
// built_in_origin_win32.cpp and keys_win32.cpp.
//
// Threads: created and used only on the message-loop thread, which is also
// where the engine calls every handler. Owned by Win32App; the window must
// outlive it.

#include "com_support.hpp"
#include "engine_failure.hpp"
#include "engine_update.hpp"
#include "error_page.hpp"
#include "first_look.hpp"
#include "full_screen.hpp"
#include "full_screen_win32.hpp"
#include "load_watch.hpp"
#include "network_watch_win32.hpp"
#include "page_recovery.hpp"
#include "shell/shell.hpp"
#include "webview2_loader.hpp"

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

class DesktopNotifications;
class Downloads;
class PageChannelWin32;
class PagePermissions;
class TaskbarButton;

// The built-in content origin on this platform: a host that the web view
// maps onto the asset table, since WebView2 has no schemes of our own.
inline constexpr char const* BUILT_IN_ORIGIN = "http://app.localhost";

// The address on the built-in origin that a closing window sends its page
// to (closing_win32.cpp).
std::string close_address();
// The address on the built-in origin that the window sends its page to,
// to learn whether the page may be left (engine_update_win32.cpp).
std::string leave_check_address();

struct WebViewOptions {
    std::string window_label;
    // Handed to the web view as its user data folder; nothing means the web
    // view's own default location.
    std::optional<std::wstring> user_data_folder;
    Color background_color;
    bool scripts_enabled { true };
    bool zoom_hotkeys_enabled { false };
    bool general_autofill_enabled { true };
    bool developer_tools { false };
    std::optional<std::string> user_agent;
    std::string start_url;
    AppContext const* context { nullptr };
    PageCallKey page_call_key {};
    std::shared_ptr<PageLoadHook const> page_load_hook;
    std::shared_ptr<NavigationFilter const> navigation_filter;
    // Says which addresses a click may hand to the desktop's browser.
    std::shared_ptr<UserNavigationPolicy const> user_navigation;
    // Runs a task on the message loop after the current handler returns.
    std::function<void(std::function<void()>)> post;
    // The window's taskbar button, which shows the page's unread count;
    // null where there is none. Owned by the window.
    TaskbarButton* taskbar { nullptr };
};

class Win32WebView final : public WebView {
public:
    ~Win32WebView() override;
    Win32WebView(Win32WebView const&) = delete;
    Win32WebView& operator=(Win32WebView const&) = delete;

    std::string_view label() const override { return m_options.window_label; }
    std::string_view window_label() const override { return m_options.window_label; }
    void evaluate_script(std::string_view script) override;

    // Window notifications: the client area changed size, scale or was
    // minimized, the window moved, the window was activated.
    void fit_to_window();
    // True while the window covers its monitor for the page: its size
    // limits do not hold then.
    bool covers_monitor() const;
    void window_moved();
    void window_activated();

    // The user closes the window (WM_CLOSE). True while the page is being
    // asked, and the window must stay open; false when it closes now. Once
    // the page agrees, the window is sent WM_CLOSE again and this answers
    // false.
    bool ask_to_close();

    ICoreWebView2* core() const { return m_core.get(); }
    bool developer_tools() const { return m_options.developer_tools; }
    // The runtime's version as the loader reported it at start-up.
    std::wstring const& runtime_version() const { return m_runtime_version; }
    ICoreWebView2Controller* controller() const { return m_controller.get(); }

private:
    friend Result<std::unique_ptr<Win32WebView>> create_web_view(HWND, WebViewOptions);

    Win32WebView(HWND window, WebView2Loader loader, WebViewOptions options);

    // Creates the environment and then the controller, then sets the view
    // up and loads the start address; `finished` hears an empty text then,
    // or why either could not be made.
    void start_creation(std::function<void(std::string)> finished);
    void set_up(ComPtr<ICoreWebView2Controller> controller);
    void apply_settings();
    void add_handlers();

    void on_content_loading(ICoreWebView2ContentLoadingEventArgs*);
    void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs*);
    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs*);
    void on_new_window_requested(ICoreWebView2NewWindowRequestedEventArgs*);
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs*);
    void on_web_resource_requested(ICoreWebView2WebResourceRequestedEventArgs*);
    void on_accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs*);
    void on_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs*);
    void on_response_received(ICoreWebView2WebResourceResponseReceivedEventArgs*);
    // Events of runtimes newer than the oldest the client supports; each is
    // asked for at run time, and an older runtime keeps its own behaviour.
    void add_current_runtime_handlers();
    void on_context_menu(ICoreWebView2ContextMenuRequestedEventArgs*);
    void on_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs*);
    void on_external_scheme(ICoreWebView2LaunchingExternalUriSchemeEventArgs*);
    // The page's title or address changed: the taskbar shows its count.
    void show_unread_count();

    // Full screen for the page's element (full_screen_win32.cpp).
    void on_full_screen_changed();
    void carry_out(FullScreenStep step);
    // A newer engine (engine_update_win32.cpp): the runtime has one, the
    // window went down or came back, the page answered whether it may be
    // left.
    void on_newer_engine();
    void window_state_changed();
    bool page_can_answer() const;
    void carry_out(EngineMoveStep step);
    void ask_page_before_move();
    void page_answered_move(PageActivation activation);
    void move_to_newer_engine();

    // True when what the user opened at url was handed to the desktop's
    // browser or goes nowhere (the user navigation policy's answer), and
    // the view must not follow it.
    bool answered_outside_the_window(UserAction action, std::string const& url);
    // What the user did to start this navigation, or nothing when the page
    // or the client started it, or it carries a form's data.
    std::optional<UserAction> user_action(ICoreWebView2NavigationStartingEventArgs*, std::string const& url);
    static bool may_send_a_body(ICoreWebView2NavigationStartingEventArgs*);
    // Shows the client's page in place of the one at url, under its address,
    // so that the page's retry loads that address again.
    void show_error_page(ErrorPageKind kind, std::string_view detail, std::string const& url);
    void ask_about_leaving(ComPtr<ICoreWebView2ScriptDialogOpeningEventArgs>, ComPtr<ICoreWebView2Deferral>);
    void close_now();
    void allow_engine_dialogs(bool allowed);

    std::optional<std::string> refusal(std::string_view url) const;
    void report(PageLoadEvent event, std::string url);
    void navigate(std::string const& url);
    // The engine's browser process ended, or a new engine could not be
    // made: a new one takes its place in the same window, or, once the
    // engine has been given up, the window says so.
    void engine_ended();
    // Lets go of every object of the engine; whatever it still reports is
    // ignored.
    void drop_engine();
    void start_engine();
    void ask_to_reload();
    // The main-frame load as LoadWatch sees it, bounded by a timed task.
    void watch_load(std::string const& url, LoadWatch::Resend resend);
    void stop_watching_load();
    void on_network_changed();

    HWND m_window;
    WebView2Loader m_loader;
    std::wstring m_runtime_version;
    WebViewOptions m_options;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_core;
    std::unique_ptr<PageChannelWin32> m_channel;
    std::unique_ptr<Downloads> m_downloads;
    std::unique_ptr<PagePermissions> m_permissions;
    std::unique_ptr<DesktopNotifications> m_notifications;
    // A main-frame load whose server certificate the client refused, until
    // the engine reports the load's end.
    struct RefusedCertificate {
        std::string url;
        COREWEBVIEW2_WEB_ERROR_STATUS status;
    };
    std::optional<RefusedCertificate> m_refused_certificate;
    // The top-level address the engine is loading now, as the last
    // navigation that the filter let through named it.
    std::string m_loading_url;
    // Where that navigation set out for, before any server redirect: one
    // that the filter refuses after it set out for the filter's own
    // replacement would loop (sent_away.hpp).
    std::string m_set_out_from;
    // A load that failed, and the page that is to be shown under its
    // address once the view asks for that address again.
    struct ErrorPage {
        std::string url;
        std::string html;
        bool served { false };
    };
    std::optional<ErrorPage> m_error_page;
    FailureCount m_failures;
    LoadWatch m_load_watch;
    UINT64 m_watched_navigation { 0 };
    std::unique_ptr<NetworkWatch> m_network_watch;
    bool m_asking_to_reload { false };
    // The page's process has stopped answering, or is gone, until the next
    // document commits: such a page is never asked before the window closes.
    bool m_page_unresponsive { false };
    bool m_page_gone { false };
    // The client reloaded a stuck page: the next end of the page's process
    // is the client's own doing, whenever the engine gets to it (it may
    // commit the reloaded page first).
    bool m_ending_stuck_page { false };
    CrashLoop m_crash_loop;
    BrowserRestarts m_browser_restarts;
    std::unique_ptr<EngineFailure> m_engine_failure;
    // The engine being made or in use; answers and events of an engine
    // dropped since carry an older number.
    unsigned m_engine { 0 };
    // Expires with the view, for the engine's answers that may come after.
    std::shared_ptr<char> m_alive { std::make_shared<char>() };
    CloseRequest m_close;
    // Tells the close timeout of an earlier ask from the current one.
    unsigned m_close_ask { 0 };
    // Over the view while the start page is the only page it has started.
    std::unique_ptr<FirstLook> m_first_look;
    int m_navigations_started { 0 };
    PageFullScreen m_page_full_screen;
    WindowFullScreen m_window_full_screen { m_window };
    EngineUpdate m_engine_update;
    // Tells the answer timeout of an earlier ask from the current one.
    unsigned m_move_ask { 0 };
    // What the next engine made opens instead of the start address: the
    // page the user was on, after a move to a newer engine.
    std::optional<std::string> m_address_after_creation;
};

// Called on the message-loop thread while the window is still hidden: loads
// the vendor's loader beside the executable, checks for the runtime (the
// runtime dialog when there is none), then creates the web view and waits
// for it in a message loop of its own. The returned view belongs to the
// caller and must not outlive the window.
Result<std::unique_ptr<Win32WebView>> create_web_view(HWND window, WebViewOptions options);

}
