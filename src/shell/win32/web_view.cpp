#include "web_view.hpp"

#include "downloads_win32.hpp"
#include "notifications_win32.hpp"
#include "page_channel_win32.hpp"
#include "permissions_win32.hpp"
#include "taskbar_win32.hpp"
#include "unread_count.hpp"
#include "runtime/win32_text.hpp"
#include "runtime_check.hpp"
#include "timed_tasks_win32.hpp"

#include <objbase.h>

#include <string_view>
#include <utility>

namespace mirtelo::shell::win32 {

namespace {

using runtime::widen;

// The cast keeps the bits of the signed result: 0x80070005, negative as an HRESULT, reaches the
// text lookup as 2147942405.
std::string hresult_text(HRESULT result)
{
    return runtime::windows_error_text(static_cast<unsigned long>(result));
}

}

// Touches no part of the engine, so m_controller and m_core stay empty until start_creation gets
// its answers. The start address must equal the origin plus a single slash for a first look to be
// tried; with /settings after the origin there is none.
Win32WebView::Win32WebView(HWND window, WebView2Loader loader, WebViewOptions options)
    : m_window(window)
    , m_loader(std::move(loader))
    , m_options(std::move(options))
{
    // The start page's first look, only where the start page is what comes
    // first. Made before the window is shown, so it is in its first frame.
    if (m_options.context && m_options.start_url == std::string(BUILT_IN_ORIGIN) + "/") {
        // A table without the logo is no error: the view goes on without a first look.
        auto logo = m_options.context->assets.get("/logo.png");
        if (logo && *logo)
            m_first_look = FirstLook::create(m_window, **logo, m_options.background_color);
    }
}

Win32WebView::~Win32WebView()
{
    m_notifications.reset();
    m_permissions.reset();
    m_downloads.reset();
    m_network_watch.reset();
    stop_watching_load();
    cancel_timed_tasks(this);
    m_channel.reset();
    if (m_controller)
        m_controller->Close();
}

void Win32WebView::start_creation(std::function<void(std::string)> finished)
{
    auto const* folder = m_options.user_data_folder ? m_options.user_data_folder->c_str() : nullptr;
    // The window may close, or the engine be given up, before the engine
    // answers: its answer then finds nothing to set up.
    auto current = [this, alive = std::weak_ptr<char>(m_alive), engine = ++m_engine] {
        return !alive.expired() && engine == m_engine;
    };
    auto environment_created = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
        ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        "the web view environment's creation", [this, finished, current](HRESULT result, ICoreWebView2Environment* environment) {
            if (!current())
                return;
            if (FAILED(result) || !environment) {
                finished("the WebView2 environment could not be created: " + hresult_text(result));
                return;
            }
            environment->AddRef();
            m_environment = ComPtr<ICoreWebView2Environment>::adopt(environment);
            // In the base interface of every runtime: the runtime installed
            // a newer engine, which only a new environment takes.
            EventRegistrationToken token {};
            m_environment->add_NewBrowserVersionAvailable(
                make_handler<ICoreWebView2NewBrowserVersionAvailableEventHandler, ICoreWebView2Environment*, IUnknown*>(
                    IID_ICoreWebView2NewBrowserVersionAvailableEventHandler, "a newer engine",
                    [this, current](ICoreWebView2Environment*, IUnknown*) {
                        if (current())
                            on_newer_engine();
                    })
                    .get(),
                &token);
            auto controller_created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                ICoreWebView2Controller*>(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                "the web view controller's creation", [this, finished, current](HRESULT done, ICoreWebView2Controller* controller) {
                    if (!current()) {
                        if (SUCCEEDED(done) && controller)
                            controller->Close();
                        return;
                    }
                    if (FAILED(done) || !controller) {
                        finished("the WebView2 controller could not be created: " + hresult_text(done));
                        return;
                    }
                    controller->AddRef();
                    set_up(ComPtr<ICoreWebView2Controller>::adopt(controller));
                    finished({});
                });
            HRESULT const started = m_environment->CreateCoreWebView2Controller(m_window, controller_created.get());
            if (FAILED(started))
                finished("the WebView2 controller could not be created: " + hresult_text(started));
        });
    HRESULT const started = m_loader.create_environment(folder, environment_created.get());
    if (FAILED(started))
        finished("the WebView2 environment could not be created: " + hresult_text(started));
}

void Win32WebView::set_up(ComPtr<ICoreWebView2Controller> controller)
{
    m_controller = std::move(controller);
    if (FAILED(m_controller->get_CoreWebView2(m_core.put())) || !m_core)
        runtime::fatal("Failed to setup app: the WebView2 controller holds no web view");

    // Before anything is drawn or loaded, so that no frame is ever white.
    if (auto controller2 = m_controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        auto const& color = m_options.background_color;
        controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR { color.alpha, color.red, color.green, color.blue });
    }
    apply_settings();
    add_handlers();
    // Its scripts must be in place before the first document is created.
    m_channel = std::make_unique<PageChannelWin32>(*m_options.context, m_options.page_call_key, *this, m_window);
    m_downloads = Downloads::attach(m_core.get(), m_window, m_options.navigation_filter, m_options.post);
    m_permissions = PagePermissions::attach(m_core.get(), m_window, m_options.post);
    m_notifications = DesktopNotifications::attach(m_core.get(), m_window);
    fit_to_window();
    navigate(m_address_after_creation.value_or(m_options.start_url));
}

// The basic settings are set outright. Later ones sit in numbered interfaces that an older runtime
// may lack, so each is queried first; when the query comes back empty, the engine's default stays
// and start-up goes on. Only a missing settings object is fatal.
void Win32WebView::apply_settings()
{
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(m_core->get_Settings(settings.put())) || !settings)
        runtime::fatal("Failed to setup app: the web view's settings cannot be read");
    settings->put_IsScriptEnabled(m_options.scripts_enabled);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(m_options.developer_tools);
    // Without the developer tools the default menu has no "Inspect".
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    settings->put_IsZoomControlEnabled(m_options.zoom_hotkeys_enabled);
    settings->put_AreHostObjectsAllowed(FALSE);
    // The client's own error page replaces the engine's.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    if (m_options.user_agent) {
        if (auto settings2 = settings.query<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2))
            settings2->put_UserAgent(widen(*m_options.user_agent).c_str());
    }
    if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
        settings3->put_AreBrowserAcceleratorKeysEnabled(TRUE);
    if (auto settings4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4))
        settings4->put_IsGeneralAutofillEnabled(m_options.general_autofill_enabled);
}

void Win32WebView::add_handlers()
{
    if (!m_network_watch)
        m_network_watch = std::make_unique<NetworkWatch>(m_options.post, [this] { on_network_changed(); });
    EventRegistrationToken token {};
    m_core->add_NavigationStarting(
        make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler, "a navigation's start",
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { on_navigation_starting(args); })
            .get(),
        &token);
    m_core->add_ContentLoading(
        make_handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>(
            IID_ICoreWebView2ContentLoadingEventHandler, "a document's commit",
            [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) { on_content_loading(args); })
            .get(),
        &token);
    m_core->add_NavigationCompleted(
        make_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>(
            IID_ICoreWebView2NavigationCompletedEventHandler, "a navigation's end",
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) { on_navigation_completed(args); })
            .get(),
        &token);
    m_core->add_NewWindowRequested(
        make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler, "a new-window request",
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { on_new_window_requested(args); })
            .get(),
        &token);
    m_core->add_ProcessFailed(
        make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler, "a failed engine process",
            [this, engine = m_engine](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                if (engine == m_engine)
                    on_process_failed(args);
            })
            .get(),
        &token);
    m_core->add_WebResourceRequested(
        make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler, "a built-in content request",
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { on_web_resource_requested(args); })
            .get(),
        &token);
    m_core->add_ScriptDialogOpening(
        make_handler<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*>(
            IID_ICoreWebView2ScriptDialogOpeningEventHandler, "a script dialog",
            [this](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) { on_script_dialog(args); })
            .get(),
        &token);
    // The one place where this engine version shows a response's status and
    // body to the host.
    if (auto core2 = m_core.query<ICoreWebView2_2>(IID_ICoreWebView2_2)) {
        core2->add_WebResourceResponseReceived(
            make_handler<ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceResponseReceivedEventArgs*>(IID_ICoreWebView2WebResourceResponseReceivedEventHandler,
                "a response", [this](ICoreWebView2*, ICoreWebView2WebResourceResponseReceivedEventArgs* args) {
                    on_response_received(args);
                })
                .get(),
            &token);
    }
    m_controller->add_AcceleratorKeyPressed(
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs*>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler, "a browser key",
            [this](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) { on_accelerator_key(args); })
            .get(),
        &token);
    m_core->add_ContainsFullScreenElementChanged(
        make_handler<ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2*, IUnknown*>(
            IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler, "a page's full screen",
            [this](ICoreWebView2*, IUnknown*) { on_full_screen_changed(); })
            .get(),
        &token);
    m_core->add_DocumentTitleChanged(
        make_handler<ICoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2*, IUnknown*>(
            IID_ICoreWebView2DocumentTitleChangedEventHandler, "a page's title", [this](ICoreWebView2*, IUnknown*) { show_unread_count(); })
            .get(),
        &token);
    add_current_runtime_handlers();
    // Every request of the built-in origin, whatever asks for it: documents,
    // images, scripts, fetches.
    auto const filter = widen(BUILT_IN_ORIGIN) + L"/*";
    m_core->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
}

void Win32WebView::add_current_runtime_handlers()
{
    EventRegistrationToken token {};
    if (auto core11 = m_core.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
        core11->add_ContextMenuRequested(
            make_handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>(
                IID_ICoreWebView2ContextMenuRequestedEventHandler, "a context menu",
                [this](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) { on_context_menu(args); })
                .get(),
            &token);
    }
    if (auto core14 = m_core.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
        core14->add_ServerCertificateErrorDetected(
            make_handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler, ICoreWebView2*,
                ICoreWebView2ServerCertificateErrorDetectedEventArgs*>(IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                "a certificate error",
                [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) { on_certificate_error(args); })
                .get(),
            &token);
    }
    if (auto core18 = m_core.query<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
        core18->add_LaunchingExternalUriScheme(
            make_handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler, ICoreWebView2*,
                ICoreWebView2LaunchingExternalUriSchemeEventArgs*>(IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
                "another scheme's launch",
                [this](ICoreWebView2*, ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) { on_external_scheme(args); })
                .get(),
            &token);
    }
}

void Win32WebView::show_unread_count()
{
    if (!m_options.taskbar || !m_core)
        return;
    CoTaskString title;
    CoTaskString source;
    m_core->get_DocumentTitle(title.put());
    m_core->get_Source(source.put());
    auto const url = runtime::narrow(source.text());
    // The error page is shown under the failed page's address: it counts
    // nothing, whatever that page's title said.
    bool const error_page = m_error_page && m_error_page->served && m_error_page->url == url;
    m_options.taskbar->show_count(error_page ? std::nullopt : unread_count_of_page(url, runtime::narrow(title.text())));
}

// The script runs asynchronously, and neither its result nor its failure reaches the caller. With
// no web view the script is dropped, not kept for later.
void Win32WebView::evaluate_script(std::string_view script)
{
    if (!m_core)
        return;
    auto done = make_handler<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, "a script's end", [](HRESULT, LPCWSTR) { });
    m_core->ExecuteScript(widen(script).c_str(), done.get());
}

void Win32WebView::fit_to_window()
{
    window_state_changed();
    if (m_controller) {
        // A minimized window shows nothing: a hidden view stops drawing, and
        // a runtime that can gives back what memory it can spare. The page
        // is never suspended: the service goes on receiving its messages
        // and notifications while the window is down.
        auto core19 = m_core.query<ICoreWebView2_19>(IID_ICoreWebView2_19);
        if (IsIconic(m_window)) {
            m_controller->put_IsVisible(FALSE);
            if (core19)
                core19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
            return;
        }
        if (core19)
            core19->put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
        RECT bounds {};
        GetClientRect(m_window, &bounds);
        m_controller->put_Bounds(bounds);
        m_controller->put_IsVisible(TRUE);
    }
    // Last, so that it ends above whatever the engine did with its windows.
    if (m_first_look)
        m_first_look->fit();
    if (m_engine_failure)
        m_engine_failure->fit();
}

// The engine cannot see the parent window move by itself, and what it places in screen coordinates
// would stay behind.
void Win32WebView::window_moved()
{
    if (m_controller)
        m_controller->NotifyParentWindowPositionChanged();
}

void Win32WebView::window_activated()
{
    if (m_controller)
        m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // Comes after MoveFocus, so that the failure panel ends up with the keyboard when both exist.
    if (m_engine_failure)
        m_engine_failure->take_focus();
}

Result<std::unique_ptr<Win32WebView>> create_web_view(HWND window, WebViewOptions options)
{
    auto loader = WebView2Loader::load();
    if (!loader)
        return loader.error();
    // Checked before the view is constructed, so a machine without the runtime gets the dialog and
    // no first look.
    auto version = loader->available_runtime_version();
    if (!version) {
        show_runtime_missing_dialog();
        return make_error("could not find the WebView2 runtime, so window \"" + options.window_label + "\" has no web view");
    }

    // The constructor is private and open to this function as a friend, which std::make_unique is
    // not.
    std::unique_ptr<Win32WebView> view(new Win32WebView(window, std::move(loader).value(), std::move(options)));
    view->m_runtime_version = std::move(*version);
    // The engine answers through this thread's messages, so they are pumped
    // here until it has; the window is still hidden.
    bool done = false;
    std::string failure;
    // The callback refers to locals of this function. That holds even on an early return below:
    // the view is destroyed with it, m_alive expires, and a late answer does not reach the
    // callback.
    view->start_creation([&](std::string why) {
        done = true;
        failure = std::move(why);
    });
    while (!done) {
        MSG message {};
        BOOL const got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0) {
            // GetMessageW has consumed the quit message, so it is posted again with the same exit
            // code for whichever loop runs next on this thread.
            PostQuitMessage(static_cast<int>(message.wParam));
            return make_error("the message loop ended while the web view was being created");
        }
        if (got == -1)
            return make_error("the message loop failed while the web view was being created");
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The options were moved into the view, so the label is read from there.
    if (!failure.empty())
        return make_error(failure + " (window \"" + view->m_options.window_label + "\")");
    return view;
}

}
