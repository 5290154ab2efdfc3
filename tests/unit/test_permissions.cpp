/*
 * Checks which calls a page may make into the shell, from the catalogue of permissions to the
 * decision on one call. Grants name permissions in the catalogue and are built into tables keyed
 * by module and operation; a check then looks up the key and matches its entries against the
 * caller's labels and origin. Most tests read one shared set of tables that is built on first use
 * and not changed, and those that need other grants build their own. The last tables cover what
 * that decision rests on: label patterns, telling a local address from a remote one, and the path
 * of a request for built-in content.
 */
#include "context.hpp"
#include "permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace mirtelo;

namespace {

// Builds the tables once, on the first call, and gives every later caller the same object, so
// tests must treat it as read-only. If building fails it throws with the error's message, which
// fails the calling test; the static then stays unset and the next call tries again.
PermissionTables const& client_tables()
{
    static PermissionTables const tables = [] {
        auto built = make_permission_tables();
        if (!built)
            throw std::runtime_error(built.error().message);
        return std::move(built).value();
    }();
    return tables;
}

struct ManifestShape {
    char const* module;
    // Counts distinct operations, not permissions. Each operation has two permissions, so "app"
    // with 15 here must hold 30.
    std::size_t operations;
    std::size_t default_set;
};

TEST(PermissionCatalogue, ShapePerModule)
{
    ManifestShape const shapes[] = {
        { "app", 15, 8 },
        { "event", 4, 4 },
        { "image", 5, 5 },
        { "menu", 22, 22 },
        { "path", 8, 8 },
        { "resources", 1, 1 },
        { "tray", 12, 12 },
        { "webview", 18, 4 },
        { "window", 78, 28 },
    };
    auto const& catalogue = client_tables().catalogue;
    // Nine modules are listed above; the tenth manifest is the core one, which has its own test
    // because it holds no permissions.
    ASSERT_EQ(catalogue.manifests.size(), 10u);
    for (auto const& shape : shapes) {
        // The checks in the loop are shared by all rows, so the module name is attached to their
        // failure messages.
        SCOPED_TRACE(shape.module);
        auto const* manifest = catalogue.find(shape.module);
        ASSERT_NE(manifest, nullptr);
        EXPECT_EQ(manifest->permissions.size(), 2 * shape.operations);
        // The allow and deny permissions of one operation name the same operation, so the set
        // folds each pair into one. Its size then shows that the doubled total is made of pairs
        // rather than of other extra permissions.
        std::set<std::string_view> operations;
        for (auto const& permission : manifest->permissions)
            operations.insert(permission.operation);
        EXPECT_EQ(operations.size(), shape.operations);
        // Each operation has exactly one allow and one deny permission.
        for (auto operation : operations) {
            auto const* allow = manifest->find("allow-" + std::string(operation));
            auto const* deny = manifest->find("deny-" + std::string(operation));
            // Stops the test before the lines below follow a null pointer.
            ASSERT_TRUE(allow && deny) << operation;
            EXPECT_EQ(allow->effect, PermissionEffect::Allow);
            EXPECT_EQ(deny->effect, PermissionEffect::Deny);
            EXPECT_EQ(allow->operation, operation);
            EXPECT_EQ(deny->operation, operation);
        }
        EXPECT_EQ(manifest->default_set.members.size(), shape.default_set);
        for (auto member : manifest->default_set.members) {
            // Members of a module's default set are bare permission names, looked up in that same
            // manifest without a module prefix. A default set must grant and not refuse, so each
            // member has to be an allow permission.
            auto const* permission = manifest->find(member);
            ASSERT_NE(permission, nullptr) << member;
            EXPECT_EQ(permission->effect, PermissionEffect::Allow) << member;
        }
    }
}

TEST(PermissionCatalogue, CoreManifestHoldsOnlyTheModuleDefaultSetsInOrder)
{
    auto const* core = client_tables().catalogue.find(CORE_MANIFEST);
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->permissions.empty());
    // Unlike the module sets, these members are references to other sets, written as module, colon
    // and "default". They are compared as a vector, so a change of order fails too.
    std::vector<std::string_view> const expected {
        "path:default", "event:default", "window:default", "webview:default", "app:default",
        "image:default", "resources:default", "menu:default", "tray:default",
    };
    EXPECT_EQ(core->default_set.members, expected);
}

// The allowed-operation table as the client must end up with it.
std::set<OperationKey> const& expected_allowed_keys()
{
    // Written out by hand instead of being read from the catalogue, so that a mistake in the
    // catalogue can't change the expected list along with the result. Widening or narrowing the
    // default grant means editing this list as well.
    static std::set<OperationKey> const keys = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> const by_module {
            { "app", { "bundle_type", "identifier", "name", "register_listener", "remove_listener",
                         "supports_multiple_windows", "shell_version", "version" } },
            { "event", { "emit", "emit_to", "listen", "unlisten" } },
            { "image", { "from_bytes", "from_path", "new", "rgba", "size" } },
            { "menu", { "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                          "set_checked", "set_enabled", "set_icon", "set_text", "text" } },
            { "path", { "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                          "resolve_directory" } },
            { "resources", { "close" } },
            { "tray", { "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible" } },
            { "webview", { "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size" } },
            { "window", { "activity_name", "available_monitors", "current_monitor", "cursor_position",
                            "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                            "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                            "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                            "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                            "primary_monitor", "scale_factor", "scene_identifier", "theme", "title" } },
        };
        // A set drops repeats, so an operation listed twice by mistake leaves the total short and
        // trips the count of 92 in the test that follows.
        std::set<OperationKey> all;
        for (auto const& [module, operations] : by_module) {
            for (auto const& operation : operations)
                all.insert({ module, operation });
        }
        return all;
    }();
    return keys;
}

TEST(PermissionTables, AllowExactlyTheNinetyTwoKeysOfTheGrant)
{
    auto const& tables = client_tables();
    // Checks the list itself before it is used: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92, in the
    // order of the modules above.
    ASSERT_EQ(expected_allowed_keys().size(), 92u);
    // Only the keys are gathered here, and as a set, so the comparison does not depend on how the
    // table orders them. The second loop then checks what each key carries.
    std::set<OperationKey> actual;
    for (auto const& [key, entries] : tables.allowed)
        actual.insert(key);
    EXPECT_EQ(actual, expected_allowed_keys());

    for (auto const& [key, entries] : tables.allowed) {
        SCOPED_TRACE(describe_operation({ key.module, key.operation }));
        // Must hold before front() is called, which is undefined on an empty vector. It also shows
        // that no key was granted twice.
        ASSERT_EQ(entries.size(), 1u);
        auto const& entry = entries.front();
        EXPECT_EQ(entry.origin.kind, OriginKind::Local);
        EXPECT_FALSE(entry.origin.url_pattern.has_value());
        ASSERT_EQ(entry.windows.size(), 1u);
        // source() gives back the pattern as it was written, so this checks the label that was
        // granted and not merely that it happens to match.
        EXPECT_EQ(entry.windows.front().source(), "main");
        EXPECT_TRUE(entry.webviews.empty());
        EXPECT_FALSE(entry.scope.has_value());
    }
    // The grant only allows. With nothing denied and no scopes, a refusal from these tables comes
    // from a missing key or from an entry that does not fit the caller.
    EXPECT_TRUE(tables.denied.empty());
    EXPECT_TRUE(tables.scopes.empty());
    EXPECT_TRUE(tables.module_scopes.empty());
    EXPECT_FALSE(tables.application_operation_check);
}

TEST(PermissionTables, TheContextCarriesThemWithThePageSecuritySettings)
{
    auto context = make_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    // Checks that the context carries tables of the same size; the contents are compared key by
    // key in the test above.
    EXPECT_EQ(context->permissions.allowed.size(), 92u);
    auto const& security = context->page_security;
    EXPECT_FALSE(security.content_security_policy.has_value());
    EXPECT_TRUE(security.extra_asset_headers.empty());
    EXPECT_FALSE(security.freeze_prototype);
    EXPECT_EQ(security.call_pattern, CallPattern::Plain);
    EXPECT_FALSE(security.file_protocol_available);
}

// The fields are the window label, the web view label, the kind of origin and the page's address.
// This is the caller that the client's grant is meant for.
PageCaller local_main { "main", "main", OriginKind::Local, "app://localhost/" };

TEST(PermissionCheck, EveryAllowedKeyOnlyForLocalPagesOfMain)
{
    auto const& tables = client_tables();
    // Each of these two callers breaks one condition only: this one has the right window but a
    // remote origin, the next a local origin but the wrong window. The key is in the table for
    // both, so the refusal is NoMatchingEntry and not NotInTable.
    PageCaller const remote_main { "main", "main", OriginKind::Remote, "https://mirtelo.com/app" };
    PageCaller const local_other { "settings", "settings", OriginKind::Local, "app://localhost/" };
    for (auto const& key : expected_allowed_keys()) {
        SCOPED_TRACE(describe_operation({ key.module, key.operation }));
        OperationKeyView view { key.module, key.operation };
        auto allowed = check_permission(tables, view, local_main);
        EXPECT_TRUE(allowed.allowed());
        // kept holds the entries that fitted the caller. Each key has one entry in these tables,
        // so one is kept.
        EXPECT_EQ(allowed.kept.size(), 1u);
        EXPECT_EQ(check_permission(tables, view, remote_main).refusal, Refusal::NoMatchingEntry);
        EXPECT_EQ(check_permission(tables, view, local_other).refusal, Refusal::NoMatchingEntry);
    }
}

struct CheckCase {
    // Becomes part of the test's name through the function at the end of the table, so it must be
    // unique there and use letters, digits and underscores only.
    char const* name;
    char const* module;
    char const* operation;
    PageCaller caller;
    std::optional<Refusal> refusal; // nothing: allowed
};

class PermissionCheckTable : public testing::TestWithParam<CheckCase> { };

TEST_P(PermissionCheckTable, AllowsOrRefuses)
{
    auto const& c = GetParam();
    auto check = check_permission(client_tables(), { c.module, c.operation }, c.caller);
    EXPECT_EQ(check.refusal, c.refusal);
    // An allowed call must come with at least one entry that allows it, and a refused one with
    // none.
    EXPECT_EQ(check.allowed(), check.kept.size() > 0);
    // The denied table is empty, so it refuses nothing.
    EXPECT_NE(check.refusal, Refusal::Denied);
}

PageCaller const remote_service { "main", "main", OriginKind::Remote, "https://mirtelo.com/login?desktop=1" };
PageCaller const local_other_window { "other", "other", OriginKind::Local, "app://localhost/" };
PageCaller const local_main_upper { "Main", "Main", OriginKind::Local, "app://localhost/" };
// Lies in the "main" window but under another web view label, which shows that matching the window
// is enough.
PageCaller const local_main_in_other_view { "main", "side", OriginKind::Local, "app://localhost/" };

// The rows separate two refusals. NotInTable means the pair of names was not found: names are
// compared exactly, so a change of case or a trailing space misses. "set_title" gets the same
// answer although the catalogue knows it, because the client's grant does not include it.
// NoMatchingEntry means the pair was found but the window label or the origin does not fit; labels
// are case-sensitive too, so "Main" is not "main".
INSTANTIATE_TEST_SUITE_P(Table, PermissionCheckTable, testing::Values(
    CheckCase { "app", "app", "version", local_main, std::nullopt },
    CheckCase { "event", "event", "listen", local_main, std::nullopt },
    CheckCase { "image", "image", "new", local_main, std::nullopt },
    CheckCase { "menu", "menu", "popup", local_main, std::nullopt },
    CheckCase { "path", "path", "join", local_main, std::nullopt },
    CheckCase { "resources", "resources", "close", local_main, std::nullopt },
    CheckCase { "tray", "tray", "set_tooltip", local_main, std::nullopt },
    CheckCase { "webview", "webview", "webview_size", local_main, std::nullopt },
    CheckCase { "window", "window", "title", local_main, std::nullopt },
    // The window label decides; the web view label matches no pattern.
    CheckCase { "other_view_in_main", "window", "title", local_main_in_other_view, std::nullopt },
    CheckCase { "module_case", "Window", "title", local_main, Refusal::NotInTable },
    CheckCase { "operation_case", "window", "Title", local_main, Refusal::NotInTable },
    CheckCase { "upper_case", "WINDOW", "TITLE", local_main, Refusal::NotInTable },
    CheckCase { "label_case", "window", "title", local_main_upper, Refusal::NoMatchingEntry },
    CheckCase { "other_window", "window", "title", local_other_window, Refusal::NoMatchingEntry },
    CheckCase { "remote_title", "window", "title", remote_service, Refusal::NoMatchingEntry },
    CheckCase { "remote_listen", "event", "listen", remote_service, Refusal::NoMatchingEntry },
    CheckCase { "remote_version", "app", "version", remote_service, Refusal::NoMatchingEntry },
    CheckCase { "set_title", "window", "set_title", local_main, Refusal::NotInTable },
    CheckCase { "close", "window", "close", local_main, Refusal::NotInTable },
    CheckCase { "create_webview", "webview", "create_webview", local_main, Refusal::NotInTable },
    CheckCase { "app_show", "app", "show", local_main, Refusal::NotInTable },
    CheckCase { "unknown_module", "shell", "open", local_main, Refusal::NotInTable },
    CheckCase { "empty_names", "", "", local_main, Refusal::NotInTable },
    CheckCase { "trailing_space", "window", "title ", local_main, Refusal::NotInTable }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

// A call without a module is routed to the application's own handler when the page is local and is
// refused when it is remote. There is no table entry for it, which is why the refusal is
// NotInTable.
TEST(PageCallRoute, CallsNamingNoModuleFailFromEveryPage)
{
    auto const& tables = client_tables();
    auto from_local = decide_page_call(tables, std::nullopt, "greet", local_main);
    EXPECT_EQ(from_local.route, CallRoute::ApplicationHandler);
    auto from_remote = decide_page_call(tables, std::nullopt, "greet", remote_service);
    EXPECT_EQ(from_remote.route, CallRoute::Refused);
    EXPECT_EQ(from_remote.check.refusal, Refusal::NotInTable);

    // With the application-operation check on, local pages are checked too.
    auto checked = tables.catalogue;
    // Built from a copy of the catalogue and no grants, so nothing is allowed. The shared tables
    // stay as they were, which matters because the switch is set by hand on the next lines.
    auto strict = build_permission_tables(std::move(checked), {});
    ASSERT_TRUE(strict.has_value());
    strict->application_operation_check = true;
    EXPECT_EQ(decide_page_call(strict.value(), std::nullopt, "greet", local_main).route, CallRoute::Refused);

    // Once a module is named the permission tables decide, and the route is Operation only if the
    // check allows the caller.
    EXPECT_EQ(decide_page_call(tables, std::string_view("window"), "title", local_main).route, CallRoute::Operation);
    EXPECT_EQ(decide_page_call(tables, std::string_view("window"), "title", remote_service).route, CallRoute::Refused);
}

// Tables built from other grants show the steps that the client's own
// tables leave idle: the denied table, remote entries, web-view patterns.
TEST(PermissionCheck, StepsOfOtherGrants)
{
    // The first grant both allows and denies one operation, the second is for remote pages of
    // windows whose label starts with "tool-", and the third names web views and no window. The
    // keys they add do not overlap, so each check below depends on one grant.
    std::vector<PermissionGrant> grants {
        { .windows = { "main" }, .webviews = {}, .local_pages = true, .remote_urls = {},
            .permissions = { "window:allow-title", "window:allow-set_title", "window:deny-set_title" } },
        { .windows = { "tool-*" }, .webviews = {}, .local_pages = false,
            .remote_urls = { "https://mirtelo.com/*" }, .permissions = { "event:default" } },
        { .windows = {}, .webviews = { "panel-[0-9]" }, .local_pages = true, .remote_urls = {},
            .permissions = { "path:allow-join" } },
    };
    auto tables = build_permission_tables(make_permission_catalogue(), grants);
    ASSERT_TRUE(tables.has_value()) << tables.error().message;

    EXPECT_TRUE(check_permission(*tables, { "window", "title" }, local_main).allowed());
    // The same caller is both allowed and denied this operation by the first grant, and the denial
    // wins.
    EXPECT_EQ(check_permission(*tables, { "window", "set_title" }, local_main).refusal, Refusal::Denied);

    PageCaller const remote_tool { "tool-1", "tool-1", OriginKind::Remote, "https://mirtelo.com/x" };
    PageCaller const remote_tool_elsewhere { "tool-1", "tool-1", OriginKind::Remote, "https://evil.example/x" };
    PageCaller const local_tool { "tool-1", "tool-1", OriginKind::Local, "app://localhost/" };
    // "event:default" is a set, and building the tables expands it into its members; that is how
    // "emit" comes to be allowed here.
    EXPECT_TRUE(check_permission(*tables, { "event", "emit" }, remote_tool).allowed());
    EXPECT_EQ(check_permission(*tables, { "event", "emit" }, remote_tool_elsewhere).refusal, Refusal::NoMatchingEntry);
    // The label fits, but this grant has local_pages off. Being local gives no access by itself;
    // an entry must say so.
    EXPECT_EQ(check_permission(*tables, { "event", "emit" }, local_tool).refusal, Refusal::NoMatchingEntry);

    // The window label "main" fits nothing in the third grant, so it is the web view label that
    // lets this caller in. The bracket stands for one character: "panel-3" fits, while "panel-10"
    // has one too many.
    PageCaller const panel { "main", "panel-3", OriginKind::Local, "app://localhost/" };
    PageCaller const wide_panel { "main", "panel-10", OriginKind::Local, "app://localhost/" };
    EXPECT_TRUE(check_permission(*tables, { "path", "join" }, panel).allowed());
    EXPECT_EQ(check_permission(*tables, { "path", "join" }, wide_panel).refusal, Refusal::NoMatchingEntry);
}

TEST(PermissionTables, BadGrantsAreErrors)
{
    // Four ways for a reference to be wrong: a name the module lacks, a module that does not
    // exist, no module at all, and a module with nothing after the colon. One such reference fails
    // the whole build instead of being skipped.
    char const* const bad_references[] = { "window:allow-fly", "nowhere:default", "allow-title", "window:" };
    for (auto reference : bad_references) {
        std::vector<PermissionGrant> grants { { .windows = { "main" }, .webviews = {}, .local_pages = true,
            .remote_urls = {}, .permissions = { reference } } };
        auto tables = build_permission_tables(make_permission_catalogue(), grants);
        ASSERT_FALSE(tables.has_value()) << reference;
        // The message must quote the reference, so that whoever wrote the grant can find the entry
        // at fault.
        EXPECT_NE(tables.error().message.find(reference), std::string::npos) << tables.error().message;
    }
    // The permission named here is valid, so the failure can come only from the window pattern,
    // whose bracket is never closed. Patterns are thus compiled while the tables are built and not
    // at the first check.
    std::vector<PermissionGrant> bad_pattern { { .windows = { "main[" }, .webviews = {}, .local_pages = true,
        .remote_urls = {}, .permissions = { "core:default" } } };
    EXPECT_FALSE(build_permission_tables(make_permission_catalogue(), bad_pattern).has_value());
}

struct GlobCase {
    char const* pattern;
    char const* text;
    bool matches;
};

class GlobMatching : public testing::TestWithParam<GlobCase> { };

TEST_P(GlobMatching, MatchesTheWholeLabel)
{
    auto const& c = GetParam();
    auto glob = GlobPattern::compile(c.pattern);
    // The patterns in this table are all well formed; a compile error stops the test before the
    // result is used.
    ASSERT_TRUE(glob.has_value()) << glob.error().message;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// A pattern must cover the whole label. A star may take nothing, and must be able to grow after a
// first fit: in "abab", "a*b" first meets a "b" at the second letter but has to go on to the last.
// "a*ba" fails there because the text ends in "ab". In a set, a "]" placed first and a "-" placed
// last stand for themselves, "!" or "^" at the start negates, and a backslash makes the next
// character literal.
INSTANTIATE_TEST_SUITE_P(Table, GlobMatching, testing::Values(
    GlobCase { "main", "main", true },
    GlobCase { "main", "Main", false },
    GlobCase { "main", "mai", false },
    GlobCase { "main", "mainx", false },
    GlobCase { "main", "", false },
    GlobCase { "", "", true },
    GlobCase { "", "a", false },
    GlobCase { "*", "", true },
    GlobCase { "*", "any label", true },
    GlobCase { "**", "x", true },
    GlobCase { "m*", "main", true },
    GlobCase { "*n", "main", true },
    GlobCase { "*n", "mai", false },
    GlobCase { "m*n", "mn", true },
    GlobCase { "a*b*c", "axxbyyc", true },
    GlobCase { "a*b*c", "axxbyy", false },
    GlobCase { "a*b", "abab", true },
    GlobCase { "a*ba", "abab", false },
    GlobCase { "*-*", "a-b-c", true },
    GlobCase { "?ain", "main", true },
    GlobCase { "?ain", "ain", false },
    GlobCase { "?", "", false },
    GlobCase { "[mn]ain", "nain", true },
    GlobCase { "[mn]ain", "cain", false },
    GlobCase { "[!m]ain", "main", false },
    GlobCase { "[!m]ain", "rain", true },
    GlobCase { "[^m]ain", "xain", true },
    GlobCase { "[a-c]x", "bx", true },
    GlobCase { "[a-c]x", "dx", false },
    GlobCase { "[a-]", "-", true },
    GlobCase { "[]]", "]", true },
    GlobCase { "[!]]", "]", false },
    GlobCase { "[!]]", "a", true },
    GlobCase { "[\\]]x", "]x", true },
    GlobCase { "\\*", "*", true },
    GlobCase { "\\*", "a", false },
    GlobCase { "ma\\in", "main", true },
    GlobCase { "main-*", "main-2", true },
    GlobCase { "main-*", "main", false },
    // Many stars over a long near-miss still end, and say no.
    GlobCase { "*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false }));

TEST(GlobPattern, MalformedPatternsAreErrors)
{
    // These are unclosed sets, a backslash with nothing after it, and a range that runs backwards.
    // "[]" belongs with the unclosed ones: a "]" placed first is a member of the set, so nothing
    // is left to close it.
    for (char const* pattern : { "[abc", "[", "[!", "[]", "\\", "ab\\", "[z-a]", "[a-\\" }) {
        auto glob = GlobPattern::compile(pattern);
        EXPECT_FALSE(glob.has_value()) << pattern;
    }
}

struct OriginCase {
    char const* url;
    OriginKind custom_scheme; // the content served as app://localhost
    OriginKind mapped_host;   // the content served as http(s)://app.localhost
};

// Each address is judged against both forms of the content origin. No row is local under both, so
// a shell has to pass the form it really serves from.
class PageOriginKind : public testing::TestWithParam<OriginCase> { };

TEST_P(PageOriginKind, LocalOnlyOnTheBuiltInContentOrigin)
{
    auto const& c = GetParam();
    EXPECT_EQ(page_origin_kind(c.url, CUSTOM_SCHEME_CONTENT_ORIGIN), c.custom_scheme) << c.url;
    EXPECT_EQ(page_origin_kind(c.url, MAPPED_HOST_CONTENT_ORIGIN), c.mapped_host) << c.url;
}

constexpr auto L = OriginKind::Local;
constexpr auto R = OriginKind::Remote;

// The host decides, after any user name before the "@" is set aside: "user@localhost" is local,
// "localhost@evil" is not. The rows with a backslash before the "@" are remote on whichever side
// the built-in host stands. A port must be absent, empty or the scheme's default, so 80 fits http
// while 443 does not, and a number too large for a port is remote. Escapes such as "%2e" are not
// decoded and a leading space is not trimmed. A blob address is remote even when it contains the
// content origin.
INSTANTIATE_TEST_SUITE_P(Table, PageOriginKind, testing::Values(
    OriginCase { "app://localhost/", L, R },
    OriginCase { "app://localhost", L, R },
    OriginCase { "app://localhost/index.html?x=1#top", L, R },
    OriginCase { "APP://localhost/", L, R },
    // The host of a scheme of the shell's own is opaque: engines keep its
    // case, so another spelling is another origin.
    OriginCase { "app://LOCALHOST/", R, R },
    OriginCase { "app://other/", R, R },
    OriginCase { "app://localhost:8080/", R, R },
    OriginCase { "app://user@localhost/", L, R },
    OriginCase { "app://localhost@evil/", R, R },
    OriginCase { "app://evil\\@localhost/", R, R },
    OriginCase { "app:localhost", R, R },
    OriginCase { "app:/localhost/", R, R },
    OriginCase { "http://app.localhost/", R, L },
    OriginCase { "http://app.localhost", R, L },
    OriginCase { "https://app.localhost/x", R, L },
    OriginCase { "HTTP://app.localhost/", R, L },
    // Engines fold the hosts of http and https to lower case before they
    // load anything, so this names the same origin.
    OriginCase { "http://APP.localhost/", R, L },
    OriginCase { "http://app.localhost:80/", R, L },
    OriginCase { "https://app.localhost:443/", R, L },
    OriginCase { "http://app.localhost:/", R, L },
    OriginCase { "http://app.localhost:443/", R, R },
    OriginCase { "http://app.localhost:8080/", R, R },
    OriginCase { "http://app.localhost:99999999999/", R, R },
    OriginCase { "http://app.localhost.evil/", R, R },
    OriginCase { "http://app.localhost./", R, R },
    OriginCase { "http://evil.app.localhost/", R, R },
    OriginCase { "http://app.localhost.evil.com/app.localhost", R, R },
    OriginCase { "http://evil.com@app.localhost/", R, L },
    OriginCase { "http://evil.com\\@app.localhost/", R, R },
    OriginCase { "http://app.localhost\\@evil.com/", R, R },
    OriginCase { "http://app%2elocalhost/", R, R },
    OriginCase { " http://app.localhost/", R, R },
    OriginCase { "ws://app.localhost/", R, R },
    OriginCase { "ftp://app.localhost/", R, R },
    OriginCase { "https://mirtelo.com/", R, R },
    OriginCase { "https://mirtelo.com/?next=app://localhost/", R, R },
    OriginCase { "http://127.0.0.1:8000/", R, R },
    OriginCase { "file:///index.html", R, R },
    OriginCase { "blob:app://localhost/1b4e28ba", R, R },
    OriginCase { "blob:http://app.localhost/1b4e28ba", R, R },
    OriginCase { "data:text/html,<p>x</p>", R, R },
    OriginCase { "about:blank", R, R },
    OriginCase { "about:srcdoc", R, R },
    OriginCase { "javascript:alert(1)", R, R },
    OriginCase { "", R, R },
    OriginCase { "localhost", R, R }));

struct RequestPathCase {
    char const* url;
    // Nothing means that the address is not built-in content. That differs from an address without
    // a path, which gives "/".
    std::optional<std::string_view> path;
};

class ContentRequestPath : public testing::TestWithParam<RequestPathCase> { };

// A shell that intercepts requests answers only these from the asset table;
// every other request goes to the network untouched.
TEST_P(ContentRequestPath, OnlyTheBuiltInOriginHasOne)
{
    auto const& c = GetParam();
    EXPECT_EQ(content_request_path(c.url, MAPPED_HOST_CONTENT_ORIGIN), c.path) << c.url;
}

// The path ends at the first "?" or "#", so slashes in the query or fragment are not taken for
// part of it: with only "?x=/y" after the host the result is "/". Escapes are handed on undecoded,
// so whoever looks up the asset receives "%2e%2e" as text. The app scheme has no path here because
// the test passes the mapped-host origin.
INSTANTIATE_TEST_SUITE_P(Table, ContentRequestPath, testing::Values(
    RequestPathCase { "http://app.localhost/", "/" },
    RequestPathCase { "http://app.localhost", "/" },
    RequestPathCase { "http://app.localhost/logo.png", "/logo.png" },
    RequestPathCase { "http://APP.localhost:80/a/b.html?x=/y#/z", "/a/b.html" },
    RequestPathCase { "http://app.localhost?x=/y", "/" },
    RequestPathCase { "http://app.localhost/%2e%2e/secret", "/%2e%2e/secret" },
    RequestPathCase { "http://app.localhost:8080/logo.png", std::nullopt },
    RequestPathCase { "http://app.localhost.evil/logo.png", std::nullopt },
    RequestPathCase { "http://app.localhost\\@evil.com/logo.png", std::nullopt },
    RequestPathCase { "https://mirtelo.com/logo.png", std::nullopt },
    RequestPathCase { "app://localhost/logo.png", std::nullopt },
    RequestPathCase { "about:blank", std::nullopt }));

}
