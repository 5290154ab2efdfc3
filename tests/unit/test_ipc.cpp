#include "ipc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace mirtelo;

namespace {

constexpr std::array<std::uint8_t, 16> KEY { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
    0x0b, 0x0c, 0x0d, 0x1e, 0xff };
constexpr char const* KEY_HEX = "000102030405060708090a0b0c0d1eff";

TEST(ChannelKey, IsWrittenAsLowerCaseHex)
{
    EXPECT_EQ(channel_key_hex(KEY), KEY_HEX);
}

// "$KEY" in a message stands for the key of the run.
std::string with_key(std::string message)
{
    for (auto at = message.find("$KEY"); at != std::string::npos; at = message.find("$KEY"))
        message.replace(at, 4, KEY_HEX);
    return message;
}

struct DecodeCase {
    char const* name;
    std::string message;
    // For a valid message: what it decodes to; otherwise part of the error.
    bool valid;
    std::string expect;
};

class PageCallDecoding : public testing::TestWithParam<DecodeCase> { };

TEST_P(PageCallDecoding, DecodesOrRefusesWithAReason)
{
    auto const& c = GetParam();
    auto call = decode_page_call(with_key(c.message), KEY);
    ASSERT_EQ(call.has_value(), c.valid) << (call ? "decoded" : call.error().message);
    if (!c.valid) {
        EXPECT_NE(call.error().message.find(c.expect), std::string::npos) << call.error().message;
        return;
    }
    Json decoded {
        { "id", call->id },
        { "module", call->module ? Json(*call->module) : Json(nullptr) },
        { "operation", call->operation },
        { "args", call->args },
    };
    EXPECT_EQ(decoded, Json::parse(c.expect));
}

// The message and its arguments are two levels; the arrays add the rest.
std::string nested_args(std::size_t depth)
{
    return R"({"key":"$KEY","id":1,"operation":"x","args":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
}

std::string long_name(std::size_t size) { return std::string(size, 'a'); }

INSTANTIATE_TEST_SUITE_P(Table, PageCallDecoding, testing::Values(
    DecodeCase { "full", R"({"key":"$KEY","id":7,"module":"window","operation":"title","args":{"label":"main"}})", true,
        R"({"id":7,"module":"window","operation":"title","args":{"label":"main"}})" },
    DecodeCase { "no_module", R"({"key":"$KEY","id":0,"operation":"greet"})", true,
        R"({"id":0,"module":null,"operation":"greet","args":{}})" },
    DecodeCase { "fields_in_any_order", R"({"args":{},"operation":"inner_size","module":"window","id":3,"key":"$KEY"})", true,
        R"({"id":3,"module":"window","operation":"inner_size","args":{}})" },
    DecodeCase { "largest_id", R"({"key":"$KEY","id":9007199254740991,"operation":"x"})", true,
        R"({"id":9007199254740991,"module":null,"operation":"x","args":{}})" },
    DecodeCase { "minus_zero_id", R"({"key":"$KEY","id":-0,"operation":"x"})", true,
        R"({"id":0,"module":null,"operation":"x","args":{}})" },
    DecodeCase { "digits_and_underscores", R"({"key":"$KEY","id":1,"module":"a1_b","operation":"set_as_app_menu"})", true,
        R"({"id":1,"module":"a1_b","operation":"set_as_app_menu","args":{}})" },
    DecodeCase { "longest_name", R"({"key":"$KEY","id":1,"operation":")" + long_name(64) + R"("})", true,
        R"({"id":1,"module":null,"operation":")" + long_name(64) + R"(","args":{}})" },
    DecodeCase { "deep_args_within_limit", nested_args(MAX_PAGE_CALL_NESTING), true,
        R"({"id":1,"module":null,"operation":"x","args":{"a":)" + std::string(62, '[') + std::string(62, ']') + "}}" },
    DecodeCase { "empty", "", false, "not JSON" },
    DecodeCase { "not_json", "window.title()", false, "not JSON" },
    DecodeCase { "truncated", R"({"key":"$KEY","id":1,)", false, "not JSON" },
    DecodeCase { "trailing_garbage", R"({"key":"$KEY","id":1,"operation":"x"} x)", false, "not JSON" },
    DecodeCase { "bad_utf8", "{\"key\":\"$KEY\",\"id\":1,\"operation\":\"x\",\"args\":{\"a\":\"\xff\"}}", false, "not JSON" },
    DecodeCase { "array", R"([1,2])", false, "not a JSON object" },
    DecodeCase { "string", R"("$KEY")", false, "not a JSON object" },
    DecodeCase { "null", "null", false, "not a JSON object" },
    DecodeCase { "keyless", R"({"id":1,"module":"window","operation":"title"})", false, "no key" },
    DecodeCase { "forged_key", R"({"key":"000102030405060708090a0b0c0d1efe","id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "upper_case_key", R"({"key":"000102030405060708090A0B0C0D1EFF","id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "short_key", R"({"key":"000102030405060708090a0b0c0d1ef","id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "long_key", R"({"key":"$KEY0","id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "empty_key", R"({"key":"","id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "numeric_key", R"({"key":1,"id":1,"operation":"x"})", false, "wrong key" },
    DecodeCase { "unknown_field", R"({"key":"$KEY","id":1,"operation":"x","origin":"app://localhost"})", false, "unknown field" },
    DecodeCase { "no_id", R"({"key":"$KEY","operation":"x"})", false, "no id" },
    DecodeCase { "negative_id", R"({"key":"$KEY","id":-1,"operation":"x"})", false, "non-negative integer" },
    DecodeCase { "fractional_id", R"({"key":"$KEY","id":1.5,"operation":"x"})", false, "non-negative integer" },
    DecodeCase { "exponent_id", R"({"key":"$KEY","id":1e3,"operation":"x"})", false, "non-negative integer" },
    DecodeCase { "string_id", R"({"key":"$KEY","id":"1","operation":"x"})", false, "non-negative integer" },
    DecodeCase { "unsafe_id", R"({"key":"$KEY","id":9007199254740992,"operation":"x"})", false, "too large" },
    DecodeCase { "huge_id", R"({"key":"$KEY","id":18446744073709551616,"operation":"x"})", false, "non-negative integer" },
    DecodeCase { "no_operation", R"({"key":"$KEY","id":1,"module":"window"})", false, "no operation" },
    DecodeCase { "null_module", R"({"key":"$KEY","id":1,"module":null,"operation":"x"})", false, "module is not a string" },
    DecodeCase { "numeric_operation", R"({"key":"$KEY","id":1,"operation":5})", false, "operation is not a string" },
    DecodeCase { "upper_case_module", R"({"key":"$KEY","id":1,"module":"Window","operation":"title"})", false, "module is not a valid name" },
    DecodeCase { "upper_case_operation", R"({"key":"$KEY","id":1,"module":"window","operation":"Title"})", false, "operation is not a valid name" },
    DecodeCase { "empty_module", R"({"key":"$KEY","id":1,"module":"","operation":"title"})", false, "module is not a valid name" },
    DecodeCase { "leading_digit", R"({"key":"$KEY","id":1,"operation":"9lives"})", false, "operation is not a valid name" },
    DecodeCase { "leading_underscore", R"({"key":"$KEY","id":1,"operation":"_x"})", false, "operation is not a valid name" },
    DecodeCase { "dash", R"({"key":"$KEY","id":1,"module":"web-view","operation":"x"})", false, "module is not a valid name" },
    DecodeCase { "dotted", R"({"key":"$KEY","id":1,"operation":"window.title"})", false, "operation is not a valid name" },
    DecodeCase { "nul_in_name", std::string(R"({"key":"$KEY","id":1,"operation":"title\u0000x"})"), false, "operation is not a valid name" },
    DecodeCase { "too_long_name", R"({"key":"$KEY","id":1,"operation":")" + long_name(65) + R"("})", false, "operation is not a valid name" },
    DecodeCase { "array_args", R"({"key":"$KEY","id":1,"operation":"x","args":[]})", false, "args is not a JSON object" },
    DecodeCase { "null_args", R"({"key":"$KEY","id":1,"operation":"x","args":null})", false, "args is not a JSON object" },
    DecodeCase { "too_deep", nested_args(MAX_PAGE_CALL_NESTING + 1), false, "nests too deeply" },
    // Brackets inside strings are text, not nesting.
    DecodeCase { "brackets_in_strings", R"({"key":"$KEY","id":1,"operation":"x","args":{"s":")" + std::string(200, '[') + R"(\""}})",
        true, R"({"id":1,"module":null,"operation":"x","args":{"s":")" + std::string(200, '[') + R"(\""}})" }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

// A page that nothing is granted to is refused on what the head reader
// finds: the same id and names as the full decode, the same words for the
// same faults, and nothing judged that the refusal does not repeat.
TEST_P(PageCallDecoding, TheHeadReaderAgreesWithTheDecoder)
{
    auto const& c = GetParam();
    auto const message = with_key(c.message);
    auto call = decode_page_call(message, KEY);
    auto head = read_page_call_head(message);
    // Faults the head reader does not look for: the key, members it does
    // not read, and the inside of values it steps over.
    static std::set<std::string_view> const unjudged { "bad_utf8", "keyless", "forged_key", "upper_case_key",
        "short_key", "long_key", "empty_key", "numeric_key", "unknown_field", "array_args", "null_args" };
    if (unjudged.contains(c.name)) {
        ASSERT_FALSE(call.has_value());
        EXPECT_TRUE(head.has_value()) << head.error().message;
        return;
    }
    ASSERT_EQ(head.has_value(), call.has_value()) << (head ? "read" : head.error().message);
    if (!call) {
        EXPECT_EQ(head.error().message, call.error().message);
        return;
    }
    EXPECT_EQ(head->id, call->id);
    EXPECT_EQ(head->module, call->module);
    EXPECT_EQ(head->operation, call->operation);
}

struct HeadCase {
    char const* name;
    std::string message;
    std::string expect; // {"id","module","operation"} or the error
};

class PageCallHeadReading : public testing::TestWithParam<HeadCase> { };

TEST_P(PageCallHeadReading, ReadsTheNamesWithoutTheRest)
{
    auto const& c = GetParam();
    auto head = read_page_call_head(c.message);
    if (!head) {
        EXPECT_EQ(head.error().message, c.expect);
        return;
    }
    Json const read { { "id", head->id }, { "module", head->module ? Json(*head->module) : Json(nullptr) },
        { "operation", head->operation } };
    EXPECT_EQ(read, Json::parse(c.expect));
}

INSTANTIATE_TEST_SUITE_P(Table, PageCallHeadReading, testing::Values(
    HeadCase { "names_after_the_arguments", R"({"id":4,"args":{"a":[1,{"b":"}]"}],"c":"\"}"},"operation":"title","module":"window"})",
        R"({"id":4,"module":"window","operation":"title"})" },
    HeadCase { "the_last_of_two_wins", R"({"id":1,"module":"app","operation":"version","module":"window"})",
        R"({"id":1,"module":"window","operation":"version"})" },
    HeadCase { "spaces_everywhere", " {\n \"id\" : 2 ,\t\"operation\" : \"greet\" } \n",
        R"({"id":2,"module":null,"operation":"greet"})" },
    HeadCase { "escaped_backslash_before_a_quote", R"({"id":1,"args":{"s":"a\\"},"operation":"x"})",
        R"({"id":1,"module":null,"operation":"x"})" },
    HeadCase { "an_unclosed_string_in_the_arguments", R"({"id":1,"operation":"x","args":{"s":"abc}})",
        "page call refused: message is not JSON" },
    HeadCase { "an_unclosed_object", R"({"id":1,"operation":"x","args":{"s":[1,2])", "page call refused: message is not JSON" },
    HeadCase { "a_missing_colon", R"({"id" 1,"operation":"x"})", "page call refused: message is not JSON" },
    HeadCase { "an_empty_object", "{}", "page call refused: message carries no id" },
    HeadCase { "a_leading_zero_id", R"({"id":01,"operation":"x"})", "page call refused: id is not a non-negative integer" },
    HeadCase { "oversized", std::string(MAX_PAGE_CALL_BYTES + 1, ' '), "page call refused: message is larger than 1 MiB" }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

TEST(PageCallDecoding, OversizedMessagesAreRefusedUnread)
{
    std::string valid = with_key(R"({"key":"$KEY","id":1,"operation":"x","args":{"pad":""}})");
    auto padded = [&](std::size_t total) {
        std::string message = valid;
        message.insert(message.size() - 3, total - valid.size(), 'p');
        return message;
    };
    EXPECT_TRUE(decode_page_call(padded(MAX_PAGE_CALL_BYTES), KEY).has_value());
    auto refused = decode_page_call(padded(MAX_PAGE_CALL_BYTES + 1), KEY);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("larger than 1 MiB"), std::string::npos);
    // Deep nesting far past the limit must not reach the recursive parser.
    EXPECT_FALSE(decode_page_call(std::string(MAX_PAGE_CALL_BYTES, '['), KEY).has_value());
}

TEST(PageReplies, CarryTheIdAndEitherAResultOrAnError)
{
    struct ReplyCase {
        PageReply reply;
        char const* expected;
    };
    ReplyCase const cases[] = {
        { { 7, Json("0.1.4") }, R"({"id":7,"ok":true,"result":"0.1.4"})" },
        { { 0, Json(nullptr) }, R"({"id":0,"ok":true,"result":null})" },
        { { 8, Json { { "width", 1366 }, { "height", 900 } } }, R"({"id":8,"ok":true,"result":{"width":1366,"height":900}})" },
        { { 9, make_error(not_allowed_message(std::string_view("window"), "set_title")) },
            R"({"id":9,"ok":false,"error":"window.set_title not allowed"})" },
        { { std::nullopt, make_error("page call refused: message is not JSON") },
            R"({"id":null,"ok":false,"error":"page call refused: message is not JSON"})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(Json::parse(format_reply(c.reply)), Json::parse(c.expected)) << c.expected;
}

TEST(PageReplies, ErrorTextsNameTheOperation)
{
    EXPECT_EQ(not_allowed_message(std::string_view("window"), "set_title"), "window.set_title not allowed");
    EXPECT_EQ(not_allowed_message(std::nullopt, "greet"), "greet not allowed");
    EXPECT_EQ(not_supported_message("menu", "new"), "menu.new is not supported on this platform");
    EXPECT_NE(not_handled_message("greet").find("greet not handled"), std::string::npos);
}

}

namespace mirtelo {

struct EnvelopeCase {
    std::string json;
    std::optional<std::uint64_t> page; // nothing: refused
    std::optional<std::uint64_t> call;
    std::string_view why;
};

TEST(RelayEnvelope, ReadsOnlyTheRelaysOwnForm)
{
    std::vector<EnvelopeCase> const cases {
        { R"({"page":3,"call":9,"message":"{\"id\":1}"})", 3, 9, {} },
        { R"({"message":"x","call":0,"page":0})", 0, 0, {} },
        { R"({"page":3,"message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":1})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":1,"message":"x","extra":1})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":-1,"call":1,"message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":1.5,"call":1,"message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":"3","call":1,"message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":"1","message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":null,"message":"x"})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":1,"message":{"id":1}})", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"("{\"page\":3,\"call\":1,\"message\":\"x\"}")", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":1,"message":)", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { "", std::nullopt, std::nullopt, NOT_FROM_RELAY },
        { R"({"page":3,"call":1,"message":")" + std::string(MAX_PAGE_CALL_BYTES + 1, 'x') + R"("})", std::nullopt,
            std::nullopt, TOO_LARGE },
        { std::string(3 * MAX_PAGE_CALL_BYTES, ' '), std::nullopt, std::nullopt, TOO_LARGE },
    };
    for (auto const& c : cases) {
        auto read = decode_relay_envelope(c.json);
        ASSERT_EQ(read.has_value(), c.page.has_value()) << c.json.substr(0, 80);
        if (read) {
            EXPECT_EQ(read->page, *c.page);
            EXPECT_EQ(read->call, *c.call);
        }
        else
            EXPECT_EQ(read.error().message, c.why) << c.json.substr(0, 80);
    }
    EXPECT_EQ(format_refusal(NOT_FROM_RELAY), R"({"error":"page call refused: message is not from the relay","id":null,"ok":false})");
}

}
