// Page-call round trips in the real window: how many `app` `version` calls
// a built-in page completes per second through the whole channel (page
// function, relay, key and page checks, permission check, dispatch, answer),
// beside the floor: the same number of bare messages that a handler in the
// page's own world echoes at once, with no check and no dispatch. A third
// run echoes through a world of its own the way the channel's relay
// carries calls (an event on the document each way, the call's text
// passed on as it is), which tells the channel's transport from its checks.
//
// With --flood, a page of an origin that no table grants sends 200 calls
// of about 1 MB and 2000 small ones at once, all refused, and the bench
// reports how long the window's main loop stays away at a time: by the
// clock, and by the main thread's own CPU time between two ticks of a
// 5 ms timer (what the loop itself did, whatever else the machine ran).
// Refusing such a page before its calls are parsed keeps the loop's own
// worst stretch under 100 ms; parsing each call first kept it away for
// almost a second.
//
//   mirtelo_page_call_bench [CALLS] [ROUNDS]     (needs a display)
//   mirtelo_page_call_bench --flood [ROUNDS]

#include "bench_client.hpp"
#include "process_tree.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace mirtelo;
using Clock = std::chrono::steady_clock;

// The flood's page: loopback is an origin the window admits and no table
// grants a call to.
constexpr char const* FLOOD_PAGE = "http://127.0.0.1:9/flood";

// The bench keeps the start page on screen: its move to the login page is
// refused before it starts. The flood's own page is let through.
gboolean hold_start_page(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) noexcept
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && (std::string_view(uri).starts_with("app:") || std::string_view(uri) == FLOOD_PAGE))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) noexcept
{
    webkit_script_message_reply_return_value(reply, value);
}

struct Pending {
    bool done { false };
    std::optional<double> value;
};

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) noexcept
{
    auto& pending = *static_cast<Pending*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) {
        if (jsc_value_is_number(value))
            pending.value = jsc_value_to_double(value);
        g_object_unref(value);
    } else {
        std::fprintf(stderr, "script failed: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    }
    pending.done = true;
}

// Runs body as an async function in the page and returns the milliseconds
// it reports.
std::optional<double> run_in_page(WebKitWebView* view, std::string const& body)
{
    Pending pending;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        on_script_done, &pending);
    auto const deadline = Clock::now() + std::chrono::seconds(120);
    while (!pending.done && Clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    return pending.value;
}

// Nanoseconds on a CPU of every thread of this process (the UI) and of
// its descendants (the web and network processes), from the scheduler's
// accounting: the work a run costs, less disturbed by other load on the
// machine than the time it takes.
struct CpuTime {
    double ui_ns { 0 };
    double engine_ns { 0 };
};

CpuTime tree_cpu()
{
    pid_t const self = getpid();
    CpuTime total;
    for (pid_t pid : bench::process_tree(self))
        (pid == self ? total.ui_ns : total.engine_ns) += bench::cpu_ns(pid);
    return total;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// How long the main loop stays away between two ticks of a 5 ms timer: by
// the clock, and by the main thread's own CPU time, which counts only what
// the thread itself did (on a loaded machine the clock also counts the
// time the scheduler gave to others).
struct LoopLatency {
    static constexpr auto PERIOD = std::chrono::milliseconds(5);
    Clock::time_point expected;
    Clock::duration worst {};
    std::chrono::nanoseconds worst_busy {};
    std::chrono::nanoseconds last_cpu {};
    guint source { 0 };

    static std::chrono::nanoseconds thread_cpu()
    {
        timespec used {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }
    void start()
    {
        worst = {};
        worst_busy = {};
        expected = Clock::now() + PERIOD;
        last_cpu = thread_cpu();
        source = g_timeout_add(5, on_tick, this);
    }
    void stop()
    {
        if (source)
            g_source_remove(source);
        source = 0;
    }
    static gboolean on_tick(gpointer data) noexcept
    {
        auto* self = static_cast<LoopLatency*>(data);
        auto const now = Clock::now();
        auto const cpu = thread_cpu();
        self->worst = std::max(self->worst, now - self->expected);
        self->worst_busy = std::max(self->worst_busy, cpu - self->last_cpu);
        self->expected = now + PERIOD;
        self->last_cpu = cpu;
        return G_SOURCE_CONTINUE;
    }
};

constexpr char const* FLOOD = R"js(
    const internals = window.__MIRTELO_INTERNALS__;
    // About 1 MB each, an array of numbers: the costliest to parse.
    const big = [];
    for (let i = 0; i < 510000; ++i) big.push(i % 10);
    const t0 = performance.now();
    const calls = [];
    let allowed = 0;
    for (let i = 0; i < 200; ++i)
        calls.push(internals.invoke("window", "set_title", { title: "x", pad: big }).then(() => ++allowed, () => {}));
    for (let i = 0; i < 2000; ++i)
        calls.push(internals.invoke("app", "version", { n: i }).then(() => ++allowed, () => {}));
    await Promise.all(calls);
    if (allowed) throw new Error(allowed + " calls allowed");
    return performance.now() - t0;
)js";

int flood(WebKitWebView* view, int rounds)
{
    webkit_web_view_load_html(view, "<!doctype html><title>flood</title><p>a page no table grants", FLOOD_PAGE);
    auto const start = Clock::now();
    while ((webkit_web_view_is_loading(view) || Clock::now() - start < std::chrono::seconds(1))
        && Clock::now() - start < std::chrono::seconds(30))
        g_main_context_iteration(nullptr, FALSE);
    auto const* uri = webkit_web_view_get_uri(view);
    if (!uri || std::string_view(uri) != FLOOD_PAGE) {
        std::fprintf(stderr, "the flood's page did not load: %s\n", uri ? uri : "(none)");
        return 1;
    }
    std::vector<double> worst_ms, busy_ms;
    for (int round = 0; round < rounds; ++round) {
        LoopLatency latency;
        latency.start();
        auto const cpu_before = tree_cpu();
        auto const took = run_in_page(view, FLOOD);
        auto const cpu_after = tree_cpu();
        latency.stop();
        if (!took)
            return 1;
        worst_ms.push_back(std::chrono::duration<double, std::milli>(latency.worst).count());
        busy_ms.push_back(std::chrono::duration<double, std::milli>(latency.worst_busy).count());
        std::printf("round %d: flood %.2f s, CPU UI %.2f s, engine %.2f s; worst main loop delay %.0f ms, of it busy %.0f ms\n",
            round + 1, *took / 1000, (cpu_after.ui_ns - cpu_before.ui_ns) / 1e9,
            (cpu_after.engine_ns - cpu_before.engine_ns) / 1e9, worst_ms.back(), busy_ms.back());
    }
    std::printf("\nmedian: worst main loop delay %.0f ms, of it busy %.0f ms (goal: busy < 100 ms)\n", median(worst_ms),
        median(busy_ms));
    return 0;
}

}

int main(int argc, char** argv)
{
    bool const flooding = argc > 1 && std::string_view(argv[1]) == "--flood";
    if (flooding) {
        --argc;
        ++argv;
    }
    int const calls = flooding ? 0 : argc > 1 ? std::atoi(argv[1]) : 2000;
    int const rounds = flooding ? (argc > 1 ? std::atoi(argv[1]) : 5) : argc > 2 ? std::atoi(argv[2]) : 7;

    auto app = bench::start_client();
    if (!app)
        return 1;
    auto* view = app->main_web_view();
    g_signal_connect(view, "decide-policy", G_CALLBACK(hold_start_page), nullptr);
    auto* content_manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content_manager, "script-message-with-reply-received::bench_echo", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, "bench_echo", nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::bench_world_echo", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager, "bench_world_echo",
        "mirtelo-bench");
    if (flooding)
        return flood(view, rounds);

    auto const start = Clock::now();
    while (webkit_web_view_is_loading(view) || Clock::now() - start < std::chrono::seconds(2))
        g_main_context_iteration(nullptr, FALSE);

    std::string const n = std::to_string(calls);
    std::string const channel = "const t0 = performance.now();"
                                "for (let i = 0; i < " + n + "; ++i) {"
                                "  const v = await window.__MIRTELO_INTERNALS__.invoke('app', 'version', {});"
                                "  if (v !== '0.1.4') throw new Error('wrong answer ' + v);"
                                "}"
                                "return performance.now() - t0;";
    std::string const floor = "const t0 = performance.now();"
                              "for (let i = 0; i < " + n + "; ++i) {"
                              "  const v = await window.webkit.messageHandlers.bench_echo.postMessage({ operation: 'version', id: i });"
                              "  if (v.id !== i) throw new Error('wrong echo');"
                              "}"
                              "return performance.now() - t0;";

    // The relay's half of the world echo, in its own world.
    std::string const relay = R"js(
        document.addEventListener("__bench-call", (event) => {
          const text = event.detail;
          const space = text.indexOf(" ");
          window.webkit.messageHandlers.bench_world_echo.postMessage(text.slice(space + 1)).then((reply) =>
            document.dispatchEvent(new CustomEvent("__bench-reply", { detail: text.slice(0, space) + " " + reply })));
        }, true);
        true;)js";
    webkit_web_view_evaluate_javascript(view, relay.c_str(), -1, "mirtelo-bench", nullptr, nullptr, nullptr, nullptr);
    std::string const world = "const pending = new Map();"
                              "const listener = (event) => {"
                              "  const text = String(event.detail);"
                              "  const space = text.indexOf(' ');"
                              "  const id = Number(text.slice(0, space));"
                              "  const resolve = pending.get(id);"
                              "  pending.delete(id);"
                              "  resolve(JSON.parse(text.slice(space + 1)));"
                              "};"
                              "document.addEventListener('__bench-reply', listener, true);"
                              "const t0 = performance.now();"
                              "for (let i = 0; i < " + n + "; ++i) {"
                              "  const v = await new Promise((resolve) => {"
                              "    pending.set(i, resolve);"
                              "    document.dispatchEvent(new CustomEvent('__bench-call',"
                              "      { detail: i + ' ' + JSON.stringify({ id: i, operation: 'version', args: {} }) }));"
                              "  });"
                              "  if (v.id !== i) throw new Error('wrong echo');"
                              "}"
                              "const elapsed = performance.now() - t0;"
                              "document.removeEventListener('__bench-reply', listener, true);"
                              "return elapsed;";

    std::vector<double> world_rates, world_ui, world_engine;
    std::vector<double> channel_rates;
    std::vector<double> floor_rates;
    std::vector<double> channel_ui, channel_engine, floor_ui, floor_engine;
    for (int round = 0; round < rounds; ++round) {
        auto const t0 = tree_cpu();
        auto a = run_in_page(view, channel);
        auto const t1 = tree_cpu();
        auto b = run_in_page(view, floor);
        auto const t2 = tree_cpu();
        auto c = run_in_page(view, world);
        auto const t3 = tree_cpu();
        if (!a || !b || !c)
            return 1;
        world_rates.push_back(calls * 1000.0 / *c);
        world_ui.push_back((t3.ui_ns - t2.ui_ns) / calls / 1000);
        world_engine.push_back((t3.engine_ns - t2.engine_ns) / calls / 1000);
        channel_rates.push_back(calls * 1000.0 / *a);
        floor_rates.push_back(calls * 1000.0 / *b);
        channel_ui.push_back((t1.ui_ns - t0.ui_ns) / calls / 1000);
        channel_engine.push_back((t1.engine_ns - t0.engine_ns) / calls / 1000);
        floor_ui.push_back((t2.ui_ns - t1.ui_ns) / calls / 1000);
        floor_engine.push_back((t2.engine_ns - t1.engine_ns) / calls / 1000);
        std::printf("round %d: channel %.0f calls/s, bare echo %.0f messages/s, world echo %.0f messages/s; CPU a call: "
                    "channel %.1f + %.1f us, echo %.1f + %.1f us, world echo %.1f + %.1f us (UI + engine)\n",
            round + 1, channel_rates.back(), floor_rates.back(), world_rates.back(), channel_ui.back(), channel_engine.back(),
            floor_ui.back(), floor_engine.back(), world_ui.back(), world_engine.back());
    }
    double const a = median(channel_rates);
    double const b = median(floor_rates);
    std::printf("\nmedian: channel %.0f calls/s (%.1f us each), bare echo %.0f messages/s (%.1f us each)\n",
        a, 1e6 / a, b, 1e6 / b);
    std::printf("ratio channel time / echo time: %.3f\n", b / a);
    double const cu = median(channel_ui), ce = median(channel_engine), fu = median(floor_ui), fe = median(floor_engine);
    std::printf("median CPU a call: channel %.1f us (UI %.1f, engine %.1f), echo %.1f us (UI %.1f, engine %.1f); ratio %.3f\n",
        cu + ce, cu, ce, fu + fe, fu, fe, (cu + ce) / (fu + fe));
    double const c = median(world_rates);
    double const wu = median(world_ui), we = median(world_engine);
    std::printf("world echo %.0f messages/s (%.1f us each), ratio to the bare echo %.3f; channel / world echo %.3f; "
                "CPU a message %.1f us (UI %.1f, engine %.1f)\n",
        c, 1e6 / c, b / c, c / a, wu + we, wu, we);
    return 0;
}
