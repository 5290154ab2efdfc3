// The client's window shell with an observer in place of the page-load guard,
// for the process-level tests: the real context, the real GtkApp (profile
// folder, built-in scheme, window record), the real event loop and exit.
//
//     mirtelo_probe [URL]
//
// Prints one line for each page-load notification ("load started URL",
// "load finished URL") and one each time the start page's status text
// changes ("status TEXT"); a page with no status line but a title line, as
// the client's error page has, prints that instead ("error TEXT"). With a URL it loads that address after the start
// address, as a page would be reached in the window. Exits with the event
// loop's exit code once the window is closed.

#include "context.hpp"
#include "shell/gtk/gtk_app.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace {

using mirtelo::shell::PageLoadEvent;
using mirtelo::shell::PageLoadHook;
using mirtelo::shell::PageLoadPayload;
using mirtelo::shell::WebView;

void print_line(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads the text under the logo a few times a second; only changes are
// printed, so a page that stays put prints nothing more.
struct StatusWatch {
    WebKitWebView* view { nullptr };
    std::string last;
    bool pending { false };
};

constexpr char const* STATUS_SCRIPT = R"js(
(() => {
  const status = document.getElementById("status");
  if (status) return "status " + status.textContent;
  const title = document.getElementById("title");
  return title ? "error " + title.textContent : null;
})()
)js";

void on_status(GObject* source, GAsyncResult* result, gpointer data)
{
    auto& watch = *static_cast<StatusWatch*>(data);
    watch.pending = false;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        g_clear_error(&error);
        return;
    }
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        if (watch.last != text) {
            watch.last = text;
            print_line(watch.last);
        }
        g_free(text);
    }
    g_object_unref(value);
}

gboolean poll_status(gpointer data)
{
    auto& watch = *static_cast<StatusWatch*>(data);
    if (!watch.pending) {
        watch.pending = true;
        webkit_web_view_evaluate_javascript(watch.view, STATUS_SCRIPT, -1, nullptr, nullptr, nullptr, on_status, &watch);
    }
    return G_SOURCE_CONTINUE;
}

}

int main(int argc, char** argv)
{
    auto context = mirtelo::make_context();
    if (!context) {
        std::fprintf(stderr, "probe: %s\n", context.error().message.c_str());
        return 2;
    }

    auto hook = std::make_shared<PageLoadHook const>([](WebView&, PageLoadPayload const& payload) {
        print_line((payload.event == PageLoadEvent::Started ? "load started " : "load finished ") + payload.url);
    });
    auto app = mirtelo::shell::gtk::GtkApp::create(std::move(context).value(), {}, hook);
    if (!app) {
        std::fprintf(stderr, "probe: %s\n", app.error().message.c_str());
        return 2;
    }
    if (auto created = (*app)->create_windows(); !created) {
        std::fprintf(stderr, "probe: %s\n", created.error().message.c_str());
        return 2;
    }

    auto* view = (*app)->main_web_view();
    if (argc > 1)
        webkit_web_view_load_uri(view, argv[1]);

    StatusWatch watch { view, {}, false };
    g_timeout_add(100, poll_status, &watch);
    return (*app)->run_event_loop();
}
