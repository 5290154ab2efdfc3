/*
 * Checks two layers: path rules written as plain functions over text, and the dispatcher that
 * answers calls from a page. The path tests compare inputs with fixed answers and share no state.
 * The dispatcher tests go through call(), which wraps an operation in a keyed, numbered JSON
 * message, hands it over together with the page it is said to come from, and parses the formatted
 * reply. RecordingShell supplies the window, monitor and directory facts and keeps toggles and
 * event deliveries, so a test can check the reply and also what reached the shell. Listeners,
 * images and records last for one test, so the order of calls inside a test matters.
 */
#include "config.hpp"
#include "context.hpp"
#include "operations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace mirtelo;

namespace {

// Path rules.

struct OneArgCase {
    char const* path;
    char const* expected;
};

// Normalizing works on the text alone. A ".." cancels the component before it, is dropped at the
// root and is kept at the front of a relative path: "a/b/../../../c" loses b, then a, and the
// third ".." stays, giving "../c". A trailing slash survives ("a/../" gives "./"), a path that
// cancels out becomes ".", and three dots are an ordinary name.
TEST(Paths, Normalize)
{
    OneArgCase const cases[] = {
        { "", "." }, { ".", "." }, { "./", "./" }, { "/", "/" }, { "//", "/" }, { "a", "a" },
        { "a/", "a/" }, { "a//b", "a/b" }, { "/a/./b/", "/a/b/" }, { "a/../b", "b" }, { "a/..", "." },
        { "a/../", "./" }, { "../a", "../a" }, { "../../a/..", "../.." }, { "/..", "/" }, { "/../a/../..", "/" },
        { "a/b/../../../c", "../c" }, { "/a/b/c/../../d", "/a/d" }, { "...", "..." }, { "a/.../b", "a/.../b" },
    };
    // The input is printed in quotes so that a failure on the empty path can still be recognised.
    for (auto const& c : cases)
        EXPECT_EQ(paths::normalize(c.path), c.expected) << '"' << c.path << '"';
}

TEST(Paths, DirnameAndExtnameAndIsAbsolute)
{
    // Trailing slashes are dropped before the last component is cut off, and so are the slashes in
    // front of that component: "/a/b//c//" becomes "/a/b//c", then "/a/b". With no directory part
    // left the answer is ".", and the root is its own parent.
    OneArgCase const dirnames[] = {
        { "", "." }, { "a", "." }, { "a/", "." }, { "/", "/" }, { "//", "/" }, { "/a", "/" }, { "/a/", "/" },
        { "/a/b", "/a" }, { "/a/b/", "/a" }, { "a/b", "a" }, { "a//b", "a" }, { "//a", "/" }, { "/a/b//c//", "/a/b" },
    };
    for (auto const& c : dirnames)
        EXPECT_EQ(paths::dirname(c.path), c.expected) << '"' << c.path << '"';

    // The extension runs from the last dot of the last component, with trailing slashes ignored,
    // so "a.b/" has one and "a.b/c" has none. A dot that opens the name does not count
    // (".bashrc"), nor does the name "..", yet "..a" gives ".a" because its last dot is the second
    // character. A dot at the end gives just ".".
    OneArgCase const extnames[] = {
        { "index.html", ".html" }, { "/a/b.tar.gz", ".gz" }, { "a.", "." }, { "a", "" }, { ".bashrc", "" },
        { "..", "" }, { ".", "" }, { "", "" }, { "/", "" }, { "a.b/", ".b" }, { "a.b/c", "" }, { "..a", ".a" },
        { "a..", "." },
    };
    for (auto const& c : extnames)
        EXPECT_EQ(paths::extname(c.path), c.expected) << '"' << c.path << '"';

    // The leading slash decides, whatever follows it: "/a/.." is absolute without being normalized
    // first, and the empty path is not absolute.
    EXPECT_TRUE(paths::is_absolute("/"));
    EXPECT_TRUE(paths::is_absolute("/a/.."));
    EXPECT_FALSE(paths::is_absolute(""));
    EXPECT_FALSE(paths::is_absolute("a/b"));
    EXPECT_FALSE(paths::is_absolute("./a"));
}

TEST(Paths, Basename)
{
    struct Case {
        char const* path;
        // Empty means that nothing is to be removed.
        char const* suffix;
        char const* expected;
    };
    // The suffix is compared as plain text and needs no dot: "html" taken off "b.html" leaves
    // "b.". It is removed only from the very end, so ".htm" changes nothing, and only when some
    // name remains, so "b.html" minus "b.html" stays whole. The root stays "/" even when the
    // suffix is "/".
    Case const cases[] = {
        { "", "", "" }, { "/", "", "/" }, { "///", "", "/" }, { "a", "", "a" }, { "/a/b", "", "b" },
        { "/a/b/", "", "b" }, { "/a/b//", "", "b" }, { "a/b.html", ".html", "b" }, { "a/b.html", "b.html", "b.html" },
        { "a/b.html", ".htm", "b.html" }, { "a/b.html", "html", "b." }, { "/", "/", "/" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(paths::basename(c.path, c.suffix), c.expected) << '"' << c.path << "\" \"" << c.suffix << '"';
}

TEST(Paths, JoinAndResolve)
{
    struct Case {
        std::vector<std::string> parts;
        char const* joined;
        char const* resolved; // against /home/u
    };
    // The same parts go through both functions to show where they differ. Joining puts slashes
    // between the parts and normalizes, so a later "/b" is just another component: "/a", "/b", "c"
    // gives "/a/b/c". Resolving starts again at the last absolute part and gives "/b/c". Resolving
    // also drops a trailing slash that joining keeps, as "a/" with "/b/" shows. Empty parts are
    // skipped, and climbing above the root from /home/u stops at "/".
    Case const cases[] = {
        { {}, ".", "/home/u" },
        { { "" }, ".", "/home/u" },
        { { "a", "b" }, "a/b", "/home/u/a/b" },
        { { "a/", "/b/" }, "a/b/", "/b" },
        { { "/a", "b", "../c" }, "/a/c", "/a/c" },
        { { "/a", "/b", "c" }, "/a/b/c", "/b/c" },
        { { "a", "", "b" }, "a/b", "/home/u/a/b" },
        { { "..", "x" }, "../x", "/home/x" },
        { { "../../../.." }, "../../../..", "/" },
        { { "a", "/" }, "a/", "/" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(paths::join(c.parts), c.joined) << testing::PrintToString(c.parts);
        EXPECT_EQ(paths::resolve(c.parts, "/home/u"), c.resolved) << testing::PrintToString(c.parts);
    }
    // A relative path needs an absolute base. With no base, or with one that is itself relative,
    // there is no result rather than a guess; a path that is already absolute needs no base at
    // all.
    EXPECT_EQ(paths::resolve(std::vector<std::string> { "a" }, std::nullopt), std::nullopt);
    EXPECT_EQ(paths::resolve(std::vector<std::string> { "a" }, "relative/base"), std::nullopt);
    EXPECT_EQ(paths::resolve(std::vector<std::string> { "/a/" }, std::nullopt), "/a");
}

// The dispatcher, driven by messages as a page would send them.

constexpr std::array<std::uint8_t, 16> KEY { 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6 };

// A shell with one window "main" holding one web view "main", and two side
// by side monitors; it records what it is asked to do.
class RecordingShell final : public ShellFacts {
public:
    std::vector<std::string> window_labels() const override { return { "main" }; }

    std::optional<WindowFacts> window(std::string_view label) const override
    {
        // The missing value is what turns into the "no window labelled" error in the table below.
        if (label != "main")
            return std::nullopt;
        WindowFacts facts;
        facts.title = "Mirtelo";
        // The outer height is 50 more than the inner one, and the inner position lies 50 lower
        // than the outer one. The two pairs differ, so an operation that reads the wrong pair
        // fails its row.
        facts.inner_size = { 2048, 1300 };
        facts.outer_size = { 2048, 1350 };
        // The window covers x from 1900 to 3948: 20 columns on the left monitor and 2028 on the
        // right one. Its top left corner is on the left monitor, so a lookup by corner alone would
        // not give the answer that window_current_monitor expects.
        facts.outer_position = { 1900, 0 }; // mostly on the right-hand monitor
        facts.inner_position = { 1900, 50 };
        facts.scale_factor = 1.5;
        // Fullscreen is not set here, and window_is_fullscreen expects false, so that row relies
        // on the default of WindowFacts.
        facts.maximized = true;
        facts.theme = WindowTheme::Dark;
        return facts;
    }

    std::vector<WebviewFacts> webviews() const override { return { { "main", "main", { 0, 0 }, { 2048, 1300 } } }; }

    // The monitors touch at x = 1920 without overlapping. Each work area is 40 shorter than its
    // monitor, which keeps the two sizes apart in the replies, and the last value marks the
    // primary monitor.
    std::vector<Monitor> monitors() const override
    {
        return {
            { "left", { 0, 0 }, { 1920, 1080 }, { 0, 0 }, { 1920, 1040 }, 1.0, true },
            { "right", { 1920, 0 }, { 2560, 1440 }, { 1920, 0 }, { 2560, 1400 }, 1.5, false },
        };
    }

    std::optional<std::pair<double, double>> cursor_position() const override { return std::pair { 10.5, 20.0 }; }

    // The verb and the label are stored as one string, so a single comparison checks which toggle
    // ran, for which window, and in what order.
    Result<void> toggle_maximize(std::string_view label) override
    {
        toggled.push_back("maximize " + std::string(label));
        return {};
    }

    Result<void> toggle_devtools(std::string_view label) override
    {
        toggled.push_back("devtools " + std::string(label));
        return {};
    }

    // Keeps a copy, in the order of delivery; the event tests index into this list and rely on
    // that order.
    void deliver_event(EventDelivery const& delivery) override { deliveries.push_back(delivery); }

    // Gives the folders as a shell would report them. A kind without a folder ends in the "not
    // available on this platform" error, and "C:Pictures" must end there too, because it has a
    // drive but no slash after it.
    std::optional<std::string> directory(std::string_view kind) const override
    {
        if (kind == "home")
            return "/home/tester";
        if (kind == "appData")
            return "/home/tester/.local/share/com.mirtelo.desktop";
        // As the Windows shell names its folders.
        if (kind == "document")
            return "C:/Users/tester/Documents";
        if (kind == "picture")
            return "C:Pictures";
        return std::nullopt;
    }

    // The base for path.resolve: "x" and "y" become "/work/x/y".
    std::optional<std::string> current_directory() const override { return "/work"; }
    std::string shell_version() const override { return "9.9.9"; }

    std::vector<std::string> toggled;
    // Tests with several steps clear this before the next step, so that the counts they check
    // belong to one emit.
    std::vector<EventDelivery> deliveries;
};

// Fixture shared by the dispatcher tests. GoogleTest builds a new one for each test, so listeners,
// images and ids from one test cannot be seen by another. The dispatcher is declared after the
// context and the shell it is built from, and is therefore destroyed before them.
class Dispatcher : public testing::Test {
protected:
    void SetUp() override
    {
        auto built = make_context();
        // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test
        // goes on to use an empty dispatcher.
        ASSERT_TRUE(built.has_value()) << built.error().message;
        context.emplace(std::move(built).value());
        // The context must be in place first, since the dispatcher is built from it. The last
        // argument is the built-in origin: START_PAGE counts as belonging to it, SERVICE_PAGE does
        // not.
        dispatcher.emplace(*context, shell, KEY, CUSTOM_SCHEME_CONTENT_ORIGIN);
    }

    // Sends one call and returns the reply as the page would read it.
    Json call(std::optional<std::string> module, std::string operation, Json args = Json::object(),
        PageSource const& source = START_PAGE)
    {
        // The message is dumped to text and the reply is parsed from text, so each call also
        // exercises the JSON form in both directions. The id goes up with every call, which lets
        // the check below notice a reply that belongs to another call.
        Json message { { "key", channel_key_hex(KEY) }, { "id", ++last_id }, { "operation", operation }, { "args", args } };
        // Without a module the key is left out altogether; that is how an operation of the
        // application itself is named.
        if (module)
            message["module"] = *module;
        auto reply = Json::parse(format_reply(dispatcher->handle_message(message.dump(), source)));
        EXPECT_EQ(reply["id"], last_id);
        return reply;
    }

    static constexpr PageSource START_PAGE { "main", "main", "app://localhost/" };
    // Has the same window and web view labels as START_PAGE, so only the address can explain a
    // different answer.
    static constexpr PageSource SERVICE_PAGE { "main", "main", "https://mirtelo.com/login?desktop=1" };

    // Optional because the context can fail to build; it is filled in SetUp, where that failure
    // can be reported.
    std::optional<AppContext> context;
    RecordingShell shell;
    std::optional<PageCallDispatcher> dispatcher;
    std::uint64_t last_id { 0 };
};

// A reply that succeeded, or that lacks "ok", gives a fixed text instead of an exception, so a
// comparison with the expected error fails with something readable.
std::string error_of(Json const& reply)
{
    return reply.value("ok", true) ? std::string("(no error)") : reply["error"].get<std::string>();
}

struct OperationCase {
    // Becomes part of the test name, so it has to be unique in the table and may hold only
    // letters, digits and underscores.
    char const* name;
    char const* module; // nullptr: an operation of the application
    char const* operation;
    // JSON text, parsed before the call; "{}" stands for a call without arguments.
    char const* args;
    bool ok;
    // An owning string, because the app_identifier row puts its text together at run time.
    std::string expect; // the result as JSON text, or the error text
};

// Each row runs as a test of its own with a new fixture, so rows may be added, removed or
// reordered freely.
class DispatcherTable : public Dispatcher, public testing::WithParamInterface<OperationCase> { };

TEST_P(DispatcherTable, AnswersTheStartPage)
{
    auto const& c = GetParam();
    auto reply = call(c.module ? std::optional<std::string>(c.module) : std::nullopt, c.operation, Json::parse(c.args));
    // Fatal, because the lines below read either the result or the error, and a reply of the wrong
    // kind would only add a confusing second failure.
    ASSERT_EQ(reply["ok"], c.ok) << reply.dump();
    // Both sides are compared as parsed JSON, so key order and the line breaks inside the longer
    // rows do not matter.
    if (c.ok)
        EXPECT_EQ(reply["result"], Json::parse(c.expect)) << reply.dump();
    else
        EXPECT_EQ(error_of(reply), c.expect);
}

// Refusals come in kinds with different wording: "not allowed", "not supported on this platform",
// and a named argument that is missing or wrong. Some rows sit on an edge. The point (100, 1079.5)
// is still on the left monitor, which is 1080 high, while x = -1 is on none and gives null. An
// image of 2 by 1 needs 8 bytes, so 4 are refused; with both sides at 4294967295 the byte count no
// longer fits in 64 bits. In dir_escape, "a/../../etc" climbs one level above the home folder.
INSTANTIATE_TEST_SUITE_P(Table, DispatcherTable, testing::Values(
    OperationCase { "app_name", "app", "name", "{}", true, R"("Mirtelo")" },
    OperationCase { "app_version", "app", "version", "{}", true, R"("0.1.4")" },
    OperationCase { "app_identifier", "app", "identifier", "{}", true, "\"" + service_identity().application_identifier + "\"" },
    OperationCase { "app_shell_version", "app", "shell_version", "{}", true, R"("9.9.9")" },
    OperationCase { "app_bundle_type", "app", "bundle_type", "{}", true, "null" },
    OperationCase { "app_multiple_windows", "app", "supports_multiple_windows", "{}", true, "true" },
    OperationCase { "window_title", "window", "title", "{}", true, R"("Mirtelo")" },
    OperationCase { "window_title_by_label", "window", "title", R"({"label":"main"})", true, R"("Mirtelo")" },
    OperationCase { "window_title_unknown_label", "window", "title", R"({"label":"other"})", false,
        R"(window.title: no window labelled "other")" },
    OperationCase { "window_inner_size", "window", "inner_size", "{}", true, R"({"width":2048,"height":1300})" },
    OperationCase { "window_outer_position", "window", "outer_position", "{}", true, R"({"x":1900,"y":0})" },
    OperationCase { "window_is_maximized", "window", "is_maximized", "{}", true, "true" },
    OperationCase { "window_is_fullscreen", "window", "is_fullscreen", "{}", true, "false" },
    OperationCase { "window_scale_factor", "window", "scale_factor", "{}", true, "1.5" },
    OperationCase { "window_theme", "window", "theme", "{}", true, R"("dark")" },
    OperationCase { "window_all", "window", "get_all_windows", "{}", true, R"(["main"])" },
    OperationCase { "window_cursor", "window", "cursor_position", "{}", true, R"({"x":10.5,"y":20.0})" },
    OperationCase { "window_primary_monitor", "window", "primary_monitor", "{}", true,
        R"({"name":"left","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},
            "work_area":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scale_factor":1.0})" },
    OperationCase { "window_current_monitor", "window", "current_monitor", "{}", true,
        R"({"name":"right","position":{"x":1920,"y":0},"size":{"width":2560,"height":1440},
            "work_area":{"position":{"x":1920,"y":0},"size":{"width":2560,"height":1400}},"scale_factor":1.5})" },
    OperationCase { "window_monitor_from_point", "window", "monitor_from_point", R"({"x":100,"y":1079.5})", true,
        R"({"name":"left","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},
            "work_area":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scale_factor":1.0})" },
    OperationCase { "window_monitor_from_nowhere", "window", "monitor_from_point", R"({"x":-1,"y":0})", true, "null" },
    OperationCase { "window_monitor_from_text", "window", "monitor_from_point", R"({"x":"1","y":0})", false,
        R"(window.monitor_from_point: argument "x" is not a number)" },
    OperationCase { "window_monitors", "window", "available_monitors", "{}", true, R"([
        {"name":"left","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},
         "work_area":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scale_factor":1.0},
        {"name":"right","position":{"x":1920,"y":0},"size":{"width":2560,"height":1440},
         "work_area":{"position":{"x":1920,"y":0},"size":{"width":2560,"height":1400}},"scale_factor":1.5}])" },
    OperationCase { "window_activity_name", "window", "activity_name", "{}", false,
        "window.activity_name is not supported on this platform" },
    OperationCase { "window_set_title", "window", "set_title", R"({"title":"x"})", false, "window.set_title not allowed" },
    OperationCase { "window_close", "window", "close", "{}", false, "window.close not allowed" },
    OperationCase { "webview_create", "webview", "create_webview", "{}", false, "webview.create_webview not allowed" },
    OperationCase { "webview_all", "webview", "get_all_webviews", "{}", true, R"([{"label":"main","window_label":"main"}])" },
    OperationCase { "webview_size", "webview", "webview_size", "{}", true, R"({"width":2048,"height":1300})" },
    OperationCase { "webview_position", "webview", "webview_position", "{}", true, R"({"x":0,"y":0})" },
    OperationCase { "menu_new", "menu", "new", "{}", false, "menu.new is not supported on this platform" },
    OperationCase { "tray_new", "tray", "new", "{}", false, "tray.new is not supported on this platform" },
    OperationCase { "application_operation", nullptr, "greet", "{}", false,
        "greet not handled: the application has no operations of its own" },
    OperationCase { "path_join", "path", "join", R"({"paths":["a","../b","c/"]})", true, R"("b/c/")" },
    OperationCase { "path_join_not_strings", "path", "join", R"({"paths":["a",1]})", false,
        R"(path.join: argument "paths" is not a list of strings)" },
    OperationCase { "path_resolve", "path", "resolve", R"({"paths":["x","y"]})", true, R"("/work/x/y")" },
    OperationCase { "path_normalize", "path", "normalize", R"({"path":"/a/../b/./c"})", true, R"("/b/c")" },
    OperationCase { "path_basename", "path", "basename", R"({"path":"/a/b.png","ext":".png"})", true, R"("b")" },
    OperationCase { "path_dirname", "path", "dirname", R"({"path":"/a/b.png"})", true, R"("/a")" },
    OperationCase { "path_extname", "path", "extname", R"({"path":"/a/b.png"})", true, R"(".png")" },
    OperationCase { "path_is_absolute", "path", "is_absolute", R"({"path":"a"})", true, "false" },
    OperationCase { "path_missing_argument", "path", "dirname", "{}", false, R"(path.dirname: argument "path" is missing)" },
    OperationCase { "dir_home", "path", "resolve_directory", R"({"directory":"home"})", true, R"("/home/tester")" },
    OperationCase { "dir_app_data", "path", "resolve_directory", R"({"directory":"appData","path":"a/./b/"})", true,
        R"("/home/tester/.local/share/com.mirtelo.desktop/a/b")" },
    OperationCase { "dir_drive", "path", "resolve_directory", R"({"directory":"document","path":"a/./b/"})", true,
        R"("C:/Users/tester/Documents/a/b")" },
    OperationCase { "dir_drive_root", "path", "resolve_directory", R"({"directory":"document"})", true,
        R"("C:/Users/tester/Documents")" },
    OperationCase { "dir_drive_escape", "path", "resolve_directory", R"({"directory":"document","path":"../../../x"})", false,
        R"(path.resolve_directory: argument "path" leaves the directory)" },
    // Relative to a drive's current folder: no fixed place.
    OperationCase { "dir_drive_relative", "path", "resolve_directory", R"({"directory":"picture"})", false,
        "path.resolve_directory: the picture directory is not available on this platform" },
    OperationCase { "dir_escape", "path", "resolve_directory", R"({"directory":"home","path":"a/../../etc"})", false,
        R"(path.resolve_directory: argument "path" leaves the directory)" },
    OperationCase { "dir_absolute", "path", "resolve_directory", R"({"directory":"home","path":"/etc"})", false,
        R"(path.resolve_directory: argument "path" leaves the directory)" },
    OperationCase { "dir_unavailable", "path", "resolve_directory", R"({"directory":"font"})", false,
        "path.resolve_directory: the font directory is not available on this platform" },
    OperationCase { "dir_unknown", "path", "resolve_directory", R"({"directory":"Home"})", false,
        R"(path.resolve_directory: argument "directory" is not a known directory kind)" },
    OperationCase { "image_from_bytes", "image", "from_bytes", R"({"bytes":[137,80,78,71]})", false,
        "image.from_bytes: decoding images is not supported on this platform" },
    OperationCase { "image_bad_size", "image", "new", R"({"rgba":[1,2,3,4],"width":2,"height":1})", false,
        "image.new: the image is empty, too large, or its size does not match its pixels" },
    OperationCase { "image_huge_size", "image", "new", R"({"rgba":[],"width":4294967295,"height":4294967295})", false,
        "image.new: the image is empty, too large, or its size does not match its pixels" },
    OperationCase { "image_not_bytes", "image", "new", R"({"rgba":[256],"width":1,"height":1})", false,
        R"(image.new: argument "rgba" is not a list of bytes)" },
    OperationCase { "resources_close_unknown", "resources", "close", R"({"rid":12345})", false,
        "resources.close: no resource with id 12345" }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

// Permission is settled before anything else. From the start page menu.new is "not supported";
// here it is "not allowed", and event.listen without arguments gets the same answer instead of a
// complaint about a missing one.
TEST_F(Dispatcher, ServicePagesAreRefusedEveryCall)
{
    std::pair<char const*, char const*> const calls[] = {
        { "window", "title" }, { "window", "inner_size" }, { "window", "is_maximized" }, { "event", "listen" },
        { "event", "emit" }, { "app", "version" }, { "path", "join" }, { "menu", "new" },
    };
    for (auto const& [module, operation] : calls) {
        auto reply = call(std::string(module), operation, Json::object(), SERVICE_PAGE);
        EXPECT_EQ(error_of(reply), std::string(module) + "." + operation + " not allowed");
    }
    // Without a module the error names the bare operation, with no dot in front.
    EXPECT_EQ(error_of(call(std::nullopt, "greet", Json::object(), SERVICE_PAGE)), "greet not allowed");
    // The refused event.emit must not have reached the shell either.
    EXPECT_TRUE(shell.deliveries.empty());
}

TEST_F(Dispatcher, TheRecordedPageDecidesNotTheMessage)
{
    // A page on another origin, or in another window, gains nothing by
    // naming the built-in origin anywhere in its message.
    PageSource const other_window { "other", "other", "app://localhost/" };
    // The argument names the window "main", but the page is recorded as living in "other", and the
    // recorded place is what counts.
    EXPECT_EQ(error_of(call(std::string("window"), "title", Json { { "label", "main" } }, other_window)),
        "window.title not allowed");
    // This address begins with the same characters as the built-in origin, so a comparison by
    // prefix would accept it; the host has to match as a whole.
    PageSource const lookalike { "main", "main", "app://localhost.evil/" };
    EXPECT_EQ(error_of(call(std::string("app"), "version", Json::object(), lookalike)), "app.version not allowed");
}

// Covers text that is not JSON, a message without a key and a message with a key other than KEY.
// The last two do carry an id, yet it is not repeated in the reply.
TEST_F(Dispatcher, MalformedMessagesAreAnsweredWithoutAnId)
{
    for (std::string message : { std::string("{"), std::string(R"({"id":1,"operation":"x"})"),
             std::string(R"({"key":"00000000000000000000000000000000","id":1,"operation":"x"})") }) {
        // Goes straight to the dispatcher, because call() would add the right key and expect the
        // id to come back.
        auto reply = dispatcher->handle_message(message, START_PAGE);
        EXPECT_FALSE(reply.id.has_value());
        ASSERT_FALSE(reply.outcome.has_value());
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix and leaves the rest of the text open.
        EXPECT_EQ(reply.outcome.error().message.rfind("page call refused: ", 0), 0u) << reply.outcome.error().message;
    }
}

TEST_F(Dispatcher, TogglesReachTheShell)
{
    // No label is given, so the toggle applies to the window of the calling page, as the recorded
    // "main" shows.
    EXPECT_EQ(call(std::string("window"), "internal_toggle_maximize")["ok"], true);
    EXPECT_EQ(call(std::string("webview"), "internal_toggle_devtools")["ok"], true);
    EXPECT_EQ(shell.toggled, (std::vector<std::string> { "maximize main", "devtools main" }));
    // The reply is ignored on purpose; the unchanged count of two shows that the refused call
    // never got to the shell.
    call(std::string("window"), "internal_toggle_maximize", Json::object(), SERVICE_PAGE);
    EXPECT_EQ(shell.toggled.size(), 2u);
}

TEST_F(Dispatcher, ImagesLiveInTheResourceTableUntilClosed)
{
    // Two pixels in one row, four bytes each, make the 8 bytes that the size check asks for. The
    // result is the id under which later calls find the image.
    auto created = call(std::string("image"), "new", Json { { "rgba", { 1, 2, 3, 4, 5, 6, 7, 8 } }, { "width", 2 }, { "height", 1 } });
    ASSERT_EQ(created["ok"], true) << created.dump();
    auto rid = created["result"];
    EXPECT_EQ(call(std::string("image"), "size", Json { { "rid", rid } })["result"], (Json { { "width", 2 }, { "height", 1 } }));
    EXPECT_EQ(call(std::string("image"), "rgba", Json { { "rid", rid } })["result"], (Json { 1, 2, 3, 4, 5, 6, 7, 8 }));

    // Another web view's page cannot reach it.
    PageSource const side { "main", "side", "app://localhost/" };
    // The side view shares the window "main" and the built-in origin, so it is the web view label
    // that keeps the two apart.
    EXPECT_EQ(call(std::string("image"), "size", Json { { "rid", rid } }, side)["ok"], false);

    // Closing frees the id: the image can no longer be read, and closing it a second time is an
    // error, not a silent success.
    EXPECT_EQ(call(std::string("resources"), "close", Json { { "rid", rid } })["ok"], true);
    EXPECT_EQ(call(std::string("image"), "size", Json { { "rid", rid } })["ok"], false);
    EXPECT_EQ(call(std::string("resources"), "close", Json { { "rid", rid } })["ok"], false);

    auto again = call(std::string("image"), "new", Json { { "rgba", { 0, 0, 0, 0 } }, { "width", 1 }, { "height", 1 } });
    // The label is that of the web view. Its images go without a close call, so a page loaded
    // there later cannot use ids left over from the one before.
    dispatcher->page_gone("main");
    EXPECT_EQ(call(std::string("image"), "size", Json { { "rid", again["result"] } })["ok"], false);
}

TEST_F(Dispatcher, EventsReachTheListenersTheyAreMeantFor)
{
    // The handler is a number chosen by the page and handed back with each delivery; the result of
    // listen is a separate id, needed for unlisten.
    auto first = call(std::string("event"), "listen", Json { { "event", "ready" }, { "handler", 1 } });
    auto second = call(std::string("event"), "listen", Json { { "event", "ready" }, { "handler", 2 }, { "target", "panel" } });
    auto other = call(std::string("event"), "listen", Json { { "event", "other" }, { "handler", 3 } });
    ASSERT_TRUE(first["ok"] && second["ok"] && other["ok"]);

    // An emit without a target reaches all listeners for that event name, including the one bound
    // to "panel", in the order they were added. The listener for "other" stays silent, hence two
    // deliveries.
    call(std::string("event"), "emit", Json { { "event", "ready" }, { "payload", { { "n", 1 } } } });
    ASSERT_EQ(shell.deliveries.size(), 2u);
    EXPECT_EQ(shell.deliveries[0].webview_label, "main");
    EXPECT_EQ(shell.deliveries[0].handler, 1u);
    // The delivered event carries the id of the listener, so the same emit differs between its
    // recipients.
    EXPECT_EQ(shell.deliveries[0].event, (Json { { "event", "ready" }, { "id", first["result"] }, { "payload", { { "n", 1 } } } }));
    EXPECT_EQ(shell.deliveries[1].handler, 2u);

    shell.deliveries.clear();
    // A targeted emit is narrower: handler 1, which was registered without a target, gets nothing.
    // The payload left out here reads as null.
    call(std::string("event"), "emit_to", Json { { "target", "panel" }, { "event", "ready" } });
    ASSERT_EQ(shell.deliveries.size(), 1u);
    EXPECT_EQ(shell.deliveries[0].handler, 2u);
    EXPECT_EQ(shell.deliveries[0].event["payload"], nullptr);

    shell.deliveries.clear();
    // Takes the event name together with the id from listen. Handler 2 listens for the same event
    // and must stay.
    call(std::string("event"), "unlisten", Json { { "event", "ready" }, { "id", first["result"] } });
    call(std::string("event"), "emit", Json { { "event", "ready" } });
    ASSERT_EQ(shell.deliveries.size(), 1u);
    EXPECT_EQ(shell.deliveries[0].handler, 2u);

    // When the page goes, nothing it listened for reaches the next one.
    shell.deliveries.clear();
    // Handlers 2 and 3 are still registered at this point, so both events are sent to show that
    // each of them is gone.
    dispatcher->page_gone("main");
    call(std::string("event"), "emit", Json { { "event", "ready" } });
    call(std::string("event"), "emit", Json { { "event", "other" } });
    EXPECT_TRUE(shell.deliveries.empty());

    // The name is checked even though the handler is valid, and the call below has a valid name
    // but no handler, so each error has a single cause.
    EXPECT_EQ(error_of(call(std::string("event"), "listen", Json { { "event", "no spaces" }, { "handler", 1 } })),
        R"(event.listen: argument "event" is not a valid event name)");
    EXPECT_EQ(error_of(call(std::string("event"), "listen", Json { { "event", "x" } })),
        R"(event.listen: argument "handler" is missing)");
}

TEST_F(Dispatcher, ApplicationListenersAreKeptAndRemoved)
{
    // Application listeners have a register and remove pair of their own; removal needs the event
    // name as well as the id returned here.
    auto id = call(std::string("app"), "register_listener", Json { { "event", "back" }, { "handler", 4 } });
    ASSERT_EQ(id["ok"], true) << id.dump();
    EXPECT_EQ(call(std::string("app"), "remove_listener", Json { { "event", "back" }, { "id", id["result"] } })["ok"], true);
    // Application events never reach the page-event listeners.
    call(std::string("event"), "emit", Json { { "event", "back" } });
    EXPECT_TRUE(shell.deliveries.empty());
}

// Fixes only that a limit exists, not its value: one of at most 1000 calls has to be refused, so
// up to 999 entries may be held. The loops stop at the first refusal, and nothing is closed in
// between, since a freed entry could keep the limit from being reached.
TEST_F(Dispatcher, ListenersAndResourcesAreBounded)
{
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i)
        refused = !call(std::string("event"), "listen", Json { { "event", "e" }, { "handler", i } })["ok"].get<bool>();
    EXPECT_TRUE(refused);
    refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
        // One pixel of four bytes is the smallest image the size check accepts, which keeps the
        // loop cheap.
        refused = !call(std::string("image"), "new", Json { { "rgba", { 0, 0, 0, 0 } }, { "width", 1 }, { "height", 1 } })["ok"]
                       .get<bool>();
    }
    EXPECT_TRUE(refused);
}

}
