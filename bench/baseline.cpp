// The engine's floor for the start-up benchmark: the least a GTK 3 +
// WebKitGTK program can do to show the same start page. One window, one web
// view with the client's web view settings (sandbox, compositing policy,
// cache model, a data manager with its own folders), the page and logo
// served from memory under the same scheme. No configuration, no threads,
// no hooks, no decompression.
//
//   mirtelo_baseline INDEX.html LOGO.png [never|on-demand|always]
//
// The compositing policy is the client's (never) unless the last argument
// names another, so the client's choice can be weighed against the rest.

#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string g_index;
std::string g_logo;

std::string read_file(char const* path)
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

}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    g_index = read_file(argv[1]);
    g_logo = read_file(argv[2]);
    gtk_init(nullptr, nullptr);

    gchar* data = g_build_filename(g_get_user_data_dir(), "mirtelo-baseline", nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), "mirtelo-baseline", nullptr);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    gchar* cookies = g_build_filename(data, "cookies.sqlite", nullptr);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
        cookies, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    WebKitSettings* settings = webkit_settings_new();
    {
        std::string const policy = argc == 4 ? argv[3] : "never";
        webkit_settings_set_hardware_acceleration_policy(settings,
            policy == "never"           ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                : policy == "on-demand" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                        : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    GdkRGBA background { 7 / 255.0, 11 / 255.0, 20 / 255.0, 1 };
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1366, 900);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
