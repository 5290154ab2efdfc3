/*
 * Runs the client's GTK application inside a test process, gives it real X input through xdotool
 * and reads back the outcome from recorded page loads, script results, screen pixels and X
 * properties. WindowHarness::start() builds the context, the recording hook, the app and its
 * windows in that order. After that, waiting goes through run_until(), because the callbacks that
 * fill the harness's logs are delivered by the GLib main context that it turns. Those logs only
 * grow, so a wait takes the log's length from before an action and ignores older entries. Signal
 * handlers carry raw pointers to the harness or to a caller's stack, and are disconnected before
 * their target goes.
 */
#include "window_harness.hpp"

#include <fstream>

#include "context.hpp"
#include "runtime/random.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>

namespace mirtelo::test {

// The argument pointers lead into the by-value argv, which outlives the spawn call.
// G_SPAWN_DO_NOT_REAP_CHILD leaves the process for the destructor to collect; without it GLib
// would reap the child itself and waitpid() would have nothing to wait for. If the spawn fails,
// m_pid stays 0 and started() is false.
Child::Child(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    GPid pid = 0;
    if (g_spawn_async(nullptr, args.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
            nullptr, nullptr, &pid, &error))
        m_pid = pid;
    g_clear_error(&error);
}

// Waits for the process to exit after asking it to, so no zombie is left behind. The check on
// m_pid matters because kill() with pid 0 would signal the test's whole process group.
Child::~Child()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

namespace {

gboolean flag_timeout(gpointer data)
{
    *static_cast<bool*>(data) = true;
    // This destroys the timer source, which is why run_until() must not remove it again once the
    // flag is set.
    return G_SOURCE_REMOVE;
}

// Completion is kept apart from the result because a script that threw is also done, with no
// result to show.
struct PendingCall {
    bool done { false };
    std::optional<nlohmann::json> result;
};

// Marks the call done on every path, so that call() stops waiting for a script that threw as well
// as for one that returned.
void on_call_finished(GObject* source, GAsyncResult* result, gpointer data)
{
    auto& pending = *static_cast<PendingCall*>(data);
    pending.done = true;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        g_clear_error(&error);
        return;
    }
    // JSON has no undefined, so a body that returns nothing gives a JSON null. That keeps it
    // distinct from the empty optional that stands for an exception.
    if (jsc_value_is_undefined(value)) {
        pending.result = nlohmann::json();
    } else {
        // Parsing runs with exceptions turned off, since none may travel up through the C code
        // that invoked this callback. Text that does not parse becomes a discarded JSON value.
        gchar* json = jsc_value_to_json(value, 0);
        if (json)
            pending.result = nlohmann::json::parse(json, nullptr, false);
        g_free(json);
    }
    g_object_unref(value);
}

// Accepts a range, not one exact colour, so that blended pixels still match. For example 240, 120,
// 40 passes, while the window background 7, 11, 20 already fails on red.
bool is_logo_orange(Rgb pixel) { return pixel.red >= 230 && pixel.green >= 80 && pixel.green <= 170 && pixel.blue <= 110; }

// The status line's #94A3B8 and its anti-aliased edge, well clear of the
// #070B14 background.
bool is_status_text(Rgb pixel) { return pixel.blue >= 90 && pixel.red >= 60; }

}

// Tests the condition once before turning the loop, so something already true returns without
// handling any event. The condition is tested again after each iteration, so one that comes true
// in the same iteration as the timeout still counts as met.
bool run_until(std::function<bool()> const& done, milliseconds timeout)
{
    bool expired = false;
    // The timer writes to a local variable, so it must have fired or been removed before this
    // function returns.
    guint timer = g_timeout_add(static_cast<guint>(timeout.count()), flag_timeout, &expired);
    // A short tick keeps done() polled even while nothing else happens.
    guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool result = done();
    while (!result && !expired) {
        // Blocks until some source is ready. The tick bounds that sleep to about 20 ms, which lets
        // conditions be noticed that no event announces, such as pixels on the screen.
        g_main_context_iteration(nullptr, TRUE);
        result = done();
    }
    g_source_remove(tick);
    // A timer that fired has already removed itself, and its id no longer belongs to this
    // function.
    if (!expired)
        g_source_remove(timer);
    return result;
}

// Writes under the home and config directories that GLib reports, so the test's environment has to
// point those at a place it may change.
std::filesystem::path make_download_folder()
{
    auto const folder = std::filesystem::path(g_get_home_dir()) / "Transferências";
    std::filesystem::create_directories(folder);
    auto const config = std::filesystem::path(g_get_user_config_dir());
    std::filesystem::create_directories(config);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // GLib reads it again.
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n";
    // GLib caches the special directories, and without the reload it could go on answering with
    // the earlier folder.
    g_reload_user_special_dirs_cache();
    return folder;
}

// Subclasses of the type match too. There is no early exit, so with several matches the last in
// GTK's list wins.
GtkWindow* shown_window_of_type(GType type)
{
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WINDOW(item->data);
    }
    // Frees the list cells alone; the windows still belong to GTK.
    g_list_free(windows);
    return found;
}

GtkFileChooser* open_save_dialog()
{
    auto* dialog = shown_window_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG);
    return dialog ? GTK_FILE_CHOOSER(dialog) : nullptr;
}

// A condition that never holds makes run_until() use up the whole duration while events are still
// handled.
void run_for(milliseconds duration)
{
    run_until([] { return false; }, duration);
}

// Pixels lie row by row, so in a shot 176 wide the point (88, 6) is at index 6 * 176 + 88 = 1144.
// An empty shot throws for every point, so callers test empty() first.
Rgb Screenshot::at(int x, int y) const
{
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        throw std::out_of_range("pixel outside the screenshot");
    return m_pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_width) + static_cast<std::size_t>(x)];
}

// Returns an empty shot when the pixels cannot be read. Width and height come from the pixbuf, not
// from the request, so that the bounds checked in at() agree with what was stored.
Screenshot Screenshot::of_screen_area(int x, int y, int width, int height)
{
    Screenshot shot;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (!pixbuf)
        return shot;
    shot.m_width = gdk_pixbuf_get_width(pixbuf);
    shot.m_height = gdk_pixbuf_get_height(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may end in padding, so each one is found through the stride and not as width times
    // channels.
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    shot.m_pixels.reserve(static_cast<std::size_t>(shot.m_width) * static_cast<std::size_t>(shot.m_height));
    for (int row = 0; row < shot.m_height; ++row) {
        guchar const* line = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        for (int column = 0; column < shot.m_width; ++column) {
            // Stepping by the channel count works with and without an alpha byte; only the first
            // three bytes are kept.
            guchar const* pixel = line + static_cast<std::ptrdiff_t>(column) * channels;
            shot.m_pixels.push_back(Rgb { pixel[0], pixel[1], pixel[2] });
        }
    }
    g_object_unref(pixbuf);
    return shot;
}

void Screenshot::save_png(std::string const& path) const
{
    if (empty())
        return;
    // Without alpha and at 8 bits a channel, a pixel takes 3 bytes, which is the step used in the
    // loop below. Rows can still be padded, hence the stride.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, m_width, m_height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int row = 0; row < m_height; ++row) {
        for (int column = 0; column < m_width; ++column) {
            auto pixel = at(column, row);
            guchar* out = pixels + static_cast<std::ptrdiff_t>(row) * stride + static_cast<std::ptrdiff_t>(column) * 3;
            out[0] = pixel.red;
            out[1] = pixel.green;
            out[2] = pixel.blue;
        }
    }
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// A window that is not realized has no GdkWindow yet and gives a rectangle of zeros.
ScreenRect client_area_on_screen(GtkWindow* window)
{
    ScreenRect rect;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk_window)
        return rect;
    gdk_window_get_origin(gdk_window, &rect.x, &rect.y);
    rect.width = gdk_window_get_width(gdk_window);
    rect.height = gdk_window_get_height(gdk_window);
    return rect;
}

namespace {

// Needs GDK to be running on its X11 backend, as do all the property and geometry readers below.
Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The whole property, or nothing when the window lacks it or it has another
// type. Format-32 items arrive as longs, as Xlib hands them out.
template<typename Item>
std::optional<std::vector<Item>> read_property(unsigned long xid, char const* name, Atom type)
{
    Display* display = x_display();
    Atom property = XInternAtom(display, name, False);
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 24 asks for up to 64 MiB and takes the property in
    // one request. The False after it leaves the property in place on the window.
    if (XGetWindowProperty(display, xid, property, 0, 1L << 24, False, type, &actual_type, &actual_format, &count,
            &remaining, &data) != Success)
        return std::nullopt;
    std::optional<std::vector<Item>> items;
    // A missing property reports type None and one of another type reports its own, so both end as
    // nothing. A property that exists but is empty gives an empty vector instead.
    if (actual_type == type && data) {
        auto const* begin = reinterpret_cast<Item const*>(data);
        // The count is in items, not bytes, so Item must match how Xlib stores the format: char
        // for format 8, unsigned long for format 32.
        items.emplace(begin, begin + count);
    }
    if (data)
        XFree(data);
    return items;
}

}

unsigned long x_root_window() { return DefaultRootWindow(x_display()); }

// A missing property, one of another type and an empty one all come back as an empty vector.
std::vector<unsigned long> x_cardinal_property(unsigned long xid, char const* name)
{
    return read_property<unsigned long>(xid, name, XA_CARDINAL).value_or(std::vector<unsigned long> {});
}

// Keeps the order of the property's atoms. An atom whose name cannot be fetched is left out, so
// the list can be shorter than the property.
std::vector<std::string> x_atom_property(unsigned long xid, char const* name)
{
    std::vector<std::string> names;
    for (auto atom : read_property<unsigned long>(xid, name, XA_ATOM).value_or(std::vector<unsigned long> {})) {
        char* atom_name = XGetAtomName(x_display(), atom);
        if (atom_name) {
            names.emplace_back(atom_name);
            XFree(atom_name);
        }
    }
    return names;
}

// Keeps a missing property apart from an empty text. Text stored under the older STRING type
// counts as missing, because the type must match.
std::optional<std::string> x_utf8_property(unsigned long xid, char const* name)
{
    auto bytes = read_property<char>(xid, name, XInternAtom(x_display(), "UTF8_STRING", False));
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Gives 0 by 0 when the server cannot supply the attributes.
XSize x_window_size(unsigned long xid)
{
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(x_display(), xid, &attributes))
        return {};
    return { attributes.width, attributes.height };
}

// The minimum fields mean something only when PMinSize is set, so hints without that flag count as
// no minimum.
std::optional<XSize> x_minimum_size_hint(unsigned long xid)
{
    XSizeHints hints {};
    long supplied = 0;
    if (!XGetWMNormalHints(x_display(), xid, &hints, &supplied) || !(hints.flags & PMinSize))
        return std::nullopt;
    return XSize { hints.min_width, hints.min_height };
}

// Blocks without turning the GTK main loop, so the window handles no event while the helper runs;
// callers that need its reaction call run_until() afterwards. Only standard output is captured.
CommandResult run_command(std::vector<std::string> const& argv)
{
    std::vector<gchar*> arguments;
    for (auto const& argument : argv)
        arguments.push_back(const_cast<gchar*>(argument.c_str()));
    arguments.push_back(nullptr);

    CommandResult result;
    gchar* output = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, arguments.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output, nullptr,
            &status, &error)) {
        // The exit status keeps its default of -1 here, and the output carries the reason the
        // program could not start.
        result.output = error ? error->message : "cannot start the command";
        g_clear_error(&error);
        return result;
    }
    result.output = output ? output : "";
    g_free(output);
    // The raw wait status has to be decoded: a program that exits with 3 gives 3, one ended by a
    // signal gives -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool move_pointer(int x, int y)
{
    // Under a window manager, xdotool's --sync waits 15 s for a motion
    // that never comes when the pointer is already there.
    auto const where = run_command({ "xdotool", "getmouselocation", "--shell" });
    // The newline is part of the match, so that X=12 is not found in X=120.
    if (where.exit_status == 0
        && where.output.find("X=" + std::to_string(x) + "\n") != std::string::npos
        && where.output.find("Y=" + std::to_string(y) + "\n") != std::string::npos)
        return true;
    return run_command({ "xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y) }).exit_status == 0;
}

std::unique_ptr<WindowHarness> WindowHarness::start()
{
    return start(nullptr, nullptr);
}

std::unique_ptr<WindowHarness> WindowHarness::start_watching(std::function<void(GtkWindow*)> window_created)
{
    return start(nullptr, nullptr, nullptr, std::move(window_created));
}

// Everything that observes the window is in place before create_windows(), since the first page
// notifications and the window-created callback can come during that call. Each failed step throws
// with the message of the step that failed.
std::unique_ptr<WindowHarness> WindowHarness::start(std::shared_ptr<shell::PageLoadHook const> then,
    std::shared_ptr<shell::NavigationFilter const> navigation_filter, std::shared_ptr<shell::UserNavigationPolicy const> user_navigation,
    std::function<void(GtkWindow*)> window_created)
{
    auto context = make_context();
    if (!context)
        throw std::runtime_error("make_context failed: " + context.error().message);

    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<WindowHarness> harness(new WindowHarness);
    harness->m_loads = std::make_shared<std::vector<LoadRecord>>();
    // The hook shares ownership of the log instead of pointing at the harness, so a notification
    // can still be recorded for as long as the hook exists.
    auto hook = std::make_shared<shell::PageLoadHook const>(
        [loads = harness->m_loads, then = std::move(then)](shell::WebView& view, shell::PageLoadPayload const& payload) {
            loads->push_back(LoadRecord { payload.event, payload.url, Clock::now() });
            // Covers both a null pointer and a hook that holds no function. The record is already
            // in the log when the client's hook runs.
            if (then && *then)
                (*then)(view, payload);
        });

    if (auto drawn = runtime::fill_random(harness->m_page_call_key); !drawn)
        throw std::runtime_error("no page-call key: " + drawn.error().message);
    auto app = shell::gtk::GtkApp::create(std::move(context).value(), harness->m_page_call_key, hook,
        std::move(navigation_filter), std::move(user_navigation));
    if (!app)
        throw std::runtime_error("GtkApp::create failed: " + app.error().message);
    harness->m_app = std::move(app).value();
    harness->m_app->on_window_created(std::move(window_created));
    if (auto created = harness->m_app->create_windows(); !created)
        throw std::runtime_error("create_windows failed: " + created.error().message);
    if (harness->view())
        harness->watch_page_input();
    return harness;
}

// The handlers connected with this object as their data must go first, as the view or its content
// manager could otherwise call into a destroyed harness.
WindowHarness::~WindowHarness()
{
    if (view()) {
        g_signal_handlers_disconnect_by_data(view(), this);
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view()), this);
    }
}

// Gives 0, which is no X window, until the window is realized.
unsigned long WindowHarness::xid() const
{
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window()));
    return gdk_window ? gdk_x11_window_get_xid(gdk_window) : 0;
}

// Searches the log again from the same index on every poll, so a load that was recorded before the
// call is found at once. With `from` at 3, a match at index 2 is ignored.
std::optional<std::size_t> WindowHarness::wait_for_load(shell::PageLoadEvent event, std::string_view url,
    milliseconds timeout, std::size_t from)
{
    std::optional<std::size_t> found;
    run_until([&] {
        for (std::size_t i = from; i < m_loads->size(); ++i) {
            auto const& load = (*m_loads)[i];
            if (load.event == event && load.url == url) {
                found = i;
                return true;
            }
        }
        return false;
    }, timeout);
    return found;
}

void WindowHarness::hold_on_built_in_content()
{
    if (m_holding)
        return;
    // settle_on_start_page() calls this each time, and the flag keeps it to one connected handler.
    m_holding = true;
    g_signal_connect(view(), "decide-policy", G_CALLBACK(on_decide_policy_hold), this);
}

gboolean WindowHarness::on_decide_policy_hold(WebKitWebView*, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    // Runs after the shell's own handler, which lets every navigation go.
    // Stopping a load once it has started is not enough: under load the
    // engine can carry a cross-site navigation through regardless. Frames
    // ask here too and cannot be told from the main frame, so only the
    // start page's one way out is held.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The address must equal the login entry URL exactly. Any other navigation returns FALSE and
    // is left undecided here.
    if (!uri || service_identity().login_entry_url != uri)
        return FALSE;
    auto& self = *static_cast<WindowHarness*>(data);
    // Stores the log's length at the moment of refusal, which settle_on_start_page() compares with
    // its `from`.
    self.m_held_after.push_back(self.m_loads->size());
    // The decision is made here, so TRUE must follow to stop the signal before another handler
    // decides again.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A body that returns undefined gives a JSON null, while an exception or a timeout gives nothing.
// After a timeout the result is dropped even if it arrives during the extra wait.
std::optional<nlohmann::json> WindowHarness::call(std::string_view body, milliseconds timeout, char const* world)
{
    PendingCall pending;
    // The length is passed along because a string_view need not end in a null byte.
    webkit_web_view_call_async_javascript_function(view(), body.data(), static_cast<gssize>(body.size()), nullptr,
        world, nullptr, nullptr, on_call_finished, &pending);
    if (!run_until([&] { return pending.done; }, timeout)) {
        // The callback still holds a pointer to `pending`; let it land.
        run_until([&] { return pending.done; }, milliseconds(10000));
        return std::nullopt;
    }
    return pending.result;
}

bool WindowHarness::settle_on_start_page(milliseconds timeout, std::size_t from)
{
    // Both waits draw on one deadline: if the first takes 3 s of 10 s, the second gets 7 s.
    auto const deadline = Clock::now() + timeout;
    auto const remaining = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
    hold_on_built_in_content();
    bool const held = run_until([&] {
        // A refusal counts only if at least one notification at or after `from` came before it.
        // With `from` at 2, a stored length of 2 belongs to an earlier page and 3 is the first
        // that qualifies.
        return std::any_of(m_held_after.begin(), m_held_after.end(), [&](std::size_t after) { return after > from; });
    }, timeout);
    return held && run_until([&] { return !webkit_web_view_is_loading(view()); }, remaining());
}

// Waits for the load, asks the page where its logo is, then polls the screen there, because a
// finished load does not yet mean painted pixels. A page without an image makes the script throw,
// and the result is false.
bool WindowHarness::wait_for_start_page_painted(milliseconds timeout)
{
    auto const deadline = Clock::now() + timeout;
    auto const remaining = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };

    if (!wait_for_load(shell::PageLoadEvent::Finished, "app://localhost/", timeout))
        return false;
    auto rect = call(R"js(
        const r = document.querySelector("img").getBoundingClientRect();
        return [r.x, r.y, r.width, r.height];
    )js", remaining());
    if (!rect || !rect->is_array() || rect->size() != 4)
        return false;
    int const x = static_cast<int>((*rect)[0].get<double>());
    int const y = static_cast<int>((*rect)[1].get<double>());
    // The window draws the logo itself before the page paints; the status
    // line 16 px under it comes only with the page.
    return run_until([&] {
        auto area = client_area_on_screen(window());
        // The shot starts 60 px left of the logo and is 60 + 56 + 60 = 176 wide, which centres the
        // 56 px logo in it. Its 88 rows are the logo, the 16 px gap and 16 px of status line.
        auto shot = Screenshot::of_screen_area(area.x + x - 60, area.y + y, 176, 56 + 16 + 16);
        // Column 60 + 28 = 88 is the middle of the logo, sampled 6 px below its top edge.
        if (shot.empty() || !is_logo_orange(shot.at(60 + 28, 6)))
            return false;
        int lit = 0;
        // Starts at row 72, below the logo and the gap, so the logo's own pixels cannot be counted
        // as text.
        for (int row = 56 + 16; row < shot.height(); ++row)
            for (int column = 0; column < shot.width(); ++column)
                lit += is_status_text(shot.at(column, row));
        // Asks for 20 of the strip's 176 * 16 = 2816 pixels, so that a few stray ones do not pass
        // for text.
        return lit >= 20;
    }, remaining());
}

// The log's length is taken before the load starts, so an earlier visit to the same address cannot
// satisfy the wait. The address must be spelled as the hook reports it, and each of the two waits
// gets the full timeout.
bool WindowHarness::open_and_settle(std::string const& url, milliseconds timeout)
{
    auto const from = m_loads->size();
    webkit_web_view_load_uri(view(), url.c_str());
    return wait_for_load(shell::PageLoadEvent::Finished, url, timeout, from)
        && run_until([&] { return !webkit_web_view_is_loading(view()); }, timeout);
}

bool WindowHarness::click_element(std::string_view id, int button, milliseconds timeout)
{
    // The id is pasted into the script as it stands, so it has to be one that needs no escaping
    // inside a JavaScript string.
    std::string const body = "const r = document.getElementById(\"" + std::string(id)
        + "\").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];";
    auto centre = call(body, timeout);
    if (!centre || !centre->is_array() || centre->size() != 2)
        return false;
    // Asks for the window to be raised, since a real click goes to whatever is on top at that
    // point.
    gtk_window_present(window());
    auto const area = client_area_on_screen(window());
    auto const moved = move_pointer(area.x + static_cast<int>((*centre)[0].get<double>()),
        area.y + static_cast<int>((*centre)[1].get<double>()));
    if (!moved)
        return false;
    // X numbers the buttons from 1, the page from 0; the right button's
    // release goes to the menu that its press brought up.
    auto const seen = button == 3 ? std::string("contextmenu 2") : "mouseup " + std::to_string(button - 1);
    // Taken before the click, so that the same event from an earlier click is not mistaken for
    // this one.
    auto const from = m_page_input.size();
    if (run_command({ "xdotool", "click", std::to_string(button) }).exit_status != 0)
        return false;
    return run_until([&] {
        return std::find(m_page_input.begin() + static_cast<std::ptrdiff_t>(from), m_page_input.end(), seen) != m_page_input.end();
    }, timeout);
}

namespace {

// Heard in a world of the harness's own, in every frame, where neither the
// page nor the client's scripts run.
constexpr char const* INPUT_WORLD = "mirtelo-harness-input";
// The same name is written out inside INPUT_SCRIPT, so the two must change together.
constexpr char const* INPUT_HANDLER = "mirteloHarnessInput";
// Capturing listeners on the window hear the event before the page's own elements can stop it. The
// isTrusted test drops events that a script dispatched.
constexpr char const* INPUT_SCRIPT = R"js(for (const type of ["mouseup", "contextmenu"]) {
    addEventListener(type, (event) => {
        if (event.isTrusted)
            webkit.messageHandlers.mirteloHarnessInput.postMessage(type + " " + event.button);
    }, { capture: true });
})js";

}

void WindowHarness::watch_page_input()
{
    auto* manager = webkit_web_view_get_user_content_manager(view());
    auto* script = webkit_user_script_new_for_world(INPUT_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, INPUT_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference to the script, so the local one can go.
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, INPUT_HANDLER, INPUT_WORLD);
    // The signal detail limits the callback to messages sent to this one handler.
    std::string const signal = std::string("script-message-received::") + INPUT_HANDLER;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_page_input), this);
}

void WindowHarness::on_page_input(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) noexcept
{
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;
    char* text = jsc_value_to_string(value);
    static_cast<WindowHarness*>(data)->m_page_input.emplace_back(text ? text : "");
    g_free(text);
}

namespace {

// The label of the entry for `wanted`, in the session's language, as the
// menu is about to be shown (the window's own handler has trimmed it by
// then).
struct MenuWatch {
    WebKitContextMenuAction wanted;
    std::string label;
    // Set even when the menu lacks the wanted entry, so the wait ends at once and the empty label
    // tells the caller.
    bool shown { false };
};

gboolean watch_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data)
{
    auto& watch = *static_cast<MenuWatch*>(data);
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (webkit_context_menu_item_get_stock_action(entry) != watch.wanted)
            continue;
        // Only the entry's older action has its label.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkAction* action = webkit_context_menu_item_get_action(entry);
        auto const* label = action ? gtk_action_get_label(action) : nullptr;
        G_GNUC_END_IGNORE_DEPRECATIONS
        watch.label = label ? label : "";
    }
    watch.shown = true;
    // FALSE lets the menu open; TRUE would suppress it and leave nothing to click.
    return FALSE;
}

// The item with that label of the menu on screen.
GtkWidget* shown_menu_item(GtkWidget* attached_to, std::string const& label)
{
    GtkWidget* found = nullptr;
    for (GList* menu = gtk_menu_get_for_attach_widget(attached_to); menu && !found; menu = menu->next) {
        // A menu that is attached but not on screen is passed over, so only one that can be
        // clicked is searched.
        if (!gtk_widget_get_mapped(GTK_WIDGET(menu->data)))
            continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu->data));
        for (GList* item = items; item && !found; item = item->next) {
            if (!GTK_IS_MENU_ITEM(item->data) || !gtk_widget_get_mapped(GTK_WIDGET(item->data)))
                continue;
            auto const* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
            if (text && label == text)
                found = GTK_WIDGET(item->data);
        }
        // The list of children is a copy to free, whereas the list of attached menus belongs to
        // GTK and is left alone.
        g_list_free(items);
    }
    return found;
}

}

// Works in two stages, since the menu's widgets are matched by label and not by action: the signal
// handler learns the label for the action, then the mapped item with that label is clicked. True
// means the click was sent, so the caller still has to wait for its effect.
bool WindowHarness::choose_from_context_menu(std::string_view id, WebKitContextMenuAction action, milliseconds timeout)
{
    MenuWatch watch { action, {} };
    auto const handler = g_signal_connect(view(), "context-menu", G_CALLBACK(watch_menu), &watch);
    bool const shown = click_element(id, 3, timeout) && run_until([&] { return watch.shown; }, timeout);
    // The handler points at a local variable, so it is disconnected before any return.
    g_signal_handler_disconnect(view(), handler);
    if (!shown || watch.label.empty())
        return false;
    GtkWidget* item = nullptr;
    // The signal comes before the menu is on screen, so the item has to be polled for.
    if (!run_until([&] { return (item = shown_menu_item(GTK_WIDGET(view()), watch.label)) != nullptr; }, timeout))
        return false;
    int x = 0;
    int y = 0;
    GtkAllocation allocation {};
    gtk_widget_get_allocation(item, &allocation);
    // A menu item has no window of its own, so its allocation is relative to the window that holds
    // it. With that origin at x 300, an allocation at 0 and a width of 200, the pointer goes to x
    // 400.
    gdk_window_get_origin(gtk_widget_get_window(item), &x, &y);
    return move_pointer(x + allocation.x + allocation.width / 2, y + allocation.y + allocation.height / 2)
        && run_command({ "xdotool", "click", "1" }).exit_status == 0;
}

}
