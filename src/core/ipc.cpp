/*
 * Turns the JSON text of a page's call into a checked PageCall, and outcomes back into JSON
 * replies. A call has two readers: decode_page_call() parses the whole message and demands the
 * channel key, while read_page_call_head() scans the text once for id, module and operation
 * without building the other values. Both apply the same limits on size and nesting and the same
 * rule for names. decode_relay_envelope() unwraps a call carried as a string inside another JSON
 * object and leaves that string undecoded. Bad input comes back as an error in the Result, not as
 * an exception.
 */
#include "ipc.hpp"

#include "permissions.hpp"

#include <array>
#include <cstring>

namespace mirtelo {

namespace {

// Adds the common prefix, so callers pass the bare reason only.
Error refused(std::string_view why)
{
    return make_error("page call refused: " + std::string(why));
}

// Counts brackets outside strings. The parser itself recurses per level,
// and so do copying and printing the parsed value.
bool nesting_within(std::string_view text, std::size_t limit)
{
    // The two flags keep brackets inside strings out of the count: in "a\"[" the backslash sets
    // escaped, the quote after it does not end the string, and the bracket is skipped. Whether
    // brackets pair up by type is left to the parser.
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
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // depth round to a huge value.
            --depth;
        }
    }
    return true;
}

// The comparison takes the same time wherever the first difference lies,
// so a page cannot guess the key digit by digit.
bool same_key(std::string_view given, std::string const& expected)
{
    // The expected text has two digits per key byte, so leaving early on a different length tells
    // nothing about the digits themselves.
    if (given.size() != expected.size())
        return false;
    // Collects the differing bits of every position; one mismatch leaves a bit set for good. The
    // match is exact, so upper-case hex does not equal the lower-case form channel_key_hex()
    // writes.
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
    // The reference points into message, and returning it makes the copy the caller keeps.
    // get_ref() throws on another type, so the string check must come first.
    auto const& name = it->get_ref<std::string const&>();
    if (!is_valid_call_name(name))
        return refused(std::string(field) + " is not a valid name");
    return name;
}

// The order of checks matters. Size and nesting are tested on the raw text before the parser sees
// it, and the key is tested before any other member, so a message without the right key is refused
// for that alone.
Result<PageCall> decode(std::string_view text, ChannelKeyBytes key)
{
    if (text.size() > MAX_PAGE_CALL_BYTES)
        return refused("message is larger than 1 MiB");
    if (!nesting_within(text, MAX_PAGE_CALL_NESTING))
        return refused("message nests too deeply");
    // The last argument turns parse exceptions off; bad input yields a discarded value, which the
    // next check catches.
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

    // Unknown members are refused rather than ignored, so a misspelt "module" cannot pass as a
    // call without one.
    for (auto const& item : message.items()) {
        auto const& field = item.key();
        if (field != "key" && field != "id" && field != "module" && field != "operation" && field != "args")
            return refused("message has an unknown field");
    }

    PageCall call;
    auto id = message.find("id");
    if (id == message.end())
        return refused("message carries no id");
    // Fractions such as 1.0 are parsed as floating point and fail both tests, and a negative
    // number fails the comparison with 0.
    if (id->is_number_unsigned())
        call.id = id->get<std::uint64_t>();
    else if (id->is_number_integer() && id->get<std::int64_t>() == 0)
        call.id = 0; // "-0"
    else
        return refused("id is not a non-negative integer");
    if (call.id > MAX_PAGE_CALL_ID)
        return refused("id is too large");

    // The module is optional, but one that is present must be a valid name: null or an empty
    // string is refused, not treated as absent.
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
        // Moves the arguments out of the parsed message, which is not read again after this.
        call.args = std::move(*args);
    }
    return call;
}

}

namespace {

// One pass over JSON text that finds where values end without reading
// them. Strings are stepped over to their closing quote; brackets are
// counted outside strings.
class HeadScanner {
public:
    explicit HeadScanner(std::string_view text)
        : m_text(text)
    {
    }

    void skip_space()
    {
        while (m_at < m_text.size()
            && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool at_end() const { return m_at >= m_text.size(); }
    // Needs at_end() to be false; there is no bounds check here.
    char peek() const { return m_text[m_at]; }
    bool take(char c)
    {
        if (at_end() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    // A string whose opening quote is next: its raw text between the
    // quotes, escapes left as they are. Nothing when it does not end.
    std::optional<std::string_view> string()
    {
        if (!take('"'))
            return std::nullopt;
        auto const begin = m_at;
        if (!skip_string_rest())
            return std::nullopt;
        // m_at is now just past the closing quote, hence the 1 taken off to leave it out.
        return m_text.substr(begin, m_at - 1 - begin);
    }

    // Any value; false when the text ends inside it, or nests deeper than
    // the limit.
    bool skip_value(std::size_t nesting_limit, bool& too_deep)
    {
        if (at_end())
            return false;
        char const first = peek();
        if (first == '"')
            return string().has_value();
        if (first != '{' && first != '[') {
            auto const begin = m_at;
            while (m_at < m_text.size() && !is_delimiter(m_text[m_at]))
                ++m_at;
            return m_at > begin;
        }
        std::size_t depth = 0;
        while (m_at < m_text.size()) {
            char const c = m_text[m_at++];
            if (c == '"') {
                if (!skip_string_rest())
                    return false;
            } else if (c == '{' || c == '[') {
                // The top object is one level already.
                if (++depth + 1 > nesting_limit) {
                    too_deep = true;
                    return false;
                }
            } else if (c == '}' || c == ']') {
                // The first character was an opening bracket, so depth is at least 1 here and
                // cannot wrap.
                if (--depth == 0)
                    return true;
            }
        }
        return false;
    }

    // A number token as it stands.
    std::string_view token()
    {
        auto const begin = m_at;
        while (m_at < m_text.size() && !is_delimiter(m_text[m_at]))
            ++m_at;
        return m_text.substr(begin, m_at - begin);
    }

private:
    static bool is_delimiter(char c)
    {
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':';
    }

    // After an opening quote: to just past the closing one.
    bool skip_string_rest()
    {
        while (true) {
            auto const* base = m_text.data() + m_at;
            auto const* quote = static_cast<char const*>(std::memchr(base, '"', m_text.size() - m_at));
            if (!quote)
                return false;
            // A quote after an odd number of backslashes is escaped.
            std::size_t backslashes = 0;
            // Stops at base, which is the string's start or just past an earlier escaped quote.
            // One backslash before a quote makes it part of the string and the search goes on; two
            // are an escaped backslash, and the quote ends the string.
            for (auto const* p = quote; p > base && p[-1] == '\\'; --p)
                ++backslashes;
            m_at = static_cast<std::size_t>(quote - m_text.data()) + 1;
            if (backslashes % 2 == 0)
                return true;
        }
    }

    // Not owned: the views handed out by string() and token() point into the caller's text.
    std::string_view m_text;
    std::size_t m_at { 0 };
};

Result<PageCallHead> read_head(std::string_view text)
{
    if (text.size() > MAX_PAGE_CALL_BYTES)
        return refused("message is larger than 1 MiB");
    HeadScanner scan(text);
    scan.skip_space();
    if (scan.at_end())
        return refused("message is not JSON");
    if (scan.peek() != '{') {
        // What starts like another JSON value is one, as far as this reads.
        bool const value = std::string_view("[\"-0123456789tfn").find(scan.peek()) != std::string_view::npos;
        return refused(value ? "message is not a JSON object" : "message is not JSON");
    }
    scan.take('{');

    // The members are only noted during the scan and judged after it, so malformed text is
    // reported as such before a bad id or name is. An id that is not a number is stored as an
    // empty token, which keeps it apart from a missing one.
    std::optional<std::string_view> id_token;
    bool id_is_number = false;
    // Present, and whether the value was a string.
    std::optional<std::pair<bool, std::string_view>> module;
    std::optional<std::pair<bool, std::string_view>> operation;
    scan.skip_space();
    if (!scan.take('}')) {
        while (true) {
            scan.skip_space();
            // A name is required after each comma, so a trailing one, as in {"id":1,}, is refused.
            auto name = scan.string();
            if (!name)
                return refused("message is not JSON");
            scan.skip_space();
            if (!scan.take(':'))
                return refused("message is not JSON");
            scan.skip_space();
            if (scan.at_end())
                return refused("message is not JSON");
            bool too_deep = false;
            // A later member of the same name wins, as in the parser.
            if (*name == "id") {
                id_is_number = scan.peek() == '-' || (scan.peek() >= '0' && scan.peek() <= '9');
                if (id_is_number)
                    id_token = scan.token();
                else if (!scan.skip_value(MAX_PAGE_CALL_NESTING, too_deep))
                    return refused(too_deep ? "message nests too deeply" : "message is not JSON");
                else
                    id_token = std::string_view {};
            } else if ((*name == "module" || *name == "operation") && scan.peek() == '"') {
                auto value = scan.string();
                if (!value)
                    return refused("message is not JSON");
                (*name == "module" ? module : operation) = std::pair { true, *value };
            } else {
                // A module or operation of another type is remembered as present but not a string.
                // It also replaces an earlier string of the same name.
                bool const named = *name == "module" || *name == "operation";
                if (!scan.skip_value(MAX_PAGE_CALL_NESTING, too_deep))
                    return refused(too_deep ? "message nests too deeply" : "message is not JSON");
                if (named)
                    (*name == "module" ? module : operation) = std::pair { false, std::string_view {} };
            }
            scan.skip_space();
            if (scan.take(','))
                continue;
            if (scan.take('}'))
                break;
            return refused("message is not JSON");
        }
    }
    scan.skip_space();
    if (!scan.at_end())
        return refused("message is not JSON");

    PageCallHead head;
    if (!id_token)
        return refused("message carries no id");
    if (!id_is_number)
        return refused("id is not a non-negative integer");
    auto const digits = *id_token;
    if (digits == "-0") {
        head.id = 0;
    } else {
        // Sixteen digits always fit in 64 bits, so the sum below cannot overflow before it is
        // compared with the limit. Signs, fractions and exponents fail the digit test, and "007"
        // fails because JSON allows no leading zeros.
        if (digits.empty() || digits.size() > 16 || digits.find_first_not_of("0123456789") != std::string_view::npos
            || (digits.size() > 1 && digits.front() == '0'))
            return refused("id is not a non-negative integer");
        for (char c : digits)
            head.id = head.id * 10 + static_cast<std::uint64_t>(c - '0');
        if (head.id > MAX_PAGE_CALL_ID)
            return refused("id is too large");
    }
    if (module) {
        if (!module->first)
            return refused("module is not a string");
        if (!is_valid_call_name(module->second))
            return refused("module is not a valid name");
        head.module = std::string(module->second);
    }
    if (!operation)
        return refused("message names no operation");
    if (!operation->first)
        return refused("operation is not a string");
    if (!is_valid_call_name(operation->second))
        return refused("operation is not a valid name");
    // Copied, because the view points into the message text while the head may outlive it.
    head.operation = std::string(operation->second);
    return head;
}

}

// Takes no key and skips a "key" member like any other, so a head that reads well does not show
// that the message carries the channel key; decode_page_call() decides that.
Result<PageCallHead> read_page_call_head(std::string_view message) noexcept
{
    try {
        return read_head(message);
    } catch (...) {
        return refused("message could not be read");
    }
}

std::string channel_key_hex(ChannelKeyBytes key)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * key.size());
    // Each byte gives exactly two digits, high half first, so 0x0a becomes "0a" and the length
    // stays twice the key's.
    for (auto byte : key) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0x0f];
    }
    return hex;
}

bool is_valid_call_name(std::string_view name)
{
    // The empty test comes first because front() needs a character. "save_2" passes; "_save",
    // "2save" and "Save" do not.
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

// For a message that yielded no usable id, so the reply carries a null one. The prefix is added
// here: pass the bare reason, not the message of an error from refused(), or it would appear
// twice.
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
        // Three members and all three names present means nothing else is there. A failed parse
        // gives a discarded value, which is no object and ends here too.
        if (!envelope.is_object() || envelope.size() != 3 || !envelope.contains("page") || !envelope.contains("call")
            || !envelope.contains("message"))
            return make_error(std::string(NOT_FROM_RELAY));
        auto const& page = envelope["page"];
        auto const& call = envelope["call"];
        auto const& message = envelope["message"];
        if (!page.is_number_unsigned() || !call.is_number_unsigned() || !message.is_string())
            return make_error(std::string(NOT_FROM_RELAY));
        RelayEnvelope read { page.get<std::uint64_t>(), call.get<std::uint64_t>(), message.get<std::string>() };
        // Measured after unescaping: a quote that took two bytes in the envelope counts as one
        // here.
        if (read.message.size() > MAX_PAGE_CALL_BYTES)
            return make_error(std::string(TOO_LARGE));
        return read;
    } catch (...) {
        return make_error(std::string(NOT_FROM_RELAY));
    }
}

// A reply holds either "result" or "error", never both, and "ok" tells which.
std::string format_reply(PageReply const& reply)
{
    Json out = Json::object();
    out["id"] = reply.id ? Json(*reply.id) : Json(nullptr);
    out["ok"] = reply.outcome.has_value();
    if (reply.outcome)
        out["result"] = reply.outcome.value();
    else
        out["error"] = reply.outcome.error().message;
    // Compact output without line breaks. Bytes that are not valid UTF-8 are replaced with U+FFFD;
    // the default handler would throw on them and the reply would be lost.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string not_allowed_message(std::optional<std::string_view> module, std::string_view operation)
{
    // An absent module is passed on as an empty one.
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
