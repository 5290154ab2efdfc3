#pragma once

// The start page's move to the service waits for the desktop's light or
// dark preference, so that the service's first page is drawn in it from the
// start rather than switching under the user's eyes. The wait is bounded:
// a portal that does not answer costs the login page at most a second, and
// its answer is still followed when it comes.
//
// Lives on the GTK main thread; owned by GtkApp beside the view it holds,
// and gone before the follower it waits for.

#include <webkit2/webkit2.h>

#include <memory>

namespace mirtelo::shell::gtk {

class ColorSchemeFollower;
class GtkWebView;

class StartPageHold {
public:
    // Connect after the view's own navigation handler: that one records the
    // navigation it lets go, and must still see the one held here.
    StartPageHold(GtkWebView& view, ColorSchemeFollower& follower);
    ~StartPageHold();
    StartPageHold(StartPageHold const&) = delete;
    StartPageHold& operator=(StartPageHold const&) = delete;

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self) noexcept;
    static gboolean on_bound(gpointer self) noexcept;

    bool hold(WebKitPolicyDecision*, WebKitNavigationAction*);
    void release();

    GtkWebView& m_view;
    ColorSchemeFollower& m_follower;
    WebKitPolicyDecision* m_held { nullptr };
    guint m_bound { 0 };
    // The follower may outlive this; it must not call back into it then.
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}
