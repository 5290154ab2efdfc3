#pragma once

// One page call as it crosses from the page to the shell: a JSON message
// that the shell's relay script stamps with the channel key, and the reply
// that goes back. Decoding trusts nothing in the message; in particular it
// says nothing about which page sent it, which the shell knows on its own.

#include "result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirtelo {

using Json = nlohmann::json;

// Messages above this size are refused unread.
inline constexpr std::size_t MAX_PAGE_CALL_BYTES = 1024 * 1024;
// Arrays and objects inside one another; deeper messages are refused
// before parsing, so nothing later recurses without bound.
inline constexpr std::size_t MAX_PAGE_CALL_NESTING = 64;
inline constexpr std::size_t MAX_NAME_BYTES = 64;
// Ids go back to script, where larger integers lose precision.
inline constexpr std::uint64_t MAX_PAGE_CALL_ID = (std::uint64_t { 1 } << 53) - 1;

inline constexpr std::size_t CHANNEL_KEY_BYTES = 16;
using ChannelKeyBytes = std::span<std::uint8_t const, CHANNEL_KEY_BYTES>;

// The key as the relay script carries it: 32 lower-case hex digits.
std::string channel_key_hex(ChannelKeyBytes key);

// Module and operation names: [a-z][a-z0-9_]*, at most 64 bytes.
bool is_valid_call_name(std::string_view name);

struct PageCall {
    std::uint64_t id { 0 };
    std::optional<std::string> module; // nothing: an operation of the application
    std::string operation;
    Json args = Json::object();
};

// Reads {"key", "id", "module" (optional), "operation", "args" (optional
// object)} and nothing else. Every failure is an error that says why; no
// exception leaves the function.
Result<PageCall> decode_page_call(std::string_view message, ChannelKeyBytes key) noexcept;

// What a refusal names of a call: its id and the operation it asks for.
struct PageCallHead {
    std::uint64_t id { 0 };
    std::optional<std::string> module;
    std::string operation;
};

// Reads only the "id", "module" and "operation" members of a message's top
// object, stepping over every other value without reading it: no value is
// built and no number converted, so a page that no table grants anything
// is answered for the price of one pass over its text, not of a parse.
// The errors are decode_page_call's words for the same faults; what this
// does not look at (the key, unknown members, the inside of other values)
// it does not judge.
Result<PageCallHead> read_page_call_head(std::string_view message) noexcept;

// The answer to one page call: the call's id when the message got far
// enough to have one, and the operation's result or the reason it failed.
struct PageReply {
    std::optional<std::uint64_t> id;
    Result<Json> outcome;
};

// {"id":7,"ok":true,"result":...} or {"id":7,"ok":false,"error":"..."},
// with a null id when the message had none.
std::string format_reply(PageReply const&);

// A reply that refuses a message before it reached the dispatcher, for a
// reason a shell's channel found ("page call refused: <why>").
std::string format_refusal(std::string_view why);

inline constexpr std::string_view NOT_FROM_RELAY = "message is not from the relay";
inline constexpr std::string_view TOO_LARGE = "message is larger than 1 MiB";

// What a relay script sends: the page token the shell gave the document,
// the relay's own number for the call, and the call's own text. A shell
// whose engine hands it the relay's message as JSON text reads it here;
// anything but {"page": <whole number>, "call": <whole number>, "message":
// <string>} did not come from the relay, and a text above the call limit
// (plus the envelope's few bytes) is refused unread.
struct RelayEnvelope {
    std::uint64_t page { 0 };
    std::uint64_t call { 0 };
    std::string message;
};
Result<RelayEnvelope> decode_relay_envelope(std::string_view json) noexcept;

// The refusal texts, one wording for every shell module.
std::string not_allowed_message(std::optional<std::string_view> module, std::string_view operation);
std::string not_supported_message(std::string_view module, std::string_view operation);
std::string not_handled_message(std::string_view operation);

}
