// Things dropped on the real window, dragged with the real pointer (X events
// through the server) from a small window of the test's own, the way a file
// comes from a file manager or a link from a browser. Dropped where the page
// takes nothing, a file, a link or text leaves the page exactly as it was:
// the same document, nothing loaded, nothing requested. A file input gets
// the file, and a drop zone the drop.

#include "loopback_server.hpp"
#include "window_harness.hpp"

#include "lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirtelo::test {
namespace {

using namespace std::chrono_literals;
using shell::PageLoadEvent;
namespace fs = std::filesystem;

constexpr char const* DROP_PAGE = R"html(<!doctype html><meta charset="utf-8"><title>drops</title>
    <style>
    body { margin: 0; }
    #empty { position: absolute; left: 40px; top: 40px; width: 300px; height: 200px; }
    #zone { position: absolute; left: 600px; top: 40px; width: 240px; height: 200px; background: #ccd; }
    #picker { position: absolute; left: 40px; top: 300px; }
    </style>
    <div id="empty">nothing here takes a drop</div>
    <div id="zone">drop zone</div>
    <input id="picker" type="file">
    <script>
    window.marker = Math.random();
    window.seen = [];
    // What of the drag the page has heard, never answering it.
    window.heard = [];
    for (const type of ["dragenter", "dragover"])
        document.addEventListener(type, () => heard.push(type));
    const zone = document.getElementById("zone");
    zone.addEventListener("dragenter", (event) => event.preventDefault());
    zone.addEventListener("dragover", (event) => event.preventDefault());
    zone.addEventListener("drop", (event) => { event.preventDefault(); seen.push("zone"); });
    document.getElementById("picker").addEventListener("change", (event) => {
        for (const file of event.target.files)
            file.text().then((text) => seen.push("picker " + file.name + " " + text.trim()));
    });
    </script>)html";

std::string read_all(fs::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The drag source: a program of the test's own (drag_source.py), so that
// the drag between it and the window is the X server's, as a user's is.
class DragSource {
public:
    DragSource(fs::path folder, char const* kind, std::string const& value)
        : m_state(folder / "state")
        , m_program({ MIRTELO_DRAG_SOURCE, folder.string(), kind, value })
    {
    }

    bool started() const { return m_program.started(); }
    bool said(std::string_view line) const { return read_all(m_state).find(std::string(line) + "\n") != std::string::npos; }

    // Where it is on the screen, once it is there.
    std::optional<ScreenRect> where() const
    {
        std::istringstream in(read_all(m_state));
        std::string word;
        ScreenRect rect;
        while (in >> word) {
            if (word == "shown" && in >> rect.x >> rect.y >> rect.width >> rect.height)
                return rect;
        }
        return std::nullopt;
    }

private:
    fs::path m_state;
    Child m_program;
};

std::string navigation_target(WebKitPolicyDecision* decision)
{
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

// Every navigation decision the engine asks of the window, and those that
// the window's own handlers let go on: the watch's handler runs after them,
// and is not reached once one of them has ignored the navigation.
class PolicyWatch {
public:
    explicit PolicyWatch(WebKitWebView* view)
        : m_view(view)
        , m_signal(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW))
        , m_hook(g_signal_add_emission_hook(m_signal, 0, note_asked, this, nullptr))
        , m_handler(g_signal_connect(view, "decide-policy", G_CALLBACK(note_let_through), this))
    {
    }
    ~PolicyWatch()
    {
        g_signal_handler_disconnect(m_view, m_handler);
        g_signal_remove_emission_hook(m_signal, m_hook);
    }
    PolicyWatch(PolicyWatch const&) = delete;
    PolicyWatch& operator=(PolicyWatch const&) = delete;

    std::vector<std::string> asked;
    std::vector<std::string> let_through;

private:
    static gboolean note_asked(GSignalInvocationHint*, guint count, GValue const* values, gpointer data)
    {
        if (count >= 3 && g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<PolicyWatch*>(data)->asked.push_back(navigation_target(WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]))));
        return TRUE;
    }

    static gboolean note_let_through(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            static_cast<PolicyWatch*>(data)->let_through.push_back(navigation_target(decision));
        return FALSE;
    }

    WebKitWebView* m_view;
    guint m_signal;
    gulong m_hook;
    gulong m_handler;
};

bool contains(std::vector<std::string> const& list, std::string const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// What a drop must have come to.
enum class Outcome {
    // The engine would have followed it: the window refused that, and
    // the page is as it was.
    Refused,
    // The same, where the engine follows it at all: a file dropped the
    // moment the page has heard the drag over it is now and then left
    // alone by the engine itself (no navigation is asked for); the page is
    // as it was either way.
    RefusedIfFollowed,
    // Nothing on the page takes text; the engine does nothing with it.
    Ignored,
    PickerGotTheFile,
    ZoneGotTheDrop,
};

enum class Payload { File, ForeignLink, ServiceLink, LinkAsTyped, Text };

struct DropCase {
    char const* name;
    Payload payload;
    char const* onto; // the element it is dropped on
    Outcome outcome;
};

std::ostream& operator<<(std::ostream& out, DropCase const& c) { return out << c.name; }

class Drops : public testing::TestWithParam<DropCase> {
protected:
    void SetUp() override
    {
        m_server.answer("/drops", html_page(DROP_PAGE));
        m_server.answer("/inbox", html_page("<!doctype html><p>the service's inbox</p>"));
        m_server.answer("/elsewhere", html_page("<!doctype html><p>another site</p>"));
        m_file = fs::path(g_get_home_dir()) / "nota de reunião.txt";
        std::ofstream(m_file) << "pauta\n";
    }

    // The address or text the source hands out, and the address the engine
    // would go to with it.
    std::pair<std::string, std::string> payload(Payload kind) const
    {
        switch (kind) {
        case Payload::File: {
            gchar* uri = g_filename_to_uri(m_file.c_str(), nullptr, nullptr);
            std::string const address(uri ? uri : "");
            g_free(uri);
            return { address, address };
        }
        case Payload::ForeignLink:
            return { m_server.url(REFUSED_LOOPBACK, "/elsewhere"), m_server.url(REFUSED_LOOPBACK, "/elsewhere") };
        case Payload::ServiceLink:
            return { m_server.url(ADMITTED_LOOPBACK, "/inbox"), m_server.url(ADMITTED_LOOPBACK, "/inbox") };
        case Payload::LinkAsTyped:
            // Not as the engine writes it: upper case, no path.
            return { "HTTP://127.0.0.2:" + std::to_string(m_server.port()), m_server.url(REFUSED_LOOPBACK, "/") };
        case Payload::Text:
            return { "uma nota qualquer", "" };
        }
        return {};
    }

    // The middle of the page's element, on the screen.
    std::optional<std::pair<int, int>> centre_of(WindowHarness& harness, char const* id)
    {
        auto centre = harness.call("const r = document.getElementById(\"" + std::string(id)
            + "\").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
        if (!centre || !centre->is_array() || centre->size() != 2)
            return std::nullopt;
        auto const area = client_area_on_screen(harness.window());
        return std::pair { area.x + static_cast<int>((*centre)[0].get<double>()), area.y + static_cast<int>((*centre)[1].get<double>()) };
    }

    fs::path m_file;
    LoopbackServer m_server;
};

TEST_P(Drops, WhatThePageDoesNotTakeChangesNothing)
{
    auto const& c = GetParam();
    auto harness = WindowHarness::start(make_page_load_guard(), make_navigation_guard(), make_user_navigation_policy());
    ASSERT_TRUE(harness->settle_on_start_page(20s));

    auto const url = m_server.url(ADMITTED_LOOPBACK, "/drops");
    ASSERT_TRUE(harness->open_and_settle(url));
    auto const marker = harness->call("return window.marker;");
    ASSERT_TRUE(marker && marker->is_number());
    auto const target = centre_of(*harness, c.onto);
    ASSERT_TRUE(target);

    auto const [handed, followed] = payload(c.payload);
    auto const folder = fs::path(g_get_home_dir()) / "drag-source";
    fs::create_directories(folder);
    DragSource source(folder, c.payload == Payload::Text ? "text" : "uri", handed);
    ASSERT_TRUE(source.started());
    std::optional<ScreenRect> from;
    ASSERT_TRUE(run_until([&] { return (from = source.where()).has_value(); }, 20s)) << "the drag source never came up";

    PolicyWatch policy(harness->view());
    auto const loads_before = harness->loads().size();
    auto const requests_before = m_server.requests();
    auto const held_before = harness->held_moves_to_login();

    // Pressed on the source and moved past the drag threshold.
    ASSERT_TRUE(move_pointer(from->x + from->width / 2, from->y + from->height / 2));
    ASSERT_EQ(run_command({ "xdotool", "mousedown", "1" }).exit_status, 0);
    ASSERT_TRUE(move_pointer(from->x + from->width / 2 - 30, from->y + from->height / 2 - 30));
    ASSERT_TRUE(run_until([&] { return source.said("begun"); }, 10s)) << "the drag never began";
    // Carried onto the element in small moves, each made once the page has
    // heard the last and the view's answer to it is out to the source,
    // which tells the view of no move before that answer. The engine tells
    // the page that the drag came in (again when its data has come), then,
    // at the next move, that it is over the element, where a drop zone says
    // that it takes it; it is let go there.
    auto const heard = [&] {
        auto const events = harness->call("return heard;", 2000ms);
        return events && events->is_array() ? *events : nlohmann::json::array();
    };
    bool over_the_element = true;
    std::size_t moves = 0;
    for (auto const& [dx, dy] : { std::pair { 0, 0 }, std::pair { 4, 4 }, std::pair { 0, 0 } }) {
        gdk_display_sync(gdk_display_get_default());
        ASSERT_TRUE(move_pointer(target->first + dx, target->second + dy));
        ++moves;
        over_the_element = run_until([&] { return heard().size() >= moves; }, 10s);
        if (!over_the_element || heard().back() == "dragover")
            break;
    }
    over_the_element = over_the_element && heard().back() == "dragover";
    gdk_display_sync(gdk_display_get_default());
    ASSERT_EQ(run_command({ "xdotool", "mouseup", "1" }).exit_status, 0);
    ASSERT_TRUE(over_the_element) << "the page never heard the drag over the element: " << heard().dump();
    ASSERT_TRUE(run_until([&] { return source.said("ended"); }, 10s)) << "the drag never ended";

    switch (c.outcome) {
    case Outcome::Refused:
        ASSERT_TRUE(run_until([&] { return contains(policy.asked, followed); }, 10s))
            << "the engine never tried to follow the drop to " << followed << "; it asked for " << testing::PrintToString(policy.asked);
        EXPECT_FALSE(contains(policy.let_through, followed)) << "the window let the drop navigate";
        break;
    case Outcome::RefusedIfFollowed:
        // The page's process has handled the drop once it answers again.
        ASSERT_TRUE(harness->call("return 0;"));
        EXPECT_FALSE(contains(policy.let_through, followed)) << "the window let the drop navigate";
        break;
    case Outcome::Ignored:
        break;
    case Outcome::PickerGotTheFile:
        EXPECT_TRUE(run_until([&] {
            return harness->call("return seen;", 2000ms) == nlohmann::json::array({ "picker " + m_file.filename().string() + " pauta" });
        }, 10s)) << harness->call("return seen;").value_or(nullptr).dump();
        break;
    case Outcome::ZoneGotTheDrop:
        EXPECT_TRUE(run_until([&] { return harness->call("return seen;", 2000ms) == nlohmann::json::array({ "zone" }); }, 10s))
            << harness->call("return seen;").value_or(nullptr).dump();
        break;
    }

    // The same document, at the same address, with nothing loaded and
    // nothing asked of any server since the drag began.
    EXPECT_EQ(harness->call("return window.marker;"), marker);
    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), url.c_str());
    EXPECT_EQ(harness->loads().size(), loads_before);
    EXPECT_EQ(m_server.requests(), requests_before);
    EXPECT_EQ(harness->held_moves_to_login(), held_before);
}

INSTANTIATE_TEST_SUITE_P(Table, Drops, testing::Values(
    DropCase { "FileOutsideAnyDropZone", Payload::File, "empty", Outcome::RefusedIfFollowed },
    DropCase { "ForeignLinkOutsideAnyDropZone", Payload::ForeignLink, "empty", Outcome::Refused },
    DropCase { "ServiceLinkOutsideAnyDropZone", Payload::ServiceLink, "empty", Outcome::Refused },
    DropCase { "LinkNotAsTheEngineWritesIt", Payload::LinkAsTyped, "empty", Outcome::Refused },
    DropCase { "TextOutsideAnyDropZone", Payload::Text, "empty", Outcome::Ignored },
    DropCase { "FileOnAFileInput", Payload::File, "picker", Outcome::PickerGotTheFile },
    DropCase { "FileOnADropZone", Payload::File, "zone", Outcome::ZoneGotTheDrop }),
    [](auto const& test) { return std::string(test.param.name); });

}
}
