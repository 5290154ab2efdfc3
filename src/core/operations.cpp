/*
 * Answers page calls: a message is held against the permission tables, decoded, matched to a
 * handler in a fixed table and run, and the handler's value or error becomes the reply. Handlers
 * read their arguments through small checking helpers, ask the shell for facts, and keep listeners
 * and images in one shared state. Entries there carry the label of the web view that made them,
 * which is what later calls are checked against and what page_gone clears by. The path functions
 * work on text alone and do not touch the file system.
 */
#include "operations.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace mirtelo {

namespace {

// Bounds on what one page can make the shell hold. Only local pages reach
// these operations, but a runaway page should meet an error, not exhaust
// the process.
constexpr std::size_t MAX_LISTENERS = 128;
constexpr std::size_t MAX_RESOURCES = 256;
constexpr std::uint64_t MAX_IMAGE_BYTES = 64 * 1024 * 1024;
// The limit is inclusive: a name of 128 bytes passes and one of 129 is refused.
constexpr std::size_t MAX_EVENT_NAME_BYTES = 128;

constexpr std::string_view DIRECTORY_KINDS[] = {
    "appCache", "appConfig", "appData", "appLocalData", "appLog", "audio", "cache", "config",
    "data", "desktop", "document", "download", "executable", "font", "home", "localData",
    "picture", "public", "resource", "runtime", "temp", "template", "video",
};

struct Listener {
    std::uint64_t id { 0 };
    std::string event;
    std::string target;        // the label emit_to must name to reach it
    std::string webview_label; // where the page that listens runs
    // A number the page chose when it listened. It is not interpreted here, only handed back in
    // each EventDelivery so that the page's side can tell which callback to run.
    std::uint64_t handler { 0 };
};

struct Resource {
    std::string owner; // the web view whose page created it
    Image image;
};

}

// What outlives a single call. Listeners and resources draw their ids from one counter, so an id
// names at most one entry across all three containers, and the id of a removed entry is not given
// out again. Counting starts at 1, which leaves 0 unused.
struct PageCallDispatcher::State {
    std::uint64_t next_id { 1 };
    std::vector<Listener> listeners;
    // Kept apart from listeners: deliver walks only the other list, so events that pages emit do
    // not reach these, yet both lists count toward MAX_LISTENERS.
    std::vector<Listener> app_listeners;
    std::map<std::uint64_t, Resource> resources;

    std::uint64_t take_id() { return next_id++; }
};

namespace {

// Everything a handler may use, bundled so that all handlers share one signature and fit the
// table. It holds references only and lives on handle_call's stack, so a handler must not keep it,
// or anything it refers to in the source or arguments, for later.
struct Call {
    AppContext const& context;
    ShellFacts& shell;
    PageCallDispatcher::State& state;
    PageSource const& source;
    Json const& args;
};

using Handler = Result<Json> (*)(Call&);

// Gives every argument fault the same shape, for example: argument "rid" is missing. handle_call
// puts the operation's description in front, so the text here need not say which call it belongs
// to.
Error argument_error(char const* name, std::string_view why)
{
    return make_error("argument \"" + std::string(name) + "\" " + std::string(why));
}

Result<std::string> string_arg(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end())
        return argument_error(name, "is missing");
    if (!it->is_string())
        return argument_error(name, "is not a string");
    return it->get<std::string>();
}

// Only an absent member counts as "not given". A member that is present but null goes on to
// string_arg and is refused as not a string, so a page must leave the member out to get the
// default.
Result<std::optional<std::string>> optional_string_arg(Json const& args, char const* name)
{
    if (!args.contains(name))
        return std::optional<std::string> {};
    auto value = string_arg(args, name);
    if (!value)
        return value.error();
    return std::optional(std::move(value).value());
}

Result<std::uint64_t> integer_arg(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end())
        return argument_error(name, "is missing");
    // The JSON parser stores a whole number without a sign as unsigned, so 7 passes while -1, 7.0
    // and "7" are refused. A number too large for 64 bits is parsed as floating point and is
    // refused here too, rather than being wrapped.
    if (!it->is_number_unsigned())
        return argument_error(name, "is not a non-negative integer");
    return it->get<std::uint64_t>();
}

Result<double> number_arg(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end())
        return argument_error(name, "is missing");
    // Unlike integer_arg this takes any JSON number, whole, negative or fractional, since screen
    // coordinates can be all of these.
    if (!it->is_number())
        return argument_error(name, "is not a number");
    return it->get<double>();
}

Result<std::vector<std::string>> strings_arg(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end())
        return argument_error(name, "is missing");
    // An empty list passes, because all_of holds for no elements; join then answers "." and
    // resolve answers the base directory.
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](Json const& j) { return j.is_string(); }))
        return argument_error(name, "is not a list of strings");
    return it->get<std::vector<std::string>>();
}

Result<std::vector<std::uint8_t>> bytes_arg(Json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end())
        return argument_error(name, "is missing");
    if (!it->is_array())
        return argument_error(name, "is not a list of bytes");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(it->size());
    for (auto const& element : *it) {
        // The type is tested before the value is read, and the range before the cast below: 255 is
        // kept, while 256 is refused instead of silently becoming 0.
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
            return argument_error(name, "is not a list of bytes");
        bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return bytes;
}

// These overloads let window_field turn a fact of any of these types into JSON. Do not pass a
// string literal: a pointer converts to bool more readily than to std::string, so "dark" would
// come out as true.
Json as_json(bool value) { return value; }
Json as_json(double value) { return value; }
Json as_json(std::string const& value) { return value; }
Json as_json(PhysicalSize size) { return { { "width", size.width }, { "height", size.height } }; }
Json as_json(PhysicalPosition position) { return { { "x", position.x }, { "y", position.y } }; }
Json as_json(WindowTheme theme) { return theme == WindowTheme::Dark ? "dark" : "light"; }

Json as_json(Monitor const& monitor)
{
    // A monitor without a name still has the member, set to null, so a page can read the same set
    // of members from every monitor.
    return {
        { "name", monitor.name ? Json(*monitor.name) : Json(nullptr) },
        { "position", as_json(monitor.position) },
        { "size", as_json(monitor.size) },
        { "work_area", { { "position", as_json(monitor.work_area_position) }, { "size", as_json(monitor.work_area_size) } } },
        { "scale_factor", monitor.scale_factor },
    };
}

Json as_json(std::optional<Monitor> const& monitor)
{
    return monitor ? as_json(*monitor) : Json(nullptr);
}

// Follows the semantic version layout, leaving out the separators of empty parts: 1.2.3 with
// pre-release "beta.1" and build "5" gives 1.2.3-beta.1+5, and without either just 1.2.3.
std::string version_text(SemanticVersion const& version)
{
    auto text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    if (!version.pre_release.empty())
        text += "-" + version.pre_release;
    if (!version.build_metadata.empty())
        text += "+" + version.build_metadata;
    return text;
}

// Application facts.

Result<Json> app_name(Call& call) { return Json(call.context.package_info.name); }
Result<Json> app_version(Call& call) { return Json(version_text(call.context.package_info.version)); }
Result<Json> app_identifier(Call& call) { return Json(call.context.config.identity.identifier); }
Result<Json> app_shell_version(Call& call) { return Json(call.shell.shell_version()); }
// The client is built as a plain executable, not as an installer package.
Result<Json> app_bundle_type(Call&) { return Json(nullptr); }
Result<Json> app_supports_multiple_windows(Call&) { return Json(true); }

bool is_valid_event_name(std::string_view name)
{
    if (name.empty() || name.size() > MAX_EVENT_NAME_BYTES)
        return false;
    // The ranges are spelled out so that the locale has no say in what a letter is. Spaces, dots,
    // quotes and bytes outside ASCII all make a name invalid.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

Result<std::string> event_name_arg(Json const& args)
{
    auto name = string_arg(args, "event");
    if (!name)
        return name;
    if (!is_valid_event_name(name.value()))
        return argument_error("event", "is not a valid event name");
    return name;
}

// Shared by both kinds of listener; the caller picks the list and the target. All checks come
// before take_id, so a refused call changes nothing. The id in the answer is what the page must
// send back, along with the event name, to remove the listener.
Result<Json> add_listener(Call& call, std::vector<Listener>& listeners, std::string target)
{
    auto event = event_name_arg(call.args);
    if (!event)
        return event.error();
    auto handler = integer_arg(call.args, "handler");
    if (!handler)
        return handler.error();
    // Both lists are added up, over the listeners of all web views. The test runs before the
    // insertion, so with 127 held one more is accepted, and with 128 the call fails.
    if (call.state.listeners.size() + call.state.app_listeners.size() >= MAX_LISTENERS)
        return make_error("too many listeners");
    auto id = call.state.take_id();
    listeners.push_back({ id, std::move(event).value(), std::move(target), std::string(call.source.webview_label), handler.value() });
    return Json(id);
}

// Removing a listener that is already gone is not an error: a page may
// unlisten twice, or after its view was reloaded.
Result<Json> remove_listener(Call& call, std::vector<Listener>& listeners)
{
    auto event = event_name_arg(call.args);
    if (!event)
        return event.error();
    auto id = integer_arg(call.args, "id");
    if (!id)
        return id.error();
    // All three must match. The label check keeps a page from removing another view's listener by
    // guessing its id, and such an attempt gets the same null answer as a listener that is already
    // gone.
    std::erase_if(listeners, [&](Listener const& l) {
        return l.id == id.value() && l.event == event.value() && l.webview_label == call.source.webview_label;
    });
    return Json(nullptr);
}

Result<Json> app_register_listener(Call& call)
{
    return add_listener(call, call.state.app_listeners, {});
}

Result<Json> app_remove_listener(Call& call) { return remove_listener(call, call.state.app_listeners); }

// Events between pages and the shell.

Result<Json> event_listen(Call& call)
{
    auto target = optional_string_arg(call.args, "target");
    if (!target)
        return target.error();
    // Without a target the listener gets its own web view's label, so an emit_to that names this
    // view reaches it. A page may also give another name to listen under; the event is still
    // delivered to the view that asked.
    return add_listener(call, call.state.listeners, target.value().value_or(std::string(call.source.webview_label)));
}

Result<Json> event_unlisten(Call& call) { return remove_listener(call, call.state.listeners); }

// Sends one event to each matching listener before the emitting call is answered. Without a target
// every listener for the event gets it, whatever target it registered under; with one, only
// listeners whose target is the same text do. The sender's own listeners are not left out, and
// finding no recipient is not an error.
Result<Json> deliver(Call& call, std::string const& event, std::optional<std::string> const& target)
{
    struct Recipient {
        std::string webview_label;
        std::uint64_t handler;
        std::uint64_t id;
    };
    // The recipients are chosen before any delivery, so a shell that
    // changes the listeners while delivering cannot disturb the loop.
    std::vector<Recipient> recipients;
    for (auto const& listener : call.state.listeners) {
        if (listener.event == event && (!target || listener.target == *target))
            recipients.push_back({ listener.webview_label, listener.handler, listener.id });
    }
    // A missing payload is sent as null, so the event object has the same three members each time.
    // The payload itself is passed on as it came, without a check of its shape.
    auto payload = call.args.contains("payload") ? call.args.at("payload") : Json(nullptr);
    for (auto& recipient : recipients) {
        call.shell.deliver_event(EventDelivery {
            .webview_label = std::move(recipient.webview_label),
            .handler = recipient.handler,
            .event = { { "event", event }, { "id", recipient.id }, { "payload", payload } },
        });
    }
    return Json(nullptr);
}

Result<Json> event_emit(Call& call)
{
    auto event = event_name_arg(call.args);
    if (!event)
        return event.error();
    return deliver(call, event.value(), std::nullopt);
}

Result<Json> event_emit_to(Call& call)
{
    auto event = event_name_arg(call.args);
    if (!event)
        return event.error();
    // The target is required here. If it were optional, a page that forgot it would send to every
    // listener, which is what event_emit is for.
    auto target = string_arg(call.args, "target");
    if (!target)
        return target.error();
    return deliver(call, event.value(), target.value());
}

// Paths.

Result<Json> path_basename(Call& call)
{
    auto path = string_arg(call.args, "path");
    if (!path)
        return path.error();
    auto suffix = optional_string_arg(call.args, "ext");
    if (!suffix)
        return suffix.error();
    return Json(paths::basename(path.value(), suffix.value().value_or("")));
}

// Makes a handler from a path function that takes one path and gives a string, so each table entry
// is a separate function with the common handler signature. basename does not fit, as its second
// parameter is part of its type even when it has a default; it has its own handler above.
template<std::string (*Function)(std::string_view)>
Result<Json> path_of_one(Call& call)
{
    auto path = string_arg(call.args, "path");
    if (!path)
        return path.error();
    return Json(Function(path.value()));
}

Result<Json> path_is_absolute(Call& call)
{
    auto path = string_arg(call.args, "path");
    if (!path)
        return path.error();
    return Json(paths::is_absolute(path.value()));
}

Result<Json> path_join(Call& call)
{
    auto parts = strings_arg(call.args, "paths");
    if (!parts)
        return parts.error();
    return Json(paths::join(parts.value()));
}

Result<Json> path_resolve(Call& call)
{
    auto parts = strings_arg(call.args, "paths");
    if (!parts)
        return parts.error();
    auto base = call.shell.current_directory();
    // The view points into base, which must therefore stay alive until resolve returns. A missing
    // current directory matters only when none of the parts is absolute; otherwise resolve never
    // looks at it.
    auto resolved = paths::resolve(parts.value(), base ? std::optional<std::string_view>(*base) : std::nullopt);
    if (!resolved)
        return make_error("no current directory to resolve a relative path against");
    return Json(std::move(*resolved));
}

Result<Json> path_resolve_directory(Call& call)
{
    auto kind = string_arg(call.args, "directory");
    if (!kind)
        return kind.error();
    auto kinds = directory_kinds();
    // Checked before the shell is asked, so a misspelt kind and a known kind that this platform
    // lacks give the page two different errors.
    if (std::find(kinds.begin(), kinds.end(), kind.value()) == kinds.end())
        return argument_error("directory", "is not a known directory kind");
    auto relative = optional_string_arg(call.args, "path");
    if (!relative)
        return relative.error();
    auto base = call.shell.directory(kind.value());
    // A Windows folder ("C:/Users/x") is a drive and an absolute path on it;
    // the path rules apply below the drive, which is put back at the end.
    std::string drive;
    // Setting bit 0x20 folds an upper-case ASCII letter to lower case, so one range test covers
    // both cases: 'C' (0x43) becomes 'c' (0x63). The size test comes first, since the three
    // characters after it are read without further checks.
    if (base && base->size() >= 3 && ((*base)[0] | 0x20) >= 'a' && ((*base)[0] | 0x20) <= 'z' && (*base)[1] == ':'
        && (*base)[2] == '/') {
        drive = base->substr(0, 2);
        base->erase(0, 2);
    }
    // Runs after the drive is cut off, because is_absolute knows only a leading slash and would
    // turn down "C:/Users/x" as it stands.
    if (!base || !paths::is_absolute(*base))
        return make_error("the " + kind.value() + " directory is not available on this platform");
    std::vector<std::string> parts { *base };
    if (auto const& path = relative.value()) {
        // The result stays inside the directory the page asked for.
        std::string const wrapped = "/" + *path + "/";
        // The added slashes let one search find ".." at the start, in the middle and at the end:
        // "a/.." becomes "/a/../". A name such as "..x" does not match. Any ".." step is refused,
        // even one like "a/../b" that would end inside the directory.
        if (paths::is_absolute(*path) || wrapped.find("/../") != std::string::npos)
            return argument_error("path", "leaves the directory");
        parts.push_back(*path);
    }
    // The first part is absolute, so no further base is needed. With base "C:/Users/x" and path
    // "a/b" the parts are "/Users/x" and "a/b", the result "/Users/x/a/b", and the answer
    // "C:/Users/x/a/b".
    auto joined = paths::resolve(parts, std::nullopt);
    return Json(drive + std::move(joined).value_or(*base));
}

// Window and web-view facts.

Result<std::string> window_label_arg(Call& call)
{
    auto label = optional_string_arg(call.args, "label");
    if (!label)
        return label.error();
    // A call without a label is about the window that holds the calling page. Every window
    // operation that takes a label goes through here, so they all share this default.
    return label.value().value_or(std::string(call.source.window_label));
}

Result<WindowFacts> window_of(Call& call)
{
    auto label = window_label_arg(call);
    if (!label)
        return label.error();
    auto facts = call.shell.window(label.value());
    if (!facts)
        return make_error("no window labelled \"" + label.value() + "\"");
    return std::move(*facts);
}

// One handler body for all plain window facts. Field is a pointer to a WindowFacts member, and its
// type picks the as_json overload, so a fact of a new type needs an overload before it can be
// listed in the table.
template<auto Field>
Result<Json> window_field(Call& call)
{
    auto facts = window_of(call);
    if (!facts)
        return facts.error();
    return as_json(facts.value().*Field);
}

Result<Json> window_get_all(Call& call) { return Json(call.shell.window_labels()); }

Result<Json> window_available_monitors(Call& call)
{
    Json list = Json::array();
    for (auto const& monitor : call.shell.monitors())
        list.push_back(as_json(monitor));
    return list;
}

Result<Json> window_primary_monitor(Call& call)
{
    auto monitors = call.shell.monitors();
    auto it = std::find_if(monitors.begin(), monitors.end(), [](Monitor const& m) { return m.primary; });
    // With no monitor marked as primary the answer is null, not an error; if several are marked,
    // the first one in the shell's order is taken.
    return as_json(it == monitors.end() ? std::nullopt : std::optional(*it));
}

// Length shared by two ranges on one axis. A window from 1500 with width 800 and a monitor from 0
// with width 1920 share min(2300, 1920) - max(1500, 0) = 420. Ranges that do not meet give 0 and
// not a negative number; otherwise a window apart on both axes would multiply two negatives into a
// positive area.
std::int64_t overlap(std::int64_t a_start, std::int64_t a_length, std::int64_t b_start, std::int64_t b_length)
{
    return std::max<std::int64_t>(0, std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

// The monitor that holds the largest part of the window.
Result<Json> window_current_monitor(Call& call)
{
    auto facts = window_of(call);
    if (!facts)
        return facts.error();
    auto const& w = facts.value();
    std::optional<Monitor> best;
    std::int64_t best_area = 0;
    for (auto const& monitor : call.shell.monitors()) {
        auto area = overlap(w.outer_position.x, w.outer_size.width, monitor.position.x, monitor.size.width)
            * overlap(w.outer_position.y, w.outer_size.height, monitor.position.y, monitor.size.height);
        // Starting from 0 with a strict comparison means that a window outside every monitor, or
        // one with no area, gets null. When two monitors hold equal parts, the one listed first
        // stays.
        if (area > best_area) {
            best_area = area;
            best = monitor;
        }
    }
    return as_json(best);
}

Result<Json> window_monitor_from_point(Call& call)
{
    auto x = number_arg(call.args, "x");
    if (!x)
        return x.error();
    auto y = number_arg(call.args, "y");
    if (!y)
        return y.error();
    for (auto const& monitor : call.shell.monitors()) {
        auto inside = [](double point, std::int32_t start, std::uint32_t length) {
            // The start belongs to the monitor and the end does not, so with two 1920-wide
            // monitors side by side x = 1920 lies only on the second. The sum is made in double,
            // where a 32-bit start and length cannot overflow.
            return point >= start && point < double(start) + double(length);
        };
        if (inside(x.value(), monitor.position.x, monitor.size.width) && inside(y.value(), monitor.position.y, monitor.size.height))
            return as_json(monitor);
    }
    // A point that lies on no monitor is an ordinary answer, not an error.
    return Json(nullptr);
}

Result<Json> window_cursor_position(Call& call)
{
    auto position = call.shell.cursor_position();
    if (!position)
        return make_error("the cursor position is not known");
    return Json { { "x", position->first }, { "y", position->second } };
}

Result<Json> window_internal_toggle_maximize(Call& call)
{
    auto label = window_label_arg(call);
    if (!label)
        return label.error();
    if (auto toggled = call.shell.toggle_maximize(label.value()); !toggled)
        return toggled.error();
    return Json(nullptr);
}

Result<WebviewFacts> webview_of(Call& call)
{
    auto label = optional_string_arg(call.args, "label");
    if (!label)
        return label.error();
    // Without a label the calling page's own web view is meant. This is the web view's label, not
    // the window's, and the two need not be the same text.
    auto wanted = label.value().value_or(std::string(call.source.webview_label));
    for (auto& webview : call.shell.webviews()) {
        if (webview.label == wanted)
            return std::move(webview);
    }
    return make_error("no web view labelled \"" + wanted + "\"");
}

Result<Json> webview_get_all(Call& call)
{
    Json list = Json::array();
    for (auto const& webview : call.shell.webviews())
        list.push_back({ { "label", webview.label }, { "window_label", webview.window_label } });
    return list;
}

Result<Json> webview_position(Call& call)
{
    auto webview = webview_of(call);
    if (!webview)
        return webview.error();
    return as_json(webview.value().position);
}

Result<Json> webview_size(Call& call)
{
    auto webview = webview_of(call);
    if (!webview)
        return webview.error();
    return as_json(webview.value().size);
}

Result<Json> webview_internal_toggle_devtools(Call& call)
{
    // The web view is looked up first, so an unknown label is reported in the same words as for
    // position and size, and the shell is asked to toggle only a view it has listed.
    auto webview = webview_of(call);
    if (!webview)
        return webview.error();
    if (auto toggled = call.shell.toggle_devtools(webview.value().label); !toggled)
        return toggled.error();
    return Json(nullptr);
}

// Images, held in the resource table for the page that made them.

Result<Json> store_image(Call& call, Result<Image> image)
{
    // Takes a Result so that callers can hand over what decoding or loading gave them without
    // looking at it; a failure there ends the call here with the shell's own reason and stores
    // nothing.
    if (!image)
        return image.error();
    auto const& value = image.value();
    auto expected = std::uint64_t { value.width } * value.height * 4;
    if (value.width == 0 || value.height == 0 || expected > MAX_IMAGE_BYTES || value.rgba.size() != expected)
        return make_error("the image is empty, too large, or its size does not match its pixels");
    if (call.state.resources.size() >= MAX_RESOURCES)
        return make_error("too many resources");
    auto id = call.state.take_id();
    // The owner is the calling web view's label, the one own_resource compares with. The page gets
    // only the id and must close the image itself, unless page_gone clears it first.
    call.state.resources.emplace(id, Resource { std::string(call.source.webview_label), std::move(image).value() });
    return Json(id);
}

Result<std::uint32_t> dimension_arg(Json const& args, char const* name)
{
    auto value = integer_arg(args, name);
    if (!value)
        return value.error();
    // Refused rather than cut down to 32 bits: a width of 4294967296 would otherwise turn into 0.
    if (value.value() > std::numeric_limits<std::uint32_t>::max())
        return argument_error(name, "is too large");
    return static_cast<std::uint32_t>(value.value());
}

Result<Json> image_new(Call& call)
{
    auto rgba = bytes_arg(call.args, "rgba");
    if (!rgba)
        return rgba.error();
    auto width = dimension_arg(call.args, "width");
    if (!width)
        return width.error();
    auto height = dimension_arg(call.args, "height");
    if (!height)
        return height.error();
    return store_image(call, Image { width.value(), height.value(), std::move(rgba).value() });
}

Result<Json> image_from_bytes(Call& call)
{
    auto bytes = bytes_arg(call.args, "bytes");
    if (!bytes)
        return bytes.error();
    return store_image(call, call.shell.decode_image(bytes.value()));
}

Result<Json> image_from_path(Call& call)
{
    auto path = string_arg(call.args, "path");
    if (!path)
        return path.error();
    return store_image(call, call.shell.load_image(path.value()));
}

// Another page's resources are as absent as closed ones.
Result<std::map<std::uint64_t, Resource>::iterator> own_resource(Call& call)
{
    auto rid = integer_arg(call.args, "rid");
    if (!rid)
        return rid.error();
    auto it = call.state.resources.find(rid.value());
    // Both cases share one message, so a page cannot learn from the answer whether an id belongs
    // to somebody else. Every operation on a stored image must get it through this function, or
    // the owner is not checked. The iterator stays valid until its entry is erased, which lets
    // resources_close erase by it.
    if (it == call.state.resources.end() || it->second.owner != call.source.webview_label)
        return make_error("no resource with id " + std::to_string(rid.value()));
    return it;
}

Result<Json> image_rgba(Call& call)
{
    auto resource = own_resource(call);
    if (!resource)
        return resource.error();
    // The pixels go out as a JSON list of numbers from 0 to 255, the same form that bytes_arg
    // reads, so a page can pass them straight back to image_new.
    return Json(resource.value()->second.image.rgba);
}

Result<Json> image_size(Call& call)
{
    auto resource = own_resource(call);
    if (!resource)
        return resource.error();
    auto const& image = resource.value()->second.image;
    return as_json(PhysicalSize { image.width, image.height });
}

Result<Json> resources_close(Call& call)
{
    auto resource = own_resource(call);
    if (!resource)
        return resource.error();
    // After this the id is unknown, so closing the same image twice fails with "no resource",
    // unlike removing a listener twice.
    call.state.resources.erase(resource.value());
    return Json(nullptr);
}

struct OperationEntry {
    std::string_view module;
    std::string_view operation;
    Handler handler;
};

// What this shell performs. An allowed key that is missing here (every
// menu and tray operation, the window facts of mobile systems) answers
// "not supported on this platform".
constexpr OperationEntry OPERATIONS[] = {
    { "app", "bundle_type", &app_bundle_type },
    { "app", "identifier", &app_identifier },
    { "app", "name", &app_name },
    { "app", "register_listener", &app_register_listener },
    { "app", "remove_listener", &app_remove_listener },
    { "app", "shell_version", &app_shell_version },
    { "app", "supports_multiple_windows", &app_supports_multiple_windows },
    { "app", "version", &app_version },
    { "event", "emit", &event_emit },
    { "event", "emit_to", &event_emit_to },
    { "event", "listen", &event_listen },
    { "event", "unlisten", &event_unlisten },
    { "image", "from_bytes", &image_from_bytes },
    { "image", "from_path", &image_from_path },
    { "image", "new", &image_new },
    { "image", "rgba", &image_rgba },
    { "image", "size", &image_size },
    { "path", "basename", &path_basename },
    { "path", "dirname", &path_of_one<&paths::dirname> },
    { "path", "extname", &path_of_one<&paths::extname> },
    { "path", "is_absolute", &path_is_absolute },
    { "path", "join", &path_join },
    { "path", "normalize", &path_of_one<&paths::normalize> },
    { "path", "resolve", &path_resolve },
    { "path", "resolve_directory", &path_resolve_directory },
    { "resources", "close", &resources_close },
    { "webview", "get_all_webviews", &webview_get_all },
    { "webview", "internal_toggle_devtools", &webview_internal_toggle_devtools },
    { "webview", "webview_position", &webview_position },
    { "webview", "webview_size", &webview_size },
    { "window", "available_monitors", &window_available_monitors },
    { "window", "current_monitor", &window_current_monitor },
    { "window", "cursor_position", &window_cursor_position },
    { "window", "get_all_windows", &window_get_all },
    { "window", "inner_position", &window_field<&WindowFacts::inner_position> },
    { "window", "inner_size", &window_field<&WindowFacts::inner_size> },
    { "window", "internal_toggle_maximize", &window_internal_toggle_maximize },
    { "window", "is_always_on_top", &window_field<&WindowFacts::always_on_top> },
    { "window", "is_closable", &window_field<&WindowFacts::closable> },
    { "window", "is_decorated", &window_field<&WindowFacts::decorated> },
    { "window", "is_enabled", &window_field<&WindowFacts::enabled> },
    { "window", "is_focused", &window_field<&WindowFacts::focused> },
    { "window", "is_fullscreen", &window_field<&WindowFacts::fullscreen> },
    { "window", "is_maximizable", &window_field<&WindowFacts::maximizable> },
    { "window", "is_maximized", &window_field<&WindowFacts::maximized> },
    { "window", "is_minimizable", &window_field<&WindowFacts::minimizable> },
    { "window", "is_minimized", &window_field<&WindowFacts::minimized> },
    { "window", "is_resizable", &window_field<&WindowFacts::resizable> },
    { "window", "is_visible", &window_field<&WindowFacts::visible> },
    { "window", "monitor_from_point", &window_monitor_from_point },
    { "window", "outer_position", &window_field<&WindowFacts::outer_position> },
    { "window", "outer_size", &window_field<&WindowFacts::outer_size> },
    { "window", "primary_monitor", &window_primary_monitor },
    { "window", "scale_factor", &window_field<&WindowFacts::scale_factor> },
    { "window", "theme", &window_field<&WindowFacts::theme> },
    { "window", "title", &window_field<&WindowFacts::title> },
};

// Both names must match exactly. A null result is no fault of the page: the tables allowed the
// call, but nothing here performs it, and handle_call says so in its answer.
Handler find_handler(std::string_view module, std::string_view operation)
{
    for (auto const& entry : OPERATIONS) {
        if (entry.module == module && entry.operation == operation)
            return entry.handler;
    }
    return nullptr;
}

}

// This body always fails, and store_image turns that into the page's error without using up an id
// or a place in the table. The same goes for load_image below.
Result<Image> ShellFacts::decode_image(std::span<std::uint8_t const>) const
{
    return make_error("decoding images is not supported on this platform");
}

Result<Image> ShellFacts::load_image(std::string_view) const
{
    return make_error("loading images from files is not supported on this platform");
}

namespace paths {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Works through the path one segment at a time, dropping empty ones and ".", and letting ".." take
// back the segment before it. "/a/./b//../c/" becomes "/a/c/": a closing slash is kept, as it may
// carry meaning for the caller. Symbolic links are not considered, since only the text is looked
// at.
std::string normalize(std::string_view path)
{
    if (path.empty())
        return ".";
    bool const absolute = is_absolute(path);
    bool const trailing_slash = path.back() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        // At the last segment find gives npos, which min turns into the path's length; start then
        // becomes one more than the length and ends the loop.
        auto end = std::min(path.find('/', start), path.size());
        auto part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // A ".." removes a real segment but never another "..", so "../../a" keeps both steps.
            // When nothing is left to remove, a relative path records the step, while an absolute
            // one drops it, as there is nothing above the root: "/../a" becomes "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    // Only a relative path can end up empty, as "a/.." does, and it then means the current
    // directory.
    if (out.empty())
        out = ".";
    if (trailing_slash && out != "/")
        out += '/';
    return out;
}

// Puts the parts together with slashes and then normalizes. A later part that starts with a slash
// does not start over, as it would in resolve: "a" and "/b" give "a/b".
std::string join(std::span<std::string const> parts)
{
    std::string joined;
    for (auto const& part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return normalize(joined);
}

// Walks from the last part back and stops at the first absolute one, since whatever stands before
// that no longer counts: "/a", "b", "/c", "d" gives "/c/d". The base is used only if no absolute
// part was found, and one that is not absolute itself counts as missing.
std::optional<std::string> resolve(std::span<std::string const> parts, std::optional<std::string_view> base)
{
    std::string resolved;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty())
            continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        absolute = is_absolute(*it);
    }
    if (!absolute) {
        if (!base || !is_absolute(*base))
            return std::nullopt;
        resolved = resolved.empty() ? std::string(*base) : std::string(*base) + "/" + resolved;
    }
    auto normalized = normalize(resolved);
    // The closing slash that normalize keeps is dropped here, except for the root, which consists
    // of nothing else.
    if (normalized.size() > 1 && normalized.back() == '/')
        normalized.pop_back();
    return normalized;
}

std::string basename(std::string_view path, std::string_view suffix)
{
    if (path.empty())
        return {};
    auto last = path.find_last_not_of('/');
    if (last == std::string_view::npos)
        return "/";
    path = path.substr(0, last + 1);
    // If there is no slash, rfind gives npos, and adding 1 wraps it to 0, so the whole path is the
    // name. Closing slashes are already gone by now: "/a/b.txt/" gives "b.txt".
    auto name = path.substr(path.rfind('/') + 1);
    // The name must be longer than the suffix, so that something is left: "b.txt" without ".txt"
    // is "b", but a file called ".txt" keeps its name.
    if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    return std::string(name);
}

std::string dirname(std::string_view path)
{
    if (path.empty())
        return ".";
    auto last = path.find_last_not_of('/');
    if (last == std::string_view::npos)
        return "/";
    path = path.substr(0, last + 1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    auto head = path.substr(0, slash);
    // Slashes are trimmed a second time because several may stand before the last name: "/a//b/"
    // leaves the head "/a/", which becomes "/a". A head with nothing but slashes, or an empty one
    // as in "/a", means the root.
    auto head_last = head.find_last_not_of('/');
    if (head_last == std::string_view::npos)
        return "/";
    return std::string(head.substr(0, head_last + 1));
}

std::string extname(std::string_view path)
{
    auto name = basename(path);
    auto dot = name.rfind('.');
    // A dot at the front marks a hidden file, not an extension, so ".profile" has none, and
    // neither has "..". Otherwise the last dot counts: "a.tar.gz" gives ".gz", and "a." gives just
    // ".".
    if (dot == std::string::npos || dot == 0 || name.find_first_not_of('.') == std::string::npos)
        return {};
    return name.substr(dot);
}

}

// The span covers a constant array that lasts as long as the program, so callers may keep it.
std::span<std::string_view const> directory_kinds() { return DIRECTORY_KINDS; }

PageCallDispatcher::PageCallDispatcher(AppContext const& context, ShellFacts& shell, ChannelKeyBytes key,
    ContentOriginForms content_origin)
    : m_context(context)
    , m_shell(shell)
    , m_content_origin(content_origin)
    , m_state(std::make_unique<State>())
{
    // The key's bytes are copied, so the buffer passed to the constructor need not outlive it.
    std::copy(key.begin(), key.end(), m_key.begin());
}

// Defined here, after State, because deleting a State through a std::unique_ptr needs its full
// definition.
PageCallDispatcher::~PageCallDispatcher() = default;

// Turns every outcome into a reply. Since the function is noexcept, an exception from parsing or
// from a handler has to be caught here, or it would end the process. A message that cannot be
// decoded is answered with no id, as there is none to rely on.
PageReply PageCallDispatcher::handle_message(std::string_view message, PageSource const& source) noexcept
{
    try {
        // A page that no table grants anything (every remote page, and a
        // page that is no longer the committed one) is refused before its
        // message is parsed: only the id and the names that the refusal
        // repeats are read, so the answer is the one the tables would
        // give, and a page cannot make the window's process parse
        // megabytes for a refusal.
        PageCaller const caller {
            .window_label = source.window_label,
            .webview_label = source.webview_label,
            .origin = page_origin_kind(source.page_url, m_content_origin),
            .url = source.page_url,
        };
        if (!caller_may_be_granted(m_context.permissions, caller)) {
            auto head = read_page_call_head(message);
            if (!head)
                return { std::nullopt, head.error() };
            std::optional<std::string_view> module;
            // The view points into head, which therefore has to stay alive until the refusal text
            // has been built.
            if (head->module)
                module = *head->module;
            return { head->id, make_error(not_allowed_message(module, head->operation)) };
        }
        auto call = decode_page_call(message, m_key);
        if (!call)
            return { std::nullopt, call.error() };
        return { call->id, handle_call(call.value(), source) };
    } catch (...) {
        // Whatever was thrown, the page learns only that the call failed. The id is not known at
        // this point, even if decoding had got that far.
        return { std::nullopt, make_error("page call failed") };
    }
}

// Decides and performs one decoded call. The order matters: permission comes first, so a page that
// may not use an operation is told just that, and not whether this shell has a handler or what is
// wrong with its arguments.
Result<Json> PageCallDispatcher::handle_call(PageCall const& call, PageSource const& source)
{
    PageCaller const caller {
        .window_label = source.window_label,
        .webview_label = source.webview_label,
        .origin = page_origin_kind(source.page_url, m_content_origin),
        .url = source.page_url,
    };
    std::optional<std::string_view> module;
    if (call.module)
        module = *call.module;
    // This decision is about the one operation asked for; the check in handle_message only settled
    // whether the page could be granted anything at all.
    auto decision = decide_page_call(m_context.permissions, module, call.operation, caller);
    switch (decision.route) {
    case CallRoute::Refused:
        return make_error(not_allowed_message(module, call.operation));
    case CallRoute::ApplicationHandler:
        return make_error(not_handled_message(call.operation));
    case CallRoute::Operation:
        break;
    }
    // module is read without a test from here on, which relies on decide_page_call choosing the
    // Operation route only for calls that name a module.
    auto handler = find_handler(*module, call.operation);
    if (!handler)
        return make_error(not_supported_message(*module, call.operation));
    // The handlers look their arguments up by name, so they are run only on an object; a list or a
    // plain value stops here.
    if (!call.args.is_object())
        return make_error(describe_operation({ *module, call.operation }) + ": arguments are not a JSON object");
    Call context { m_context, m_shell, *m_state, source, call.args };
    auto result = handler(context);
    // Handlers word their errors without naming themselves; the description is added in this one
    // place, so a new handler should not repeat it.
    if (!result)
        return make_error(describe_operation({ *module, call.operation }) + ": " + result.error().message);
    return result;
}

// Has to run when a web view's page goes away. Ownership is by label, so a page loaded later into
// the same view would otherwise receive the old page's events, under handler numbers it never gave
// out, and could reach its images. Entries of other views stay, and a label with no entries is no
// error.
void PageCallDispatcher::page_gone(std::string_view webview_label)
{
    auto owned_by = [&](Listener const& l) { return l.webview_label == webview_label; };
    std::erase_if(m_state->listeners, owned_by);
    std::erase_if(m_state->app_listeners, owned_by);
    std::erase_if(m_state->resources, [&](auto const& item) { return item.second.owner == webview_label; });
}

}
