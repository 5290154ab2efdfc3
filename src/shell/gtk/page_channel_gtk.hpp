#pragma once

// The page-call channel of one web view: the scripts that let a page call
// the shell, the message handler that receives the calls, and the core's
// dispatcher that judges and runs them.
//
// Who may speak: the handler is registered only in an isolated script world,
// where the shell's relay script runs in the top frame and nothing of the
// page runs at all. The relay accepts a call only from the top page's own
// window, stamps it with the channel key, which lives nowhere else in the
// web process, and with the page token that the shell gave that document
// when it saw it commit.
//
// What the shell tells a page: nothing is ever evaluated in it, since the
// engine counts every script that the window runs in a page as the user's
// gesture. The relay greets the shell with its document's address, and the
// shell answers with the token once that is the address it saw commit; the
// relay then keeps one message waiting, which the shell answers with the
// events for the page's listeners as they come.
//
// Whose call it is: the native side never trusts what a message says about
// its origin. It judges a call by the address recorded when the page
// committed, and only when the call carries the token of the page committed
// last; a call from a page that has been replaced since, whose messages can
// still arrive while the next page loads (possibly in another web process),
// is judged as coming from no page at all, which the tables refuse.
//
// Lives on the GTK main thread. Owned by GtkApp; the GtkWebView it serves
// must outlive it.

#include "operations.hpp"
#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo::shell::gtk {

class GtkWebView;
class ShellFactsGtk;

// An answer the shell owes a message of the relay's: given once, with
// answer(), or, when it is dropped unanswered, left to the engine to settle
// as a failure.
class HeldReply {
public:
    HeldReply() = default;
    HeldReply(WebKitScriptMessageReply*, JSCContext*);
    HeldReply(HeldReply&&) noexcept;
    HeldReply& operator=(HeldReply&&) noexcept;
    HeldReply(HeldReply const&) = delete;
    HeldReply& operator=(HeldReply const&) = delete;
    ~HeldReply();

    bool waiting() const { return m_reply != nullptr; }
    void answer(std::string const& text);

private:
    void release();

    WebKitScriptMessageReply* m_reply { nullptr };
    JSCContext* m_context { nullptr };
};

// One call as the channel saw it, for tests that follow it from outside.
struct PageCallRecord {
    // The relay's message as it arrived.
    std::string_view message;
    // The address the call was judged by: empty when it came from a page
    // that is no longer the committed one.
    std::string_view page_url;
    PageReply const& reply;
};
using PageCallObserver = std::function<void(PageCallRecord const&)>;

class PageChannel {
public:
    // Adds the scripts and the handler to the view's content manager; call
    // it before the view loads its first page.
    PageChannel(AppContext const& context, PageCallKey const& key, GtkWebView& view);
    ~PageChannel();
    PageChannel(PageChannel const&) = delete;
    PageChannel& operator=(PageChannel const&) = delete;

    // The token of the page committed last; 0 before the first commit.
    std::uint64_t page_token() const { return m_page_token; }

    void set_observer(PageCallObserver observer) { m_observer = std::move(observer); }

    // The isolated world and the handler's name there.
    static constexpr char const* WORLD = "mirtelo";
    static constexpr char const* HANDLER = "mirtelo";

private:
    // What the relay sends of its own, before the rest of the text.
    static constexpr std::string_view GREETING = "hello ";
    static constexpr std::string_view LISTENING = "listen ";
    // Greetings from documents whose commit has not been seen yet; a page
    // that stops listening keeps no more events than this.
    static constexpr std::size_t MAX_WAITING_GREETINGS = 8;
    static constexpr std::size_t MAX_WAITING_EVENTS = 1024;

    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self) noexcept;

    // The text to answer at once, or nothing when the answer is held (only
    // the relay's own messages are).
    std::string answer(JSCValue* envelope, WebKitScriptMessageReply* held);
    void greeted(std::string_view url, HeldReply&& reply);
    void listening(std::string_view token, HeldReply&& reply);
    void send_events();
    void page_committed();
    void deliver_event(EventDelivery const&);

    GtkWebView& m_view;
    WebKitUserContentManager* m_content_manager;
    std::unique_ptr<ShellFactsGtk> m_facts;
    std::unique_ptr<PageCallDispatcher> m_dispatcher;
    std::uint64_t m_page_token { 0 };
    PageCallObserver m_observer;
    struct Greeting {
        std::string url;
        HeldReply reply;
    };
    std::vector<Greeting> m_greetings;
    HeldReply m_listener;
    Json m_events = Json::array();
};

}
