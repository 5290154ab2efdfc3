// Page calls in the real window: the start page (local) and pages from a
// loopback HTTP server (remote) call the shell through the function that
// the shell gives every top-level page, and the channel's answers are
// followed from both ends: what the page got, and what the shell decided
// for which page.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "config.hpp"
#include "ipc.hpp"
#include "shell/gtk/page_channel_gtk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::PageLoadEvent;

constexpr char const* START_ADDRESS = "app://localhost/";

// Runs each call in turn with the page's own call function and reports what
// the page's Promise settled with.
constexpr char const* INVOKE_ALL = R"js(
    const out = [];
    for (const c of CALLS) {
        try {
            const value = await window.__MIRTELO_INTERNALS__.invoke(c.module, c.operation, c.args);
            out.push({ ok: true, value: value === undefined ? null : value });
        } catch (error) {
            out.push({ ok: false, error: String(error && error.message) });
        }
    }
    return out;
)js";

struct Call {
    std::optional<std::string> module;
    std::string operation;
    json args = json::object();
};

struct Outcome {
    bool ok { false };
    json value;
    std::string error;
};

std::string describe(Call const& call)
{
    return (call.module ? *call.module + "." : std::string("(no module) ")) + call.operation;
}

std::string replace_all(std::string text, std::string_view word, std::string_view value)
{
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
    return text;
}

// What the shell decided for one message, with what the message says about
// the page that sent it; the test pages write their own address into it.
struct Decision {
    std::string from;
    std::string operation;
    std::string judged_as; // the page address the shell judged it by
    std::string view_uri;  // what the view named when the message arrived
    bool allowed { false };
    std::string error;
};

class PageCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.answer("/remote", html_page("<!doctype html><title>remote</title><p>a page of another origin"));
        m_server.answer("/frame", html_page(R"(<!doctype html><script>
            (async () => {
                const report = {};
                report.ownInternals = typeof window.__MIRTELO_INTERNALS__;
                report.ownHandlers = typeof (window.webkit && window.webkit.messageHandlers);
                try {
                    report.parentInternals = typeof parent.__MIRTELO_INTERNALS__;
                } catch (error) {
                    report.parentInternals = "blocked: " + error.name;
                }
                report.relayAnswer = await new Promise((resolve) => {
                    addEventListener("message", (event) => {
                        if (event.data && event.data.__mirtelo === "reply") resolve(event.data);
                    });
                    parent.postMessage({ __mirtelo: "call", id: 7, module: "app", operation: "version",
                                         args: { from: "frame" } }, "*");
                    setTimeout(() => resolve("no answer"), 5000);
                });
                parent.postMessage({ frameReport: report }, "*");
            })();
            </script>)"));

        m_harness = WindowHarness::start();
        m_channel = m_harness->app().page_channel();
        ASSERT_NE(m_channel, nullptr);
        m_channel->set_observer([this](shell::gtk::PageCallRecord const& record) {
            Decision decision;
            auto message = json::parse(record.message, nullptr, false);
            if (message.is_object()) {
                decision.operation = message.value("operation", "");
                if (auto args = message.find("args"); args != message.end() && args->is_object())
                    decision.from = args->value("from", "");
            }
            decision.judged_as = std::string(record.page_url);
            auto const* uri = webkit_web_view_get_uri(m_harness->view());
            decision.view_uri = uri ? uri : "";
            decision.allowed = record.reply.outcome.has_value();
            if (!decision.allowed)
                decision.error = record.reply.outcome.error().message;
            m_decisions.push_back(std::move(decision));
        });
    }

    AppContext const& context() const { return m_harness->app().context(); }

    std::string remote(char const* path) const { return m_server.url(ADMITTED_LOOPBACK, path); }

    // Loads an address natively and waits until that page has loaded.
    void open(std::string const& url)
    {
        auto const from = m_harness->loads().size();
        webkit_web_view_load_uri(m_harness->view(), url.c_str());
        ASSERT_TRUE(m_harness->wait_for_load(PageLoadEvent::Finished, url, 20s, from)) << url;
    }

    std::vector<Outcome> invoke_all(std::vector<Call> const& calls)
    {
        json list = json::array();
        for (auto const& call : calls)
            list.push_back({ { "module", call.module ? json(*call.module) : json(nullptr) }, { "operation", call.operation },
                { "args", call.args } });
        auto result = m_harness->call(replace_all(INVOKE_ALL, "CALLS", list.dump()), 60s);
        std::vector<Outcome> outcomes;
        if (!result || !result->is_array() || result->size() != calls.size()) {
            ADD_FAILURE() << "the page did not run its calls: " << (result ? result->dump() : "no result");
            return outcomes;
        }
        for (auto const& item : *result)
            outcomes.push_back({ item.value("ok", false), item.value("value", json()), item.value("error", "") });
        return outcomes;
    }

    // Every key that the tables allow to local pages of the window main.
    std::vector<Call> every_allowed_operation() const
    {
        std::vector<Call> calls;
        for (auto const& [key, entries] : context().permissions.allowed)
            calls.push_back({ key.module, key.operation });
        return calls;
    }

    // The harness's hold refuses every navigation away from built-in
    // content, a frame's too; this holds back only the start page's own
    // move to the login page.
    bool settle_on_start_page_letting_frames_load(milliseconds timeout)
    {
        m_login_hold.login = service_identity().login_entry_url;
        g_signal_connect(m_harness->view(), "decide-policy", G_CALLBACK(on_decide_policy_hold_login), &m_login_hold);
        return run_until([&] { return m_login_hold.held && !webkit_web_view_is_loading(m_harness->view()); }, timeout);
    }

    struct LoginHold {
        std::string login;
        bool held { false };
    };

    static gboolean on_decide_policy_hold_login(WebKitWebView*, WebKitPolicyDecision* decision,
        WebKitPolicyDecisionType type, gpointer data) noexcept
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto& hold = *static_cast<LoginHold*>(data);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || hold.login != uri)
            return FALSE;
        hold.held = true;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    LoopbackServer m_server;
    // Outlives the harness, whose view may still call into it.
    LoginHold m_login_hold;
    std::unique_ptr<WindowHarness> m_harness;
    shell::gtk::PageChannel* m_channel { nullptr };
    std::vector<Decision> m_decisions;
};

std::string webkit_version()
{
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "."
        + std::to_string(webkit_get_micro_version());
}

TEST_F(PageCalls, StartPageGetsWhatTheTablesAllowAndNothingElse)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));

    struct Case {
        Call call;
        std::optional<json> result; // nothing: the call must fail with `error`
        std::string error;
    };
    std::vector<Case> const cases {
        { { "window", "title" }, json("Mirtelo"), {} },
        { { "app", "version" }, json("0.1.4"), {} },
        { { "app", "name" }, json("Mirtelo"), {} },
        { { "app", "identifier" }, json(context().config.identity.identifier), {} },
        { { "app", "shell_version" }, json(webkit_version()), {} },
        { { "window", "is_maximized" }, json(true), {} },
        { { "window", "get_all_windows" }, json::array({ "main" }), {} },
        { { "path", "join", { { "paths", { "a", "b/../c" } } } }, json("a/c"), {} },
        { { "window", "set_title", { { "title", "changed" } } }, std::nullopt, not_allowed_message("window", "set_title") },
        { { "window", "close" }, std::nullopt, not_allowed_message("window", "close") },
        { { "webview", "create_webview" }, std::nullopt, not_allowed_message("webview", "create_webview") },
        { { "Window", "title" }, std::nullopt, "page call refused: module is not a valid name" },
        { { std::nullopt, "greet" }, std::nullopt, not_handled_message("greet") },
        { { "menu", "new" }, std::nullopt, not_supported_message("menu", "new") },
    };
    std::vector<Call> calls;
    for (auto const& c : cases)
        calls.push_back(c.call);
    auto outcomes = invoke_all(calls);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(describe(cases[i].call));
        if (cases[i].result) {
            EXPECT_TRUE(outcomes[i].ok) << outcomes[i].error;
            EXPECT_EQ(outcomes[i].value, *cases[i].result);
        } else {
            EXPECT_FALSE(outcomes[i].ok) << outcomes[i].value.dump();
            EXPECT_EQ(outcomes[i].error, cases[i].error);
        }
    }
    EXPECT_STREQ(gtk_window_get_title(m_harness->window()), "Mirtelo");
}

// Every allowed operation reaches its handler from the start page; the only
// ones without one are those this shell does not offer.
TEST_F(PageCalls, StartPageReachesEveryAllowedOperation)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));
    auto const calls = every_allowed_operation();
    ASSERT_EQ(calls.size(), 92u);
    auto const outcomes = invoke_all(calls);
    ASSERT_EQ(outcomes.size(), calls.size());

    std::set<std::string> unsupported;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(describe(calls[i]));
        EXPECT_EQ(outcomes[i].error.find("not allowed"), std::string::npos) << outcomes[i].error;
        if (outcomes[i].error == not_supported_message(*calls[i].module, calls[i].operation))
            unsupported.insert(describe(calls[i]));
    }
    std::set<std::string> expected;
    for (auto const& call : calls) {
        auto const name = describe(call);
        if (call.module == "menu" || call.module == "tray" || name == "window.activity_name" || name == "window.scene_identifier")
            expected.insert(name);
    }
    EXPECT_EQ(expected.size(), 36u);
    EXPECT_EQ(unsupported, expected);
}

TEST_F(PageCalls, RemotePageIsRefusedEveryCall)
{
    ASSERT_NO_FATAL_FAILURE(open(remote("/remote")));
    auto calls = every_allowed_operation();
    calls.push_back({ "window", "set_title", { { "title", "changed" } } });
    calls.push_back({ "event", "listen", { { "event", "ping" }, { "handler", 1 } } });
    calls.push_back({ "app", "version", { { "from", "remote" } } });
    calls.push_back({ std::nullopt, "greet" });
    auto const outcomes = invoke_all(calls);
    ASSERT_EQ(outcomes.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(describe(calls[i]));
        EXPECT_FALSE(outcomes[i].ok) << outcomes[i].value.dump();
        EXPECT_EQ(outcomes[i].error, not_allowed_message(calls[i].module, calls[i].operation));
    }
    // Judged by the page the view had committed, which the shell recorded.
    ASSERT_FALSE(m_decisions.empty());
    for (auto const& decision : m_decisions)
        EXPECT_EQ(decision.judged_as, remote("/remote"));
    EXPECT_STREQ(gtk_window_get_title(m_harness->window()), "Mirtelo");
}

// The facts come from the real window and the images from gdk-pixbuf.
TEST_F(PageCalls, StartPageReadsTheRealWindowAndDecodesImages)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));
    auto const area = client_area_on_screen(m_harness->window());
    json logo = json::array();
    std::ifstream file(MIRTELO_UI_SOURCE_DIR "/logo.png", std::ios::binary);
    for (std::istreambuf_iterator<char> it(file), end; it != end; ++it)
        logo.push_back(static_cast<unsigned char>(*it));
    ASSERT_GT(logo.size(), 1000u);

    auto result = m_harness->call(replace_all(replace_all(R"js(
        const call = (module, operation, args) => window.__MIRTELO_INTERNALS__.invoke(module, operation, args);
        const failure = (promise) => promise.then((value) => "resolved: " + JSON.stringify(value), (error) => error.message);
        const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const out = {};
        out.innerSize = await call("window", "inner_size");
        out.innerPosition = await call("window", "inner_position");
        out.webviewSize = await call("webview", "webview_size");
        out.appData = await call("path", "resolve_directory", { directory: "appData", path: "state.json" });
        const fromBytes = await call("image", "from_bytes", { bytes: LOGO });
        out.rid = fromBytes;
        out.sizeFromBytes = await call("image", "size", { rid: fromBytes });
        await call("resources", "close", { rid: fromBytes });
        out.sizeAfterClose = await failure(call("image", "size", { rid: fromBytes }));
        const fromPath = await call("image", "from_path", { path: "LOGO_PATH" });
        out.sizeFromPath = await call("image", "size", { rid: fromPath });
        out.notAnImage = await failure(call("image", "from_bytes", { bytes: [1, 2, 3, 4] }));
        out.noFile = await failure(call("image", "from_path", { path: "/nonexistent/logo.png" }));
        out.maximizedBefore = await call("window", "is_maximized");
        await call("window", "internal_toggle_maximize");
        for (let i = 0; i < 100 && await call("window", "is_maximized"); ++i) await settle(50);
        out.maximizedAfter = await call("window", "is_maximized");
        return out;
    )js", "LOGO_PATH", MIRTELO_UI_SOURCE_DIR "/logo.png"), "LOGO", logo.dump()), 60s);
    ASSERT_TRUE(result) << "the page did not answer";
    auto const& out = *result;
    EXPECT_EQ(out["innerSize"], json({ { "width", area.width }, { "height", area.height } }));
    EXPECT_EQ(out["innerPosition"], json({ { "x", area.x }, { "y", area.y } }));
    EXPECT_EQ(out["webviewSize"], out["innerSize"]);
    EXPECT_EQ(out["appData"], std::string(g_get_user_data_dir()) + "/" + context().config.identity.identifier + "/state.json");
    EXPECT_EQ(out["sizeFromBytes"], json({ { "width", 512 }, { "height", 512 } }));
    ASSERT_TRUE(out["rid"].is_number_unsigned()) << out.dump();
    EXPECT_EQ(out["sizeAfterClose"], "image.size: no resource with id " + std::to_string(out["rid"].get<std::uint64_t>()));
    EXPECT_EQ(out["sizeFromPath"], json({ { "width", 512 }, { "height", 512 } }));
    EXPECT_TRUE(out["notAnImage"].get<std::string>().starts_with("image.from_bytes: ")) << out["notAnImage"];
    EXPECT_TRUE(out["noFile"].get<std::string>().starts_with("image.from_path: ")) << out["noFile"];
    EXPECT_EQ(out["maximizedBefore"], true);
    EXPECT_EQ(out["maximizedAfter"], false);
    EXPECT_FALSE(gtk_window_is_maximized(m_harness->window()));
}

// Nothing in the page's own script world leads to the message handler, the
// relay or the key; the page's call function is there but out of sight.
TEST_F(PageCalls, PageScriptCannotReachTheHandlerTheRelayOrTheKey)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));
    auto const key = channel_key_hex(m_harness->page_call_key());
    auto seen = m_harness->call(replace_all(R"js(
        const names = Object.getOwnPropertyNames(window);
        const descriptor = Object.getOwnPropertyDescriptor(window, "__MIRTELO_INTERNALS__");
        const html = document.documentElement.outerHTML;
        return {
            handlers: typeof (window.webkit && window.webkit.messageHandlers),
            relay: typeof window.__mirteloRelay,
            pageSlot: typeof window.__mirteloPage,
            keyInDocument: html.includes("KEY") || names.some((name) => name.includes("KEY")),
            internals: typeof window.__MIRTELO_INTERNALS__,
            enumerable: Object.keys(window).includes("__MIRTELO_INTERNALS__"),
            configurable: descriptor.configurable,
            writable: descriptor.writable,
            frozen: Object.isFrozen(window.__MIRTELO_INTERNALS__),
            deleted: delete window.__MIRTELO_INTERNALS__,
        };
    )js", "KEY", key));
    ASSERT_TRUE(seen) << "the page did not answer";
    EXPECT_EQ(*seen, json({
                         { "handlers", "undefined" },
                         { "relay", "undefined" },
                         { "pageSlot", "undefined" },
                         { "keyInDocument", false },
                         { "internals", "object" },
                         { "enumerable", false },
                         { "configurable", false },
                         { "writable", false },
                         { "frozen", true },
                         { "deleted", false },
                     }));
}

// Messages that reach the handler without the relay's doing: a test stands
// in for code that got into the shell's own script world.
TEST_F(PageCalls, HandlerRefusesForgedMalformedAndOversizedMessages)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));
    auto key = channel_key_hex(m_harness->page_call_key());
    auto near_miss = key;
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    auto const token = std::to_string(m_channel->page_token());

    struct Case {
        char const* name;
        char const* envelope; // a script expression
        std::string expected; // the reply's result, or its error
        bool ok { false };
    };
    std::vector<Case> const cases {
        { "the relay's own form", R"(TOKEN + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }))", "0.1.4", true },
        { "no key", R"(TOKEN + " " + JSON.stringify({ id: 1, module: "app", operation: "version" }))", "page call refused: message carries no key" },
        { "a key one digit off", R"(TOKEN + " " + JSON.stringify({ key: NEAR_MISS, id: 1, module: "app", operation: "version" }))", "page call refused: message carries a wrong key" },
        { "the key one digit short", R"(TOKEN + " " + JSON.stringify({ key: KEY.slice(0, -1), id: 1, module: "app", operation: "version" }))", "page call refused: message carries a wrong key" },
        { "a key that is no string", R"(TOKEN + " " + JSON.stringify({ key: 1, id: 1, module: "app", operation: "version" }))", "page call refused: message carries a wrong key" },
        { "the token of the page before", R"((TOKEN - 1) + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }))", not_allowed_message("app", "version") },
        { "no token", R"(JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }))", "page call refused: message is not from the relay" },
        { "no token but a space in the call", R"(JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version", args: { a: "x y" } }))", "page call refused: message is not from the relay" },
        { "a token that is no whole number", R"("-1 " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }))", "page call refused: message is not from the relay" },
        { "a token too long to be one", R"("1".repeat(40) + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }))", "page call refused: message is not from the relay" },
        { "an object", R"({ page: TOKEN, message: JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version" }) })", "page call refused: message is not from the relay" },
        { "a number", "42", "page call refused: message is not from the relay" },
        { "not JSON", R"(TOKEN + " " + "{\"key\": ")", "page call refused: message is not JSON" },
        { "a JSON list", R"(TOKEN + " []")", "page call refused: message is not a JSON object" },
        { "an unknown field", R"(TOKEN + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version", page: 1 }))", "page call refused: message has an unknown field" },
        { "2 MiB", R"(TOKEN + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version", args: { pad: "x".repeat(2 * 1024 * 1024) } }))", "page call refused: message is larger than 1 MiB" },
        { "nested 100 deep", R"(TOKEN + " " + JSON.stringify({ key: KEY, id: 1, module: "app", operation: "version", args: { deep: JSON.parse("[".repeat(100) + "]".repeat(100)) } }))", "page call refused: message nests too deeply" },
    };
    std::string list = "[";
    for (auto const& c : cases)
        list += std::string(c.envelope) + ",\n";
    list += "]";
    auto script = replace_all(replace_all(replace_all(replace_all(R"js(
        const handler = window.webkit.messageHandlers.mirtelo;
        const out = [];
        for (const envelope of LIST) {
            try {
                out.push(JSON.parse(await handler.postMessage(envelope)));
            } catch (error) {
                out.push({ thrown: String(error) });
            }
        }
        return out;
    )js", "LIST", list), "NEAR_MISS", "\"" + near_miss + "\""), "KEY", "\"" + key + "\""), "TOKEN", token);
    auto replies = m_harness->call(script, 60s, shell::gtk::PageChannel::WORLD);
    ASSERT_TRUE(replies && replies->is_array()) << (replies ? replies->dump() : "no answer");
    ASSERT_EQ(replies->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const& reply = (*replies)[i];
        ASSERT_TRUE(reply.contains("ok")) << reply.dump();
        EXPECT_EQ(reply["ok"], cases[i].ok);
        EXPECT_EQ(reply.value(cases[i].ok ? "result" : "error", json()), json(cases[i].expected));
    }

    // The shell is still there and still answers the page.
    auto outcomes = invoke_all({ { "window", "title" } });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].value, "Mirtelo");
}

TEST_F(PageCalls, CrossOriginFrameInTheStartPageCannotCall)
{
    ASSERT_TRUE(settle_on_start_page_letting_frames_load(30s));
    auto report = m_harness->call(replace_all(R"js(
        return await new Promise((resolve) => {
            addEventListener("message", (event) => { if (event.data && event.data.frameReport) resolve(event.data.frameReport); });
            const frame = document.createElement("iframe");
            frame.src = "FRAME";
            document.body.appendChild(frame);
        });
    )js", "FRAME", remote("/frame")), 30s);
    ASSERT_TRUE(report) << "the frame did not report";
    EXPECT_EQ((*report)["ownInternals"], "undefined");
    EXPECT_EQ((*report)["ownHandlers"], "undefined");
    EXPECT_TRUE((*report)["parentInternals"].get<std::string>().starts_with("blocked")) << report->dump();
    EXPECT_EQ((*report)["relayAnswer"],
        json({ { "__mirtelo", "reply" }, { "id", 7 }, { "ok", false },
            { "error", "page call refused: only the page shown in the window may call" } }));
    for (auto const& decision : m_decisions)
        ADD_FAILURE() << "the shell heard a call from " << decision.from << ": " << decision.operation;
}

TEST_F(PageCalls, EventsTravelBetweenTheStartPageAndTheShell)
{
    ASSERT_TRUE(m_harness->settle_on_start_page(30s));
    auto result = m_harness->call(R"js(
        const internals = window.__MIRTELO_INTERNALS__;
        const heard = [];
        const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const handler = internals.registerCallback((event) => heard.push(event));
        const id = await internals.invoke("event", "listen", { event: "ping", handler });
        await internals.invoke("event", "emit", { event: "ping", payload: { n: 1 } });
        await internals.invoke("event", "emit_to", { event: "ping", target: "main", payload: { n: 2 } });
        await internals.invoke("event", "emit_to", { event: "ping", target: "elsewhere", payload: { n: 3 } });
        for (let i = 0; i < 100 && heard.length < 2; ++i) await settle(50);
        await internals.invoke("event", "unlisten", { event: "ping", id });
        await internals.invoke("event", "emit", { event: "ping", payload: { n: 4 } });
        await settle(500);
        return { id, heard };
    )js", 30s);
    ASSERT_TRUE(result) << "the page did not answer";
    auto const id = (*result)["id"];
    ASSERT_TRUE(id.is_number_unsigned()) << result->dump();
    EXPECT_EQ((*result)["heard"], json::array({
                                      { { "event", "ping" }, { "id", id }, { "payload", { { "n", 1 } } } },
                                      { { "event", "ping" }, { "id", id }, { "payload", { { "n", 2 } } } },
                                  }));
}

// A page that keeps calling while the view natively loads another: calls
// of the page that is leaving still arrive after the view's address names
// the next page, and possibly after the next page has committed. Each page
// writes its own address into every call, so the test knows who really
// sent it; no call may be allowed unless it was judged as coming from the
// page that sent it, and no remote page's call may be allowed at all.
// A service page turned hostile sends large and many calls at once: each
// gets the refusal it always got, and the window is as it was. How long
// the main loop stays away meanwhile is the page-call benchmark's --flood.
TEST_F(PageCalls, RefusedFloodsOfLargeCallsAreEachRefusedAndLeaveTheWindowAsItWas)
{
    auto const page = remote("/remote");
    ASSERT_NO_FATAL_FAILURE(open(page));
    // The fixture's observer would parse 200 MB of calls itself: this one
    // only counts who each was judged as and what it got.
    std::size_t judged_as_page = 0, allowed = 0;
    m_channel->set_observer([&](shell::gtk::PageCallRecord const& record) {
        judged_as_page += record.page_url == page;
        allowed += record.reply.outcome.has_value();
    });
    auto result = m_harness->call(R"js(
        const internals = window.__MIRTELO_INTERNALS__;
        const big = [];
        for (let i = 0; i < 510000; ++i) big.push(i % 10);
        const errors = new Map();
        const note = (error) => { const text = String(error && error.message); errors.set(text, (errors.get(text) || 0) + 1); };
        const calls = [];
        for (let i = 0; i < 200; ++i)
            calls.push(internals.invoke("window", "set_title", { title: "x", pad: big }).then(() => note({ message: "allowed" }), note));
        for (let i = 0; i < 2000; ++i)
            calls.push(internals.invoke("app", "version", { n: i }).then(() => note({ message: "allowed" }), note));
        await Promise.all(calls);
        return { size: JSON.stringify({ id: 1, module: "window", operation: "set_title", args: { title: "x", pad: big } }).length,
                 errors: Object.fromEntries(errors) };
    )js", 120s);
    ASSERT_TRUE(result) << "the page did not finish its calls";
    // Calls of about 1 MB, still under the channel's limit: refused for who
    // sent them, not for their size.
    EXPECT_GT((*result)["size"].get<std::size_t>(), 1000000u);
    EXPECT_LE((*result)["size"].get<std::size_t>(), MAX_PAGE_CALL_BYTES - 100);
    EXPECT_EQ((*result)["errors"], json({ { not_allowed_message("window", "set_title"), 200 },
                                          { not_allowed_message("app", "version"), 2000 } }));
    // Every one was judged as this page's, and refused.
    EXPECT_EQ(judged_as_page, 2200u);
    EXPECT_EQ(allowed, 0u);

    // The shell still answers, and the title is as it was.
    EXPECT_STREQ(gtk_window_get_title(m_harness->window()), "Mirtelo");
}

TEST_F(PageCalls, NoCallIsAllowedForAnyPageButTheOneThatSentIt)
{
    // Both pages call from their very start until they are gone.
    auto* flood = webkit_user_script_new(R"js((() => {
        const internals = window.__MIRTELO_INTERNALS__;
        if (!internals) return;
        const from = document.URL;
        const fire = () => { for (let i = 0; i < 8; ++i) internals.invoke("app", "version", { from }).catch(() => {}); };
        fire();
        setInterval(fire, 1);
    })();)js", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(m_harness->view()), flood);
    webkit_user_script_unref(flood);

    auto const remote_page = remote("/remote");
    auto const count = [&](auto const& predicate) {
        return static_cast<std::size_t>(std::count_if(m_decisions.begin(), m_decisions.end(), predicate));
    };
    auto const from_start_allowed = [&] {
        return count([](Decision const& d) { return d.allowed && d.from.starts_with(START_ADDRESS); });
    };
    auto const from_remote = [&] { return count([&](Decision const& d) { return d.from == remote_page; }); };

    constexpr int ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        auto const remote_before = from_remote();
        webkit_web_view_load_uri(m_harness->view(), remote_page.c_str());
        ASSERT_TRUE(run_until([&] { return from_remote() >= remote_before + 200; }, 20s)) << "round " << round;

        // The window's thread looks away for a moment, as it does when it is
        // busy: the remote page's calls in flight wait in the channel, and
        // are heard only once the view already names the start page.
        std::this_thread::sleep_for(50ms);
        auto const allowed_before = from_start_allowed();
        webkit_web_view_load_uri(m_harness->view(), START_ADDRESS);
        ASSERT_TRUE(run_until([&] { return from_start_allowed() >= allowed_before + 20; }, 20s)) << "round " << round;
    }

    std::size_t remote_after_switch = 0;
    std::size_t judged_as_gone = 0;
    for (auto const& decision : m_decisions) {
        if (decision.allowed) {
            EXPECT_EQ(decision.judged_as, decision.from) << "a call from " << decision.from << " was allowed as "
                                                         << decision.judged_as;
            EXPECT_TRUE(decision.from.starts_with(START_ADDRESS)) << "allowed for " << decision.from;
        }
        if (decision.from == remote_page && decision.view_uri.starts_with(START_ADDRESS))
            ++remote_after_switch;
        if (decision.judged_as.empty())
            ++judged_as_gone;
    }
    // The race happened in every round: the leaving remote page was still
    // heard while the view already named the start page.
    std::cout << m_decisions.size() << " calls; " << remote_after_switch
              << " from the remote page while the view named the start page; " << judged_as_gone
              << " from a page that had been replaced" << std::endl;
    RecordProperty("calls", static_cast<int>(m_decisions.size()));
    RecordProperty("remote_after_switch", static_cast<int>(remote_after_switch));
    RecordProperty("from_replaced_pages", static_cast<int>(judged_as_gone));
    EXPECT_GE(remote_after_switch, static_cast<std::size_t>(ROUNDS));
}

}
}
