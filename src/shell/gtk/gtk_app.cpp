#include "gtk_app.hpp"

#include "attention_gtk.hpp"
#include "browser_keys_gtk.hpp"
#include "color_scheme_gtk.hpp"
#include "download_strip_gtk.hpp"
#include "downloads_gtk.hpp"
#include "find_bar_gtk.hpp"
#include "first_frame.hpp"
#include "first_look.hpp"
#include "glib_support.hpp"
#include "gtk_web_view.hpp"
#include "launcher_gtk.hpp"
#include "page_channel_gtk.hpp"
#include "permissions_gtk.hpp"
#include "spell_checking_gtk.hpp"
#include "start_page_hold_gtk.hpp"
#include "unresponsive_bar_gtk.hpp"
#include "build_settings.hpp"
#include "page_recovery.hpp"
#include "runtime/fatal.hpp"
#include "warm_up.hpp"

#include <gio/gio.h>

#include <chrono>
#include <optional>

namespace mirtelo::shell::gtk {

namespace {

constexpr guint WEB_PROCESS_MEMORY_LIMIT_MIB = 1024;
constexpr double MEMORY_POLL_SECONDS = 5;

WebKitSettings* make_settings(WindowRecord const& record)
{
    bool const developer_tools = record.devtools.value_or(build::DEVELOPER_BUILD);
    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, record.scripts_enabled);
    webkit_settings_set_enable_developer_extras(settings, developer_tools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Composited drawing falls back to software GL where there is no GPU
    // driver, and there the start page's first paint came seconds after its
    // load, so the page left for the login page before it was ever seen. Drawn
    // without compositing it is on screen in a few hundred milliseconds and
    // the process tree is smaller. The cost is WebGL and composited layers,
    // which the service's pages do not need.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (record.user_agent)
        webkit_settings_set_user_agent(settings, record.user_agent->c_str());
    return settings;
}

}

GtkApp::GtkApp(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
    std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation)
    : m_context(std::move(context))
    , m_page_call_key(key)
    , m_hook(std::move(hook))
    , m_navigation_filter(std::move(navigation_filter))
    , m_user_navigation(std::move(user_navigation))
{
}

GtkApp::~GtkApp()
{
    if (m_close_timeout)
        g_source_remove(m_close_timeout);
    if (m_close_after_print)
        g_source_remove(m_close_after_print);
    if (auto* view = main_web_view())
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
    m_attention.reset();
    m_launcher_count.reset();
    m_start_page_hold.reset();
    m_browser_keys.reset();
    m_downloads.reset();
    m_permissions.reset();
    m_page_channel.reset();
    m_web_view.reset();
    // A window that the user closed is gone already (m_window was cleared
    // then); one that is still open goes without ending a main loop that
    // may not be running.
    if (m_window) {
        g_signal_handlers_disconnect_by_func(m_window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
    m_unresponsive_bar.reset();
    m_find_bar.reset();
    if (m_web_context)
        g_object_unref(m_web_context);
    m_color_scheme.reset();
}

Result<std::unique_ptr<GtkApp>> GtkApp::create(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
    std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation)
{
    if (auto opened = open_display(context.config.identity.identifier); !opened)
        return opened.error();
    return adopt(std::move(context), key, std::move(hook), std::move(navigation_filter), std::move(user_navigation));
}

std::unique_ptr<GtkApp> GtkApp::adopt(AppContext context, PageCallKey key, std::shared_ptr<PageLoadHook const> hook,
    std::shared_ptr<NavigationFilter const> navigation_filter, std::shared_ptr<UserNavigationPolicy const> user_navigation)
{
    return std::unique_ptr<GtkApp>(new GtkApp(std::move(context), key, std::move(hook), std::move(navigation_filter),
        std::move(user_navigation)));
}

Result<void> GtkApp::start_engine()
{
    // The profile is named by the application identifier, so a sign-in kept
    // in persistent cookies survives a restart. Both folders are private
    // before the engine writes its first file there (the client has made
    // them so already; a shell started without it has not).
    auto folders = profile_folders(m_context.config.identity.identifier);
    if (auto made = make_profile_private(folders); !made)
        return made;
    name_application(m_context.config.identity.identifier, m_context.config.identity.product_name);
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", folders.data.c_str(),
        "base-cache-directory", folders.cache.c_str(),
        nullptr));
    GCharPtr cookies(g_build_filename(folders.data.c_str(), "cookies.sqlite", nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
        cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    // The client stays open all day. Measured through a few hundred heavy
    // pages (bench/workday), a web process that starts freeing its caches
    // above a third of 1 GiB, and frees them hard above half of it, ended
    // at two thirds of the engine's default; the cache model mattered
    // less, and the leanest one did no better.
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
        webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free);
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), WEB_PROCESS_MEMORY_LIMIT_MIB);
    webkit_memory_pressure_settings_set_poll_interval(pressure.get(), MEMORY_POLL_SECONDS);
    m_web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
        "website-data-manager", data_manager.get(),
        "memory-pressure-settings", pressure.get(),
        nullptr));
    webkit_web_context_set_sandbox_enabled(m_web_context, TRUE);
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    enable_spell_checking(m_web_context);

    webkit_web_context_register_uri_scheme(m_web_context, BUILT_IN_SCHEME, on_app_scheme_request, this, nullptr);
    // Pages on other origins may not embed, fetch or navigate to built-in
    // content; the built-in pages themselves are unaffected.
    webkit_security_manager_register_uri_scheme_as_display_isolated(
        webkit_web_context_get_security_manager(m_web_context), BUILT_IN_SCHEME);
    return {};
}

void GtkApp::follow_color_scheme(std::unique_ptr<ColorSchemeFollower> follower)
{
    m_color_scheme = std::move(follower);
}

Result<void> GtkApp::create_windows()
{
    // Before the first frame, as the executable does, and before that frame
    // names a theme of its own in GTK_THEME.
    if (!m_color_scheme)
        m_color_scheme = ColorSchemeFollower::start();
    auto frame = show_first_frame(m_context, m_window_created);
    if (!frame)
        return frame.error();
    return start_windows(std::move(*frame));
}

Result<void> GtkApp::start_windows(std::unique_ptr<FirstFrame> frame)
{
    // No window to create, or the user closed it while it drew its first
    // frame: there is nothing to start.
    if (!frame || !frame->window)
        return {};
    if (!m_color_scheme)
        m_color_scheme = ColorSchemeFollower::start();
    auto const& record = *frame->record;
    m_window = frame->window;
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_window_destroyed), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(gtk_widget_destroyed), &m_window);
    auto* look = frame->look;
    auto* column = frame->column;
    auto const start = frame->start_address;
    auto const background = to_gdk(record.background_color);
    frame.reset();

    if (auto started = start_engine(); !started)
        return started;
    GObjectPtr<WebKitSettings> settings(make_settings(record));
    GObjectPtr<WebKitUserContentManager> content_manager(webkit_user_content_manager_new());
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", m_web_context,
        "settings", settings.get(),
        "user-content-manager", content_manager.get(),
        nullptr));
    if (!view)
        return make_error("the web view for window \"" + record.label + "\" could not be created");
    webkit_web_view_set_background_color(view, &background);

    m_unresponsive_bar = std::make_unique<UnresponsiveBar>(view);
    gtk_box_pack_start(GTK_BOX(column), m_unresponsive_bar->widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
    if (look)
        attach_first_look(*look, view);

    m_download_strip = std::make_unique<DownloadStrip>();
    gtk_box_pack_end(GTK_BOX(column), m_download_strip->widget(), FALSE, FALSE, 0);
    m_find_bar = std::make_unique<FindBar>(view);
    gtk_box_pack_end(GTK_BOX(column), m_find_bar->widget(), FALSE, FALSE, 0);
    m_browser_keys = std::make_unique<BrowserKeys>(m_window, view, *m_find_bar);

    m_web_view = std::make_unique<GtkWebView>(view, record.label, record.label, m_hook, m_navigation_filter,
        m_user_navigation);
    m_page_channel = std::make_unique<PageChannel>(m_context, m_page_call_key, *m_web_view);
    m_permissions = std::make_unique<PagePermissions>(*m_web_view, m_window);
    m_attention = std::make_unique<WindowAttention>(*m_web_view, m_window);
    m_launcher_count = std::make_unique<LauncherCount>(*m_web_view, m_context.config.identity.identifier);
    m_start_page_hold = std::make_unique<StartPageHold>(*m_web_view, *m_color_scheme);
    m_downloads = std::make_unique<Downloads>(m_web_context, m_window, *m_web_view, m_navigation_filter, *m_download_strip);
    webkit_web_view_load_uri(view, start.c_str());

    if (record.visible)
        gtk_widget_show_all(GTK_WIDGET(m_window));
    if (record.focus_on_create)
        gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

WebKitWebView* GtkApp::main_web_view() const { return m_web_view ? m_web_view->widget() : nullptr; }

void GtkApp::on_window_destroyed(GtkWidget*, gpointer data) noexcept
{
    guarded("the window's end", [&] {
        // A page stuck in a loop never reads that its window has gone and
        // would keep its process, and a core, for seconds after the client
        // has ended; nothing in that process is the user's data.
        if (auto* view = static_cast<GtkApp*>(data)->main_web_view())
            webkit_web_view_terminate_web_process(view);
    });
}

int GtkApp::run_event_loop()
{
    // Closed while it drew its first frame: there is nothing to run.
    if (!m_window)
        return 0;
    g_signal_connect(m_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}

}
