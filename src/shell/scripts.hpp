#pragma once

// The JavaScript that the shell injects into pages. Each script is a file
// in scripts/, built into the executable as text (cmake/embed.py) without
// its leading comment lines. Words in @...@ are filled in by the backend
// before injection.
//
// How a page call travels, and why the channel key never meets page script:
//
//   page script (main world)                        relay (isolated world, top frame)
//   __MIRTELO_INTERNALS__.invoke(m, op, args)
//     "__mirtelo-call" event on the document ──▶ heard only on the top document
//                                                      appends the key, adds the page token
//                                                      handler.postMessage("<page> <call>")
//                                                             │ (native side answers)
//     Promise settles  ◀── "__mirtelo-reply" event on the document
//
// Events on the document are dispatched at once, where window messages would
// wait for a task each way. Frames of other origins cannot reach the top
// document; a window message that a frame posts is answered with a refusal.
//
// The message handler exists only in the isolated world, where no page script
// and no frame's script can run; the key lives in the relay's closure there.
// The page token is what the shell hands the relay after each committed
// load, so a message from a page that has since been replaced can be told
// apart from one of the page that is shown now.

#include "ipc.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace mirtelo::shell::scripts {

// Fills the @WORDS@ of a script. Each word is replaced in turn, so a value
// that a page has any say in goes last, where nothing it contains can be
// taken for a later word.
inline std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string_view>> words)
{
    std::string out(script);
    for (auto const& [word, value] : words) {
        for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at + value.size()))
            out.replace(at, word.size(), value);
    }
    return out;
}

// scripts/page_calls.js
extern std::string_view const PAGE_CALLS;

// scripts/page_call_relay.js
extern std::string_view const PAGE_CALL_RELAY;

// WebView2 has no isolated world: the relay runs in the page's own world,
// in the top document only, and talks to the shell through the engine's
// web-message channel, whose messages the engine labels with the address
// of the document that sent them. Nothing here is secret from the page,
// which can only speak as itself; the key and the token keep the message
// form the same as on Linux, and the token still tells the shell which
// document a late message belongs to.
//
// The page's calls arrive in the same form as on Linux ("<id> <JSON>") and
// travel on as {page, call, message}, with the key appended to the call's
// JSON; the shell posts back {kind: "reply", page, call, reply}. Web
// messages have no answer of their own, so the relay numbers what it sends
// and settles by that number: a reply names the relay's call, not whatever
// id the shell could read in the page's text.
inline constexpr std::string_view PAGE_CALLS_TOP_ONLY_PREFIX = "if (window.top === window) ";
inline constexpr std::string_view WEB_MESSAGE_RELAY_SLOT = "__mirteloRelay";
inline constexpr std::string_view WEB_MESSAGE_PAGE_SLOT = "__mirteloPage";

// scripts/web_message_relay.js
extern std::string_view const WEB_MESSAGE_RELAY;

// scripts/web_message_page_token.js
extern std::string_view const WEB_MESSAGE_PAGE_TOKEN;

// What a WebView2 document runs at its creation, in this order: the page's
// side of the channel, then the relay with the channel key (hex).
inline std::array<std::string, 2> web_message_document_scripts(std::string_view key_hex)
{
    return {
        std::string(PAGE_CALLS_TOP_ONLY_PREFIX) + std::string(PAGE_CALLS),
        fill(WEB_MESSAGE_RELAY, {
            { "@KEY@", key_hex },
            { "@LIMIT@", std::to_string(MAX_PAGE_CALL_BYTES) },
            { "@PAGE_SLOT@", WEB_MESSAGE_PAGE_SLOT },
            { "@RELAY_SLOT@", WEB_MESSAGE_RELAY_SLOT },
        }),
    };
}

inline std::string web_message_page_token(std::uint64_t token)
{
    return fill(WEB_MESSAGE_PAGE_TOKEN, {
        { "@RELAY_SLOT@", WEB_MESSAGE_RELAY_SLOT },
        { "@PAGE_SLOT@", WEB_MESSAGE_PAGE_SLOT },
        { "@TOKEN@", std::to_string(token) },
    });
}

}
