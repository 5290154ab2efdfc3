/*
 * Decides whether a page in a web view may run an operation, from tables built out of permission
 * grants. Static module lists become a catalogue of allow and deny permissions;
 * build_permission_tables expands each grant's references through it and stores entries with
 * compiled label and address patterns under a module and operation key. For a call,
 * page_origin_kind first sorts the page's address into local or remote, and decide_page_call then
 * looks up the key, denied entries before allowed ones, and picks a route. The tables must exist
 * before calls are decided, and must stay unchanged while a decision is in use, because a decision
 * points at their entries.
 */
#include "permissions.hpp"

#include "config.hpp"
#include "url.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

namespace mirtelo {

namespace {

// Each module's operations as pages may name them, and the allow
// permissions of its default set. The allowed-operation table is never
// typed out: it follows from these sets and the grant.
struct ModuleData {
    // Serves both as the manifest name in references such as "event:allow-emit" and as the module
    // half of the operation key.
    std::string_view name;
    // Bare names, without a prefix: the catalogue makes one "allow-" and one "deny-" permission
    // from each.
    std::span<std::string_view const> operations;
    // Every member must be "allow-" plus a name from operations. A misspelt one goes unnoticed
    // until a grant expands the set, and then building the tables fails with "is not in its
    // manifest".
    std::span<std::string_view const> default_set;
};

constexpr std::string_view APP_OPERATIONS[] = {
    "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "hide",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
    "set_dock_visibility", "set_theme", "shell_version", "show",
    "supports_multiple_windows", "version",
};
// Operations left out here, such as "hide" or "set_theme", stay in the catalogue and can be
// granted by name, but "app:default" does not open them.
constexpr std::string_view APP_DEFAULT[] = {
    "allow-bundle_type", "allow-identifier", "allow-name", "allow-register_listener",
    "allow-remove_listener", "allow-supports_multiple_windows", "allow-shell_version",
    "allow-version",
};

constexpr std::string_view EVENT_OPERATIONS[] = { "emit", "emit_to", "listen", "unlisten" };
constexpr std::string_view EVENT_DEFAULT[] = {
    "allow-emit", "allow-emit_to", "allow-listen", "allow-unlisten",
};

constexpr std::string_view IMAGE_OPERATIONS[] = { "from_bytes", "from_path", "new", "rgba", "size" };
constexpr std::string_view IMAGE_DEFAULT[] = {
    "allow-from_bytes", "allow-from_path", "allow-new", "allow-rgba", "allow-size",
};

constexpr std::string_view MENU_OPERATIONS[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text",
};
// Covers the whole operation list above. An operation added there but not here is refused as
// NotInTable under a grant of the default set alone.
constexpr std::string_view MENU_DEFAULT[] = {
    "allow-append", "allow-create_default", "allow-get", "allow-insert", "allow-is_checked",
    "allow-is_enabled", "allow-items", "allow-new", "allow-popup", "allow-prepend",
    "allow-remove", "allow-remove_at", "allow-set_accelerator", "allow-set_as_app_menu",
    "allow-set_as_help_menu_for_nsapp", "allow-set_as_window_menu",
    "allow-set_as_windows_menu_for_nsapp", "allow-set_checked", "allow-set_enabled",
    "allow-set_icon", "allow-set_text", "allow-text",
};

constexpr std::string_view PATH_OPERATIONS[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
    "resolve_directory",
};
constexpr std::string_view PATH_DEFAULT[] = {
    "allow-basename", "allow-dirname", "allow-extname", "allow-is_absolute", "allow-join",
    "allow-normalize", "allow-resolve", "allow-resolve_directory",
};

constexpr std::string_view RESOURCES_OPERATIONS[] = { "close" };
constexpr std::string_view RESOURCES_DEFAULT[] = { "allow-close" };

constexpr std::string_view TRAY_OPERATIONS[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible",
};
constexpr std::string_view TRAY_DEFAULT[] = {
    "allow-get_by_id", "allow-new", "allow-remove_by_id", "allow-set_icon",
    "allow-set_icon_as_template", "allow-set_icon_with_as_template", "allow-set_menu",
    "allow-set_show_menu_on_left_click", "allow-set_temp_dir_path", "allow-set_title",
    "allow-set_tooltip", "allow-set_visible",
};

constexpr std::string_view WEBVIEW_OPERATIONS[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position",
    "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
    "webview_position", "webview_show", "webview_size",
};
// Besides three queries this opens "internal_toggle_devtools"; creating, closing, moving or
// printing a view needs a grant of its own.
constexpr std::string_view WEBVIEW_DEFAULT[] = {
    "allow-get_all_webviews", "allow-internal_toggle_devtools", "allow-webview_position",
    "allow-webview_size",
};

constexpr std::string_view WINDOW_OPERATIONS[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
    "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
    "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
    "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
    "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
    "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
    "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
    "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize",
};
// Mostly queries. "internal_toggle_maximize" and "toggle_maximize" are separate keys, and just the
// first is in this set.
constexpr std::string_view WINDOW_DEFAULT[] = {
    "allow-activity_name", "allow-available_monitors", "allow-current_monitor",
    "allow-cursor_position", "allow-get_all_windows", "allow-inner_position",
    "allow-inner_size", "allow-internal_toggle_maximize", "allow-is_always_on_top",
    "allow-is_closable", "allow-is_decorated", "allow-is_enabled", "allow-is_focused",
    "allow-is_fullscreen", "allow-is_maximizable", "allow-is_maximized",
    "allow-is_minimizable", "allow-is_minimized", "allow-is_resizable", "allow-is_visible",
    "allow-monitor_from_point", "allow-outer_position", "allow-outer_size",
    "allow-primary_monitor", "allow-scale_factor", "allow-scene_identifier", "allow-theme",
    "allow-title",
};

// A module listed here gets a manifest, but it becomes part of "core:default" only if CORE_DEFAULT
// also names its set.
constexpr ModuleData MODULES[] = {
    { "app", APP_OPERATIONS, APP_DEFAULT },
    { "event", EVENT_OPERATIONS, EVENT_DEFAULT },
    { "image", IMAGE_OPERATIONS, IMAGE_DEFAULT },
    { "menu", MENU_OPERATIONS, MENU_DEFAULT },
    { "path", PATH_OPERATIONS, PATH_DEFAULT },
    { "resources", RESOURCES_OPERATIONS, RESOURCES_DEFAULT },
    { "tray", TRAY_OPERATIONS, TRAY_DEFAULT },
    { "webview", WEBVIEW_OPERATIONS, WEBVIEW_DEFAULT },
    { "window", WINDOW_OPERATIONS, WINDOW_DEFAULT },
};

// The core default set: the module default sets in this order.
constexpr std::string_view CORE_DEFAULT[] = {
    "path:default", "event:default", "window:default", "webview:default", "app:default",
    "image:default", "resources:default", "menu:default", "tray:default",
};

// Each manifest uses this identifier for its default set. It cannot collide with a single
// permission, since those begin with "allow-" or "deny-".
constexpr std::string_view DEFAULT_SET = "default";

// The grant's permission sets refer to each other; a reference chain
// longer than this is a cycle in the catalogue.
constexpr int MAX_SET_NESTING = 8;

Error catalogue_error(std::string_view reference, std::string_view why)
{
    return make_error("permission \"" + std::string(reference) + "\" " + std::string(why));
}

// Appends the permissions that a reference names: "manifest:identifier",
// or a bare identifier of the manifest the reference appears in.
Result<void> collect_permissions(PermissionCatalogue const& catalogue, std::string_view reference,
    std::string_view current_manifest, std::vector<std::pair<Manifest const*, Permission const*>>& out,
    int depth)
{
    // Depth counts from 0 at the grant: "core:default" is 0, "path:default" is 1 and "allow-join"
    // is 2, so the present sets stay far below the bound. Without it a set that names itself would
    // recurse until the stack ran out.
    if (depth > MAX_SET_NESTING)
        return catalogue_error(reference, "nests permission sets too deeply");
    // A bare identifier keeps the manifest of the set it stands in: "allow-emit" inside the event
    // set means "event:allow-emit". With a colon, the text before the first one replaces it.
    std::string_view manifest_name = current_manifest;
    std::string_view identifier = reference;
    if (auto colon = reference.find(':'); colon != std::string_view::npos) {
        manifest_name = reference.substr(0, colon);
        identifier = reference.substr(colon + 1);
    }
    auto const* manifest = catalogue.find(manifest_name);
    if (!manifest)
        return catalogue_error(reference, "names no manifest of the catalogue");
    // Tested before the single permissions, because a set is not among them and find would report
    // it as missing.
    if (identifier == manifest->default_set.identifier) {
        for (auto member : manifest->default_set.members) {
            // The members are read relative to the manifest just found, not the one the reference
            // came from, so bare names in a module's set resolve in that module even when reached
            // through "core:default".
            if (auto collected = collect_permissions(catalogue, member, manifest->name, out, depth + 1); !collected)
                return collected;
        }
        return {};
    }
    auto const* permission = manifest->find(identifier);
    if (!permission)
        return catalogue_error(reference, "is not in its manifest");
    // These pointers reach into the catalogue, which must not be moved or altered while the list
    // is in use. Repeats are kept here; the caller filters them.
    out.emplace_back(manifest, permission);
    return {};
}

// Keeps the order of the patterns and stops at the first one that does not compile, so a caller
// gets the full list or an error.
Result<std::vector<GlobPattern>> compile_all(std::vector<std::string_view> const& patterns)
{
    std::vector<GlobPattern> compiled;
    compiled.reserve(patterns.size());
    for (auto pattern : patterns) {
        auto glob = GlobPattern::compile(pattern);
        if (!glob)
            return glob.error();
        compiled.push_back(std::move(glob).value());
    }
    return compiled;
}

// One entry for one key: each pattern is compiled anew, so every entry owns
// its compiled form.
Result<std::vector<AccessEntry>> entries_for_grant(PermissionGrant const& grant)
{
    auto windows = compile_all(grant.windows);
    if (!windows)
        return windows.error();
    auto webviews = compile_all(grant.webviews);
    if (!webviews)
        return webviews.error();
    std::vector<AccessEntry> entries;
    // The label lists are copied, not moved, because one grant can need them several times: local
    // pages plus two remote addresses make three entries.
    auto add_entry = [&](OriginKind kind, std::optional<GlobPattern> url_pattern) {
        AccessEntry entry;
        entry.origin.kind = kind;
        entry.origin.url_pattern = std::move(url_pattern);
        entry.windows = windows.value();
        entry.webviews = webviews.value();
        entries.push_back(std::move(entry));
    };
    // A local entry carries no address pattern; origin_applies accepts it on the kind alone.
    if (grant.local_pages)
        add_entry(OriginKind::Local, std::nullopt);
    for (auto url : grant.remote_urls) {
        auto pattern = GlobPattern::compile(url);
        if (!pattern)
            return pattern.error();
        add_entry(OriginKind::Remote, std::move(pattern).value());
    }
    return entries;
}

// Folds A to Z and leaves other bytes alone, so the result does not depend on the process locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: std::equal takes just the start of b and would read past
    // its end if b were shorter.
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Schemes whose hosts web engines fold to lower case; the hosts of other
// schemes are opaque and kept as written.
bool host_is_case_insensitive(std::string_view scheme)
{
    for (std::string_view special : { "http", "https", "ws", "wss", "ftp" }) {
        if (equal_ignoring_ascii_case(scheme, special))
            return true;
    }
    return false;
}

std::optional<std::uint32_t> default_port(std::string_view scheme)
{
    if (equal_ignoring_ascii_case(scheme, "http"))
        return 80;
    if (equal_ignoring_ascii_case(scheme, "https"))
        return 443;
    // Other schemes have no default port, so port_is_default refuses any port written out on them.
    return std::nullopt;
}

// Views into the address given to read_origin, valid as long as that text is. An empty port stands
// both for no colon and for a colon with nothing after it.
struct OriginParts {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;
};

// The URL reader expects addresses as an engine writes them. Anything an
// engine would not write up to the end of the host (a backslash, a space, a
// control or non-ASCII byte) makes the address unreadable here, which
// callers treat as remote: a looser reading could find the built-in host
// where the engine found another one.
std::optional<OriginParts> read_origin(std::string_view url)
{
    auto page = read_page_url(url);
    if (!page || page->host.empty())
        return std::nullopt;
    auto const host_end = static_cast<std::size_t>(page->host.data() - url.data()) + page->host.size();
    // Only the bytes up to the end of the host are checked; odd bytes in the path or query do not
    // change which origin is found.
    for (char c : url.substr(0, host_end)) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\')
            return std::nullopt;
    }
    OriginParts parts { page->scheme, page->host, {} };
    auto rest = url.substr(host_end);
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        // Takes the text up to the path, query or fragment, or to the end if there is none:
        // ":8080/x" gives "8080". Whether it is a number is checked in port_is_default.
        parts.port = rest.substr(0, rest.find_first_of("/?#"));
    }
    return parts;
}

bool port_is_default(std::string_view port, std::string_view scheme)
{
    if (port.empty())
        return true;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number that fits: "443x" stops early and "99999999999" overflows,
    // and both count as not default.
    if (error != std::errc {} || end != port.data() + port.size())
        return false;
    // An empty optional equals no value, so a scheme without a default port gives false here.
    return default_port(scheme) == value;
}

bool origin_applies(OriginRule const& rule, PageCaller const& caller)
{
    if (rule.kind != caller.origin)
        return false;
    if (rule.kind == OriginKind::Local)
        return true;
    // The pattern is held against the whole address, path and query included. A remote rule
    // without a pattern applies to no page.
    return rule.url_pattern && rule.url_pattern->matches(caller.url);
}

// An empty list matches nothing; it does not mean "any label".
bool any_matches(std::vector<GlobPattern> const& patterns, std::string_view label)
{
    return std::any_of(patterns.begin(), patterns.end(), [&](auto const& p) { return p.matches(label); });
}

bool entry_applies(AccessEntry const& entry, PageCaller const& caller)
{
    // One matching label is enough. An entry that names a window therefore covers every web view
    // in it, even when its own web view list is empty.
    return origin_applies(entry.origin, caller)
        && (any_matches(entry.webviews, caller.webview_label) || any_matches(entry.windows, caller.window_label));
}

}

// Compiles to one of two forms: a literal for a pattern without wildcards, or a list of steps,
// each a star or a set of accepted bytes. "ma?n*" gives five steps: m, a, any byte, n, star.
// Matching is by byte, so "?" takes one byte of a multi-byte character, and "/" has no special
// role: a star runs across it.
Result<GlobPattern> GlobPattern::compile(std::string_view pattern)
{
    auto fail = [&](std::string_view why) {
        return make_error("pattern \"" + std::string(pattern) + "\" " + std::string(why));
    };
    GlobPattern glob;
    glob.m_source = std::string(pattern);
    std::string literal;
    bool has_wildcard = false;
    auto byte_step = [](char c) {
        Step step;
        step.bytes.set(static_cast<unsigned char>(c));
        return step;
    };
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            has_wildcard = true;
            // Neighbouring stars are merged, since "a**" matches the same texts as "a*" and a
            // second star step would add nothing.
            if (glob.m_steps.empty() || !glob.m_steps.back().star)
                glob.m_steps.push_back(Step { .star = true, .bytes = {} });
        } else if (c == '?') {
            has_wildcard = true;
            glob.m_steps.push_back(Step { .star = false, .bytes = std::bitset<256>().set() });
        } else if (c == '[') {
            has_wildcard = true;
            std::size_t j = i + 1;
            // Both "!" and "^" negate, but only directly after the bracket; further on they are
            // ordinary members.
            bool negated = j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^');
            if (negated)
                ++j;
            Step step;
            bool first = true;
            // A "]" right after the opening (or its negation) is a member.
            while (j < pattern.size() && (pattern[j] != ']' || first)) {
                first = false;
                // Reads one member and leaves the index on its last byte, stepping over a
                // backslash. An escaped "]" is thus taken as a member before the loop condition
                // could see it as the end.
                auto member = [&](std::size_t& at) -> std::optional<unsigned char> {
                    if (pattern[at] == '\\') {
                        if (++at >= pattern.size())
                            return std::nullopt;
                    }
                    return static_cast<unsigned char>(pattern[at]);
                };
                auto low = member(j);
                if (!low)
                    return fail("ends inside an escape");
                // A "-" makes a range only with a member after it: "[a-c]" sets a, b and c, while
                // in "[a-]" the "-" fails this test and becomes a member itself.
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    j += 2;
                    auto high = member(j);
                    if (!high)
                        return fail("ends inside an escape");
                    if (*high < *low)
                        return fail("has a reversed range");
                    // The counter is wider than a byte on purpose: an unsigned char would wrap
                    // from 255 to 0 and never pass a range that ends at 0xff.
                    for (unsigned b = *low; b <= *high; ++b)
                        step.bytes.set(b);
                } else {
                    step.bytes.set(*low);
                }
                ++j;
            }
            // Also reached by "[]" and "[!]", where the "]" was taken as the first member and
            // nothing closes the class.
            if (j >= pattern.size())
                return fail("has an unclosed \"[\"");
            // Flips all 256 bits after the members are in, so "[!a]" accepts each of the 255 other
            // bytes.
            if (negated)
                step.bytes.flip();
            glob.m_steps.push_back(step);
            // Leaves i on the closing "]", and the loop's own increment moves past it.
            i = j;
        } else if (c == '\\') {
            // An escaped character counts as literal and does not set has_wildcard, so "\*"
            // compiles to the plain text "*".
            if (++i >= pattern.size())
                return fail("ends with \"\\\"");
            literal += pattern[i];
            glob.m_steps.push_back(byte_step(pattern[i]));
        } else {
            literal += c;
            glob.m_steps.push_back(byte_step(c));
        }
    }
    // A set m_literal is what tells matches to compare whole strings. An empty pattern ends here
    // too, as an empty literal that matches just the empty text.
    if (!has_wildcard) {
        glob.m_literal = std::move(literal);
        glob.m_steps.clear();
    }
    return glob;
}

// Walks the text once and goes back to the latest star on a mismatch, without recursion. "*ab" on
// "aab": the star first takes nothing, "a" fits, then the second "a" fails against b; the star
// takes one byte, and "ab" fits the rest.
bool GlobPattern::matches(std::string_view text) const
{
    if (m_literal)
        return text == *m_literal;
    // Every step but a star consumes one byte, so on a mismatch it is
    // enough to let the latest star swallow one more byte and retry.
    std::size_t step = 0;
    std::size_t at = 0;
    std::optional<std::size_t> star_step;
    std::size_t star_at = 0;
    while (at < text.size()) {
        if (step < m_steps.size() && m_steps[step].star) {
            // Remembers the star and first tries it as matching nothing; the text position stays
            // where it is.
            star_step = step++;
            star_at = at;
        } else if (step < m_steps.size() && m_steps[step].bytes.test(static_cast<unsigned char>(text[at]))) {
            ++step;
            ++at;
        } else if (star_step) {
            // Restarts just behind the star with one more byte given to it. star_at grows each
            // time, so the retries come to an end.
            step = *star_step + 1;
            at = ++star_at;
        } else {
            return false;
        }
    }
    // The text is used up, and stars that remain can match nothing: "main*" accepts "main". Any
    // other step left over means the text was too short.
    while (step < m_steps.size() && m_steps[step].star)
        ++step;
    return step == m_steps.size();
}

std::string describe_operation(OperationKeyView key)
{
    // An empty module marks an operation of the application itself, shown by its bare name; others
    // read like "window.title".
    if (key.module.empty())
        return std::string(key.operation);
    std::string text;
    text.reserve(key.module.size() + 1 + key.operation.size());
    text.append(key.module).append(".").append(key.operation);
    return text;
}

Permission const* Manifest::find(std::string_view identifier) const
{
    auto it = std::find_if(permissions.begin(), permissions.end(), [&](auto const& p) { return p.identifier == identifier; });
    // Points into the manifest's own list, so it holds only while that list is neither changed nor
    // destroyed.
    return it == permissions.end() ? nullptr : &*it;
}

Manifest const* PermissionCatalogue::find(std::string_view name) const
{
    auto it = std::find_if(manifests.begin(), manifests.end(), [&](auto const& m) { return m.name == name; });
    return it == manifests.end() ? nullptr : &*it;
}

PermissionCatalogue make_permission_catalogue()
{
    PermissionCatalogue catalogue;
    catalogue.manifests.reserve(std::size(MODULES) + 1);
    // The core manifest has a set but no permissions of its own, so "core:default" is the one
    // reference to it that resolves.
    catalogue.manifests.push_back(Manifest {
        .name = CORE_MANIFEST,
        .permissions = {},
        .default_set = { DEFAULT_SET, { std::begin(CORE_DEFAULT), std::end(CORE_DEFAULT) } },
    });
    for (auto const& module : MODULES) {
        Manifest manifest {
            .name = module.name,
            .permissions = {},
            .default_set = { DEFAULT_SET, { module.default_set.begin(), module.default_set.end() } },
        };
        // Two permissions for each operation: the 22 of the menu module make 44.
        manifest.permissions.reserve(2 * module.operations.size());
        for (auto operation : module.operations) {
            manifest.permissions.push_back({ "allow-" + std::string(operation), PermissionEffect::Allow, operation });
            manifest.permissions.push_back({ "deny-" + std::string(operation), PermissionEffect::Deny, operation });
        }
        catalogue.manifests.push_back(std::move(manifest));
    }
    return catalogue;
}

// Expands each grant, then files one set of entries under every key it reached. Entries of several
// grants for the same key add up in grant order. The first bad reference or pattern ends the build
// with an error, and no partial table is returned.
Result<PermissionTables> build_permission_tables(PermissionCatalogue catalogue,
    std::vector<PermissionGrant> const& grants)
{
    PermissionTables tables;
    for (auto const& grant : grants) {
        std::vector<std::pair<Manifest const*, Permission const*>> permissions;
        for (auto reference : grant.permissions) {
            // A grant stands in no manifest, so a bare name has nothing to resolve against here,
            // unlike one inside a set.
            if (reference.find(':') == std::string_view::npos)
                return catalogue_error(reference, "names no manifest");
            if (auto collected = collect_permissions(catalogue, reference, {}, permissions, 0); !collected)
                return collected.error();
        }
        // A key reached twice through one grant still gets one entry in
        // each table.
        std::set<std::pair<OperationKey, PermissionEffect>> seen;
        for (auto const& [manifest, permission] : permissions) {
            OperationKey key { std::string(manifest->name), std::string(permission->operation) };
            // The effect is part of what is compared, so a grant that both allows and denies an
            // operation fills both tables. The set starts empty for each grant, so a later grant
            // can add to the same key.
            if (!seen.emplace(key, permission->effect).second)
                continue;
            auto entries = entries_for_grant(grant);
            if (!entries)
                return entries.error();
            auto& table = permission->effect == PermissionEffect::Allow ? tables.allowed : tables.denied;
            // Creates the key even when the grant covers neither local pages nor remote addresses.
            // Its list is then empty, and a call is refused as NoMatchingEntry instead of
            // NotInTable.
            auto& list = table[key];
            for (auto& entry : entries.value())
                list.push_back(std::move(entry));
        }
    }
    // Must come after the loop: the collected pointers refer to this catalogue and are gone by
    // now.
    tables.catalogue = std::move(catalogue);
    // While this is false, decide_page_call sends a local page's calls without a module to the
    // application without a table lookup.
    tables.application_operation_check = false;
    return tables;
}

// The single grant covers local pages in the main window. It lists no remote address, so remote
// pages match no entry, and the default sets hold only allow permissions, so the denied table
// stays empty.
Result<PermissionTables> make_permission_tables()
{
    std::vector<PermissionGrant> grants {
        PermissionGrant {
            .windows = { MAIN_WINDOW_LABEL },
            .webviews = {},
            .local_pages = true,
            .remote_urls = {},
            .permissions = { "core:default" },
        },
    };
    return build_permission_tables(make_permission_catalogue(), grants);
}

// Local needs scheme, host and port all to agree with the built-in content; an address that cannot
// be read, or differs in one of them, is remote.
OriginKind page_origin_kind(std::string_view url, ContentOriginForms const& content_origin)
{
    auto parts = read_origin(url);
    if (!parts)
        return OriginKind::Remote;
    bool secure = equal_ignoring_ascii_case(parts->scheme, "https");
    // An https address is compared with the secure form alone, and is remote if the platform has
    // none. Every other scheme is held against the plain form.
    std::optional<OriginForm> form = secure ? content_origin.secure : std::optional(content_origin.plain);
    if (!form || !equal_ignoring_ascii_case(parts->scheme, form->scheme))
        return OriginKind::Remote;
    bool same_host = host_is_case_insensitive(parts->scheme) ? equal_ignoring_ascii_case(parts->host, form->host)
                                                               : parts->host == form->host;
    // A default port written out changes nothing: ":443" on https is the same origin, ":8443" is
    // not.
    if (!same_host || !port_is_default(parts->port, parts->scheme))
        return OriginKind::Remote;
    return OriginKind::Local;
}

// Gives nothing for an address that is not local. The path comes back as written, with no
// percent-decoding or ".." handling, and is normally a view into url, so it lasts as long as that
// text.
std::optional<std::string_view> content_request_path(std::string_view url, ContentOriginForms const& content_origin)
{
    if (page_origin_kind(url, content_origin) != OriginKind::Local)
        return std::nullopt;
    auto const authority = url.find("//");
    if (authority == std::string_view::npos)
        return std::nullopt;
    auto rest = url.substr(authority + 2);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::string_view("/");
    return rest.substr(slash);
}

PermissionCheck check_permission(PermissionTables const& tables, OperationKeyView key, PageCaller const& caller)
{
    PermissionCheck check;
    // Denials come first, so one that applies wins over any number of allowed entries. A key in
    // the denied table whose entries do not fit this caller changes nothing.
    if (auto denied = tables.denied.find(key); denied != tables.denied.end()) {
        for (auto const& entry : denied->second) {
            if (entry_applies(entry, caller)) {
                check.refusal = Refusal::Denied;
                return check;
            }
        }
    }
    auto allowed = tables.allowed.find(key);
    if (allowed == tables.allowed.end()) {
        check.refusal = Refusal::NotInTable;
        return check;
    }
    for (auto const& entry : allowed->second) {
        // Keeps every entry that applies, not just the first, as pointers into tables.allowed; the
        // result must not outlive the tables.
        if (entry_applies(entry, caller))
            check.kept.push_back(&entry);
    }
    if (check.kept.empty())
        check.refusal = Refusal::NoMatchingEntry;
    return check;
}

// A coarse question: could this caller get at least one call through? It does not read the denied
// table, so true does not promise that a particular call passes check_permission.
bool caller_may_be_granted(PermissionTables const& tables, PageCaller const& caller)
{
    if (caller.origin == OriginKind::Local && !tables.application_operation_check)
        return true;
    for (auto const& [key, entries] : tables.allowed) {
        for (auto const& entry : entries) {
            if (entry_applies(entry, caller))
                return true;
        }
    }
    return false;
}

// No module means an operation of the application itself. From a local page with the application
// check off it is routed at once, and decision.check keeps its initial state; every other call
// goes through the tables.
CallDecision decide_page_call(PermissionTables const& tables, std::optional<std::string_view> module,
    std::string_view operation, PageCaller const& caller)
{
    CallDecision decision;
    if (!module && caller.origin == OriginKind::Local && !tables.application_operation_check) {
        decision.route = CallRoute::ApplicationHandler;
        return decision;
    }
    // A missing module is looked up as an empty one, the same form describe_operation prints
    // without a dot.
    decision.check = check_permission(tables, OperationKeyView { module.value_or(std::string_view {}), operation }, caller);
    if (decision.check.allowed())
        decision.route = module ? CallRoute::Operation : CallRoute::ApplicationHandler;
    else
        decision.route = CallRoute::Refused;
    return decision;
}

PageSecuritySettings make_page_security_settings()
{
    return PageSecuritySettings {
        .content_security_policy = std::nullopt,
        .extra_asset_headers = {},
        .freeze_prototype = false,
        .call_pattern = CallPattern::Plain,
        .file_protocol_available = false,
    };
}

}
