#pragma once

// The window shell: the small interface the application main uses, with one
// backend per platform (gtk/ and win32/), chosen when CMake configures.
//
// Threads: every function here is called on the thread that calls run(),
// which becomes the event-loop thread. The page-load hook and the navigation
// filter run there too.

#include "context.hpp"
#include "guard.hpp"
#include "result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirtelo::shell {

// The web view as the page-load hook sees it. Owned by its window; valid
// for the duration of the call that hands it out.
class WebView {
public:
    virtual ~WebView() = default;

    virtual std::string_view label() const = 0;
    virtual std::string_view window_label() const = 0;

    // Runs script in the page the view shows now. Returns at once; the
    // script's result and any failure are dropped, which is all the client
    // needs from it.
    virtual void evaluate_script(std::string_view script) = 0;
};

enum class PageLoadEvent { Started, Finished };

struct PageLoadPayload {
    // The URL of the page being loaded, as the web engine serialized it.
    std::string url;
    PageLoadEvent event { PageLoadEvent::Started };
};

using PageLoadHook = std::function<void(WebView&, PageLoadPayload const&)>;

// Asked for the address of every page before the main frame shows it, and
// for the address that a page would open in a new window. Nothing lets the
// page go ahead; an address drops it and sends the view there instead. The
// page-load hook acts only once a page is under way, by script in the page,
// which a page that never finishes loading or never yields its thread
// defeats; this acts before anything of the page has run.
using NavigationFilter = std::function<std::optional<std::string>(std::string_view url)>;

// Whether a download may start: both the page that asked (page) and where
// its bytes come from (source) must pass the filter. A blob belongs to the
// origin inside its address, a data address to the page alone.
inline bool admits_download(NavigationFilter const* filter, std::string_view page, std::string_view source)
{
    if (!filter || !*filter)
        return true;
    if ((*filter)(page))
        return false;
    if (source.starts_with("data:"))
        return true;
    if (source.starts_with("blob:"))
        source.remove_prefix(5);
    return !(*filter)(source);
}

// Asked where an address that the user opened should go (a link they
// clicked or opened from the menu, a target=_blank link, something they
// dropped on the view): into the window, under the navigation filter, to
// the desktop's browser with the window left where it is, or nowhere.
// Never asked about navigations that no user started.
using UserNavigationPolicy = std::function<UserNavigation(UserAction action, std::string_view url)>;

// The policy's answer; without a policy every navigation goes ahead.
inline UserNavigation answer_of(std::shared_ptr<UserNavigationPolicy const> const& policy, UserAction action,
    std::string_view url)
{
    return policy && *policy ? (*policy)(action, url) : UserNavigation::Load;
}

// The secret that every page call must carry. Drawn afresh at each start, so
// a page cannot learn it from an earlier run.
using PageCallKey = std::array<std::uint8_t, 16>;

class Builder {
public:
    // The shell's defaults: no hook, and a fresh page-call key from the
    // operating system's random source (a start-up failure if there is none).
    static Builder with_defaults();

    // Held through a shared, reference-counted handle: the shell keeps it
    // for the life of the process.
    Builder& on_page_load(std::shared_ptr<PageLoadHook const> hook);
    // Held the same way. Without one every navigation goes ahead.
    Builder& on_navigation(std::shared_ptr<NavigationFilter const> filter);
    // Held the same way. Without one no address is ever handed out.
    Builder& on_user_navigation(std::shared_ptr<UserNavigationPolicy const> policy);

    PageCallKey const& page_call_key() const { return m_page_call_key; }
    std::shared_ptr<PageLoadHook const> const& page_load_hook() const { return m_page_load_hook; }
    std::shared_ptr<NavigationFilter const> const& navigation_filter() const { return m_navigation_filter; }
    std::shared_ptr<UserNavigationPolicy const> const& user_navigation_policy() const { return m_user_navigation_policy; }

    // Builds the application from the context and runs the event loop on
    // the calling thread; the process ends with the loop's exit code when
    // the last window closes. Returns only when the application cannot be
    // built, with a description of why. A window or web view that cannot be
    // created once the loop has started is a fatal "Failed to setup app"
    // error of the shell's own.
    [[nodiscard]] Error run(AppContext context) &&;

private:
    Builder() = default;

    PageCallKey m_page_call_key {};
    std::shared_ptr<PageLoadHook const> m_page_load_hook;
    std::shared_ptr<NavigationFilter const> m_navigation_filter;
    std::shared_ptr<UserNavigationPolicy const> m_user_navigation_policy;
};

}
