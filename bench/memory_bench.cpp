// One working day in a few minutes: one web view loads a sequence of heavy
// pages from the bench's HTTP server on 127.0.0.1 (bench/workday starts it
// and this program), and after every few navigations the resident (RSS) and
// proportional (PSS) memory of the whole process tree (this UI process, the
// web and network processes) is read from /proc.
//
//   mirtelo_memory_bench PORT NAVIGATIONS client|floor [option...]   (needs a display)
//
//   client                 the client's own window (GtkApp, as shipped)
//   floor                  a bare web view: sandbox on, no compositing,
//                          everything else as the engine sets it
//   --cache-model=M        (floor) viewer, document or browser
//   --memory-limit=MB      (floor) the web process's memory limit, with
//                          pressure checks every --poll=S seconds
//
// Prints "<navigations> <RSS KiB> <PSS KiB>" every 10 navigations and once
// more, as "end", at rest after the last page.

#include "bench_client.hpp"
#include "process_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace mirtelo;
using Clock = std::chrono::steady_clock;

struct TreeMemory {
    long rss_kib { 0 };
    long pss_kib { 0 };
};

TreeMemory tree_memory(pid_t root)
{
    TreeMemory total;
    for (pid_t pid : bench::process_tree(root)) {
        total.rss_kib += bench::resident_kib(pid);
        total.pss_kib += bench::pss_kib(pid);
    }
    return total;
}

// Only the bench's server: the start page's move to the login page and
// anything a page might open elsewhere are refused.
gboolean keep_to_loopback(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) noexcept
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri.starts_with("http://127.0.0.1:"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Each page sets its title to "done" once its images are in and its
// script has allocated and let go.
bool g_page_done = false;
void on_title(WebKitWebView* view, GParamSpec*, gpointer) noexcept
{
    char const* title = webkit_web_view_get_title(view);
    if (title && std::strcmp(title, "done") == 0)
        g_page_done = true;
}

void run_for(std::chrono::milliseconds duration)
{
    auto const until = Clock::now() + duration;
    guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (Clock::now() < until)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

WebKitWebView* make_floor(std::string const& cache_model, int memory_limit_mb, double poll_seconds)
{
    WebKitMemoryPressureSettings* pressure = nullptr;
    if (memory_limit_mb > 0) {
        pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, static_cast<guint>(memory_limit_mb));
        webkit_memory_pressure_settings_set_poll_interval(pressure, poll_seconds);
    }
    auto* context = WEBKIT_WEB_CONTEXT(pressure ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr)
                                                : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, nullptr));
    if (pressure)
        webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    if (cache_model == "viewer")
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    else if (cache_model == "document")
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    else if (cache_model == "browser")
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1366, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    return view;
}

}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: mirtelo_memory_bench PORT NAVIGATIONS client|floor [option...]\n");
        return 2;
    }
    std::string const port = argv[1];
    int const navigations = std::atoi(argv[2]);
    std::string const mode = argv[3];
    std::string cache_model;
    int memory_limit_mb = 0;
    double poll_seconds = 5;
    for (int i = 4; i < argc; ++i) {
        std::string_view const a = argv[i];
        if (a.starts_with("--cache-model="))
            cache_model = a.substr(14);
        else if (a.starts_with("--memory-limit="))
            memory_limit_mb = std::atoi(argv[i] + 15);
        else if (a.starts_with("--poll="))
            poll_seconds = std::atof(argv[i] + 7);
    }

    std::unique_ptr<shell::gtk::GtkApp> app;
    WebKitWebView* view = nullptr;
    if (mode == "client") {
        app = bench::start_client();
        if (!app)
            return 1;
        view = app->main_web_view();
    } else {
        if (!gtk_init_check(nullptr, nullptr))
            return 1;
        view = make_floor(cache_model, memory_limit_mb, poll_seconds);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(keep_to_loopback), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);

    pid_t const self = getpid();
    for (int n = 1; n <= navigations; ++n) {
        g_page_done = false;
        auto const uri = "http://127.0.0.1:" + port + "/page/" + std::to_string(n);
        webkit_web_view_load_uri(view, uri.c_str());
        auto const deadline = Clock::now() + std::chrono::seconds(30);
        while (!g_page_done && Clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        if (!g_page_done) {
            std::fprintf(stderr, "page %d did not finish\n", n);
            return 1;
        }
        if (n % 10 == 0) {
            auto const memory = tree_memory(self);
            std::printf("%d %ld %ld\n", n, memory.rss_kib, memory.pss_kib);
            std::fflush(stdout);
        }
    }
    // At rest: five samples two seconds apart from 6 s after the last page,
    // past the engine's memory check (every 5 s where the limit is set), and
    // the median of each, since one sample may fall on a collection.
    run_for(std::chrono::seconds(4));
    std::vector<long> rss, pss;
    for (int i = 0; i < 5; ++i) {
        run_for(std::chrono::seconds(2));
        auto const memory = tree_memory(self);
        rss.push_back(memory.rss_kib);
        pss.push_back(memory.pss_kib);
    }
    std::sort(rss.begin(), rss.end());
    std::sort(pss.begin(), pss.end());
    std::printf("end %ld %ld\n", rss[2], pss[2]);
    return 0;
}
