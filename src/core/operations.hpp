#pragma once

// The operations behind the permission tables. The core runs the ones that
// need no window (application facts, paths, images, events) and asks the
// shell, through ShellFacts, for what only a live window knows.
//
// Threads: a dispatcher is used on the one thread on which the shell
// receives page calls; it takes no locks.

#include "context.hpp"
#include "ipc.hpp"
#include "permissions.hpp"
#include "result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

struct PhysicalSize {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

struct PhysicalPosition {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
};

struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor { 1 };
    bool primary { false };
};

enum class WindowTheme { Light, Dark };

// One window as it is now. Positions and sizes are physical pixels.
struct WindowFacts {
    std::string title;
    PhysicalPosition inner_position;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    PhysicalSize outer_size;
    double scale_factor { 1 };
    WindowTheme theme { WindowTheme::Light };
    bool always_on_top { false };
    bool closable { true };
    bool decorated { true };
    bool enabled { true };
    bool focused { false };
    bool fullscreen { false };
    bool maximizable { true };
    bool maximized { false };
    bool minimizable { true };
    bool minimized { false };
    bool resizable { true };
    bool visible { true };
};

struct WebviewFacts {
    std::string label;
    std::string window_label;
    PhysicalPosition position; // within its window
    PhysicalSize size;
};

// Straight-alpha RGBA, four bytes a pixel, rows from the top.
struct Image {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    std::vector<std::uint8_t> rgba;
};

// One event for one listener: the shell hands `event` ({"event", "id",
// "payload"}) to the page callback numbered `handler` in that web view.
struct EventDelivery {
    std::string webview_label;
    std::uint64_t handler { 0 };
    Json event;
};

// What the core asks of the window shell. Every call comes on the thread
// that runs the dispatcher.
class ShellFacts {
public:
    virtual ~ShellFacts() = default;

    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::optional<WindowFacts> window(std::string_view label) const = 0;
    virtual std::vector<WebviewFacts> webviews() const = 0;
    virtual std::vector<Monitor> monitors() const = 0;
    // Physical pixels on the virtual screen; nothing when unknown.
    virtual std::optional<std::pair<double, double>> cursor_position() const = 0;

    virtual Result<void> toggle_maximize(std::string_view window_label) = 0;
    virtual Result<void> toggle_devtools(std::string_view webview_label) = 0;

    // Starts delivering one event to a page; the page callback runs later.
    virtual void deliver_event(EventDelivery const&) = 0;

    // The folder of a directory kind ("home", "appData", "temp", ...) as the
    // platform names it; nothing when the platform has none.
    virtual std::optional<std::string> directory(std::string_view kind) const = 0;
    // The folder relative paths resolve against; nothing when none applies.
    virtual std::optional<std::string> current_directory() const { return std::nullopt; }

    // The window shell's own version, reported by app.shell_version.
    virtual std::string shell_version() const = 0;

    // Image decoding needs the platform's codecs; a shell without them
    // leaves these failing.
    virtual Result<Image> decode_image(std::span<std::uint8_t const>) const;
    virtual Result<Image> load_image(std::string_view path) const;
};

// POSIX path rules, on text only: nothing here touches the file system.
namespace paths {

bool is_absolute(std::string_view path);
// "." and empty components dropped, ".." applied; a trailing "/" kept;
// "" becomes ".".
std::string normalize(std::string_view path);
// Non-empty parts joined with "/", then normalized; no parts give ".".
std::string join(std::span<std::string const> parts);
// From the right until a part is absolute, else below `base`; normalized,
// without a trailing "/". Nothing when no part is absolute and there is no
// base.
std::optional<std::string> resolve(std::span<std::string const> parts, std::optional<std::string_view> base);
// The basename utility: trailing "/" ignored, "/" for "/", and the suffix
// removed when the name ends with it and is more than it.
std::string basename(std::string_view path, std::string_view suffix = {});
// The dirname utility: "." for a bare name, "/" at the root.
std::string dirname(std::string_view path);
// From the last "." of the base name, unless it starts the name: "" for
// "a", ".bashrc" and "..", "." for "a.".
std::string extname(std::string_view path);

}

// The directory kinds resolve_directory accepts.
std::span<std::string_view const> directory_kinds();

// Where a page call comes from, as the shell knows it: never from the
// message itself.
struct PageSource {
    std::string_view window_label;
    std::string_view webview_label;
    // The address of the page that runs in the view, as recorded when its
    // load was committed.
    std::string_view page_url;
};

class PageCallDispatcher {
public:
    // The context and the shell must outlive the dispatcher. The key is the
    // channel key of this run; the origin forms say how the built-in
    // content is addressed on this platform.
    PageCallDispatcher(AppContext const&, ShellFacts&, ChannelKeyBytes key, ContentOriginForms content_origin);
    ~PageCallDispatcher();
    PageCallDispatcher(PageCallDispatcher const&) = delete;
    PageCallDispatcher& operator=(PageCallDispatcher const&) = delete;

    // The whole road of one message: decode, classify the page, check the
    // tables, run. Never throws.
    PageReply handle_message(std::string_view message, PageSource const&) noexcept;

    // Runs a call that has been decoded; checks the tables first.
    Result<Json> handle_call(PageCall const&, PageSource const&);

    // The page in a web view has gone (a new load committed, or the view
    // closed): its listeners and resources go with it, so nothing meant for
    // one page reaches the next.
    void page_gone(std::string_view webview_label);

    struct State;

private:
    AppContext const& m_context;
    ShellFacts& m_shell;
    std::array<std::uint8_t, CHANNEL_KEY_BYTES> m_key {};
    ContentOriginForms m_content_origin;
    std::unique_ptr<State> m_state;
};

}
