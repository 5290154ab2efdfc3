#include "ipc.hpp"

#include "permissions.hpp"

#include <array>

namespace mirtelo {

namespace {

Error refused(std::string_view why)
{
    return make_error("page call refused: " + std::string(why));
}

// Counts brackets outside strings. The parser itself recurses per level,
// and so do copying and printing the parsed value.
bool nesting_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The comparison takes the same time wherever the first difference lies,
// so a page cannot guess the key digit by digit.
bool same_key(std::string_view given, std::string const& expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    return difference == 0;
}

Result<std::string> read_name(Json const& message, char const* field)
{
    auto it = message.find(field);
    if (it == message.end())
        return refused(std::string("message names no ") + field);
    if (!it->is_string())
        return refused(std::string(field) + " is not a string");
    auto const& name = it->get_ref<std::string const&>();
    if (!is_valid_call_name(name))
        return refused(std::string(field) + " is not a valid name");
    return name;
}

Result<PageCall> decode(std::string_view text, ChannelKeyBytes key)
{
    if (text.size() > MAX_PAGE_CALL_BYTES)
        return refused("message is larger than 1 MiB");
    if (!nesting_within(text, MAX_PAGE_CALL_NESTING))
        return refused("message nests too deeply");
    auto message = Json::parse(text.begin(), text.end(), nullptr, false);
    if (message.is_discarded())
        return refused("message is not JSON");
    if (!message.is_object())
        return refused("message is not a JSON object");

    auto given_key = message.find("key");
    if (given_key == message.end())
        return refused("message carries no key");
    if (!given_key->is_string() || !same_key(given_key->get_ref<std::string const&>(), channel_key_hex(key)))
        return refused("message carries a wrong key");

    for (auto const& item : message.items()) {
        auto const& field = item.key();
        if (field != "key" && field != "id" && field != "module" && field != "operation" && field != "args")
            return refused("message has an unknown field");
    }

    PageCall call;
    auto id = message.find("id");
    if (id == message.end())
        return refused("message carries no id");
    if (id->is_number_unsigned())
        call.id = id->get<std::uint64_t>();
    else if (id->is_number_integer() && id->get<std::int64_t>() == 0)
        call.id = 0; // "-0"
    else
        return refused("id is not a non-negative integer");
    if (call.id > MAX_PAGE_CALL_ID)
        return refused("id is too large");

    if (message.contains("module")) {
        auto module = read_name(message, "module");
        if (!module)
            return module.error();
        call.module = std::move(module).value();
    }
    auto operation = read_name(message, "operation");
    if (!operation)
        return operation.error();
    call.operation = std::move(operation).value();

    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object())
            return refused("args is not a JSON object");
        call.args = std::move(*args);
    }
    return call;
}

}

std::string channel_key_hex(ChannelKeyBytes key)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * key.size());
    for (auto byte : key) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0f];
    }
    return hex;
}

bool is_valid_call_name(std::string_view name)
{
    if (name.empty() || name.size() > MAX_NAME_BYTES || !(name.front() >= 'a' && name.front() <= 'z'))
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

Result<PageCall> decode_page_call(std::string_view message, ChannelKeyBytes key) noexcept
{
    try {
        return decode(message, key);
    } catch (...) {
        // Only running out of memory gets here; the parser reports bad
        // input without throwing.
        return refused("message could not be read");
    }
}

std::string format_refusal(std::string_view why)
{
    return format_reply(PageReply { std::nullopt, make_error("page call refused: " + std::string(why)) });
}

Result<RelayEnvelope> decode_relay_envelope(std::string_view json) noexcept
{
    // The envelope adds the token and the escaping of the call's quotes;
    // room for those, and the call itself is measured once it is read.
    constexpr std::size_t ENVELOPE_SLACK = 64 * 1024;
    if (json.size() > MAX_PAGE_CALL_BYTES + ENVELOPE_SLACK)
        return make_error(std::string(TOO_LARGE));
    try {
        auto envelope = Json::parse(json, nullptr, false);
        if (!envelope.is_object() || envelope.size() != 3 || !envelope.contains("page") || !envelope.contains("call")
            || !envelope.contains("message"))
            return make_error(std::string(NOT_FROM_RELAY));
        auto const& page = envelope["page"];
        auto const& call = envelope["call"];
        auto const& message = envelope["message"];
        if (!page.is_number_unsigned() || !call.is_number_unsigned() || !message.is_string())
            return make_error(std::string(NOT_FROM_RELAY));
        RelayEnvelope read { page.get<std::uint64_t>(), call.get<std::uint64_t>(), message.get<std::string>() };
        if (read.message.size() > MAX_PAGE_CALL_BYTES)
            return make_error(std::string(TOO_LARGE));
        return read;
    } catch (...) {
        return make_error(std::string(NOT_FROM_RELAY));
    }
}

std::string format_reply(PageReply const& reply)
{
    Json out = Json::object();
    out["id"] = reply.id ? Json(*reply.id) : Json(nullptr);
    out["ok"] = reply.outcome.has_value();
    if (reply.outcome)
        out["result"] = reply.outcome.value();
    else
        out["error"] = reply.outcome.error().message;
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string not_allowed_message(std::optional<std::string_view> module, std::string_view operation)
{
    return describe_operation({ module.value_or(std::string_view {}), operation }) + " not allowed";
}

std::string not_supported_message(std::string_view module, std::string_view operation)
{
    return describe_operation({ module, operation }) + " is not supported on this platform";
}

std::string not_handled_message(std::string_view operation)
{
    return std::string(operation) + " not handled: the application has no operations of its own";
}

}
