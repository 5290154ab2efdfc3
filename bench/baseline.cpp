// The engine's floor for the start-up benchmark: the least a GTK 3 +
// WebKitGTK program can do to show the same start page. One window, one web
// view, the page and its logo loaded from files; in common with the client
// only the web process sandbox and drawing without compositing. Each of the
// client's other settings can be added to it, one at a time, to weigh what
// it costs:
//
//   mirtelo_baseline DIR [option...]
//
//   DIR holds index.html and logo.png.
//   --profile        a data manager with data and cache folders, and cookies
//                    kept in SQLite, as the client's profile
//   --cache-model    the client's cache model (web-browser)
//   --scheme         the page and logo served from memory under app://
//   --scripts        the page-call scripts, the isolated world and its
//                    message handler
//   --background     the window's CSS and native background and the web
//                    view's background colour
//   --icon           a 256 x 256 window icon
//   --maximize       the window maximized
//   --compositing=P  never (the default), on-demand or always
//   --url=URL        load URL at start instead of the page: the floor of
//                    bench/network, a window that goes straight to the
//                    login page

#include "shell/scripts.hpp"

#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string g_index;
std::string g_logo;

std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string const path = webkit_uri_scheme_request_get_path(request);
    bool const logo = path == "/logo.png";
    auto const& body = logo ? g_logo : g_index;
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, logo ? "image/png" : "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string fill(std::string text, std::vector<std::pair<std::string, std::string>> const& words)
{
    for (auto const& [word, value] : words)
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
            text.replace(at, word.size(), value);
    return text;
}

void echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) noexcept
{
    webkit_script_message_reply_return_value(reply, value);
}

}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string const dir = argv[1];
    bool profile = false, cache_model = false, scheme = false, scripts = false, background = false, icon = false,
         maximize = false;
    std::string policy = "never";
    std::string url;
    for (int i = 2; i < argc; ++i) {
        std::string const a = argv[i];
        profile |= a == "--profile";
        cache_model |= a == "--cache-model";
        scheme |= a == "--scheme";
        scripts |= a == "--scripts";
        background |= a == "--background";
        icon |= a == "--icon";
        maximize |= a == "--maximize";
        if (a.starts_with("--compositing="))
            policy = a.substr(std::strlen("--compositing="));
        if (a.starts_with("--url="))
            url = a.substr(std::strlen("--url="));
    }
    gtk_init(nullptr, nullptr);

    WebKitWebContext* context = nullptr;
    if (profile) {
        gchar* data = g_build_filename(g_get_user_data_dir(), "mirtelo-baseline", nullptr);
        gchar* cache = g_build_filename(g_get_user_cache_dir(), "mirtelo-baseline", nullptr);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data, "base-cache-directory", cache, nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        gchar* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
            cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        context = webkit_web_context_new();
    }
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (cache_model)
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    if (scheme) {
        g_index = read_file(dir + "/index.html");
        g_logo = read_file(dir + "/logo.png");
        webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
        webkit_security_manager_register_uri_scheme_as_display_isolated(
            webkit_web_context_get_security_manager(context), "app");
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
        policy == "never"           ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
            : policy == "on-demand" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (scripts) {
        namespace s = mirtelo::shell::scripts;
        WebKitUserScript* page = webkit_user_script_new(std::string(s::PAGE_CALLS).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, page);
        auto const relay_source = fill(std::string(s::PAGE_CALL_RELAY), { { "@KEY@", std::string(64, '0') },
            { "@LIMIT@", "1048576" }, { "@HANDLER@", "baseline" }, { "@PAGE_SLOT@", "__baselinePage" },
            { "@RELAY_SLOT@", "__baselineRelay" } });
        WebKitUserScript* relay = webkit_user_script_new_for_world(relay_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "baseline", nullptr, nullptr);
        webkit_user_content_manager_add_script(content, relay);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "baseline", "baseline");
        g_signal_connect(content, "script-message-with-reply-received::baseline", G_CALLBACK(echo), nullptr);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
        "user-content-manager", content, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1366, 900);
    GdkRGBA const dark { 7 / 255.0, 11 / 255.0, 20 / 255.0, 1 };
    if (background) {
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &dark);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: rgba(7, 11, 20, 1); }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    if (icon) {
        std::vector<guchar> pixels(256 * 256 * 4, 0x80);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 256, 256, 256 * 4, nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }
    if (maximize)
        gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (!url.empty()) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    } else if (scheme) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
    } else {
        gchar* uri = g_filename_to_uri((dir + "/index.html").c_str(), nullptr, nullptr);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
    }
    if (background) {
        gtk_widget_realize(window);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gtk_widget_get_window(window), &dark);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
