#pragma once

// The page-call channel of one WebView2 web view: the same page script as
// on Linux, a relay in the top document that speaks the engine's
// web-message channel, and the core's dispatcher that judges and runs each
// call.
//
// Whose call it is: the engine labels every web message with the address
// of the document that sent it, and delivers to this handler only what top
// documents send (frames have a channel of their own, which the shell never
// opens). A call is judged by that address, and only when it carries the
// token of the document the shell saw commit last; a late message of a page
// that has been replaced is judged as coming from no page, which the tables
// refuse, so that what it asks can never attach to the next page.
//
// Lives on the message-loop thread, made afresh for every engine the web
// view creates. Owned by Win32WebView, which outlives it.

#include "operations.hpp"
#include "shell/shell.hpp"

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirtelo::shell::win32 {

class Win32WebView;
class ShellFactsWin32;

class PageChannelWin32 {
public:
    // Adds the scripts and the handlers to the view's engine; call it
    // before the view loads its first page.
    PageChannelWin32(AppContext const& context, PageCallKey const& key, Win32WebView& view, HWND window);
    ~PageChannelWin32();
    PageChannelWin32(PageChannelWin32 const&) = delete;
    PageChannelWin32& operator=(PageChannelWin32 const&) = delete;

    // A new document has committed in the top frame.
    void page_committed();

private:
    // A reply and what the relay needs to settle it: the token of the
    // document that sent the call, and the relay's number for it (none
    // when the message was not the relay's).
    struct Answer {
        std::uint64_t page;
        std::optional<std::uint64_t> call;
        std::string text;
    };

    void on_message(ICoreWebView2WebMessageReceivedEventArgs*);
    Answer answer(std::string_view json, std::string_view source_url);
    void post_reply(Answer const&);
    void deliver_event(EventDelivery const&);

    Win32WebView& m_view;
    std::unique_ptr<ShellFactsWin32> m_facts;
    std::unique_ptr<PageCallDispatcher> m_dispatcher;
    std::uint64_t m_page_token { 0 };
};

}
