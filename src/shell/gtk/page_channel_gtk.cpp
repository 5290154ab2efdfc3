#include "page_channel_gtk.hpp"

#include "gtk_web_view.hpp"
#include "ipc.hpp"
#include "glib_support.hpp"
#include "shell/scripts.hpp"
#include "shell_facts_gtk.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>

namespace mirtelo::shell::gtk {

namespace {

// A page token is a whole number the shell counts up from 1.
constexpr std::size_t MAX_TOKEN_DIGITS = 19;

using scripts::fill;

void add_script(WebKitUserContentManager* manager, std::string const& source, char const* world)
{
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
        : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

struct JscValuePtr {
    JSCValue* value;
    explicit JscValuePtr(JSCValue* v)
        : value(v)
    {
    }
    ~JscValuePtr()
    {
        if (value)
            g_object_unref(value);
    }
    JscValuePtr(JscValuePtr const&) = delete;
    JscValuePtr& operator=(JscValuePtr const&) = delete;
};

std::string refusal(std::string_view why) { return format_refusal(why); }

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, std::string const& text)
{
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

}

PageChannel::PageChannel(AppContext const& context, PageCallKey const& key, GtkWebView& view)
    : m_view(view)
    , m_content_manager(webkit_web_view_get_user_content_manager(view.widget()))
{
    g_object_ref(m_content_manager);
    m_facts = std::make_unique<ShellFactsGtk>(view, context.config.identity.identifier,
        [this](EventDelivery const& delivery) { deliver_event(delivery); });
    m_dispatcher = std::make_unique<PageCallDispatcher>(context, *m_facts, key, CUSTOM_SCHEME_CONTENT_ORIGIN);

    auto const limit = std::to_string(MAX_PAGE_CALL_BYTES);
    auto const key_hex = channel_key_hex(key);
    add_script(m_content_manager, std::string(scripts::PAGE_CALLS), nullptr);
    add_script(m_content_manager,
        fill(scripts::PAGE_CALL_RELAY, {
            { "@KEY@", key_hex },
            { "@LIMIT@", limit },
            { "@HANDLER@", HANDLER },
        }),
        WORLD);

    if (!webkit_user_content_manager_register_script_message_handler_with_reply(m_content_manager, HANDLER, WORLD))
        runtime::fatal("Failed to setup app: the page-call handler could not be registered");
    std::string const signal = std::string("script-message-with-reply-received::") + HANDLER;
    g_signal_connect(m_content_manager, signal.c_str(), G_CALLBACK(on_message), this);
    // Connected after the GtkWebView's own handler, which records the
    // committed address first: both change in the same emission.
    g_signal_connect(view.widget(), "load-changed", G_CALLBACK(on_load_changed), this);
}

PageChannel::~PageChannel()
{
    g_signal_handlers_disconnect_by_data(m_view.widget(), this);
    g_signal_handlers_disconnect_by_data(m_content_manager, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(m_content_manager, HANDLER, WORLD);
    g_object_unref(m_content_manager);
}

HeldReply::HeldReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : m_reply(webkit_script_message_reply_ref(reply))
    , m_context(JSC_CONTEXT(g_object_ref(context)))
{
}

HeldReply::HeldReply(HeldReply&& other) noexcept
    : m_reply(std::exchange(other.m_reply, nullptr))
    , m_context(std::exchange(other.m_context, nullptr))
{
}

HeldReply& HeldReply::operator=(HeldReply&& other) noexcept
{
    if (this != &other) {
        release();
        m_reply = std::exchange(other.m_reply, nullptr);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

HeldReply::~HeldReply() { release(); }

void HeldReply::answer(std::string const& text)
{
    if (!m_reply)
        return;
    reply_with(m_reply, m_context, text);
    release();
}

void HeldReply::release()
{
    // An answer never given is the engine's to settle, as a failure.
    if (m_reply)
        webkit_script_message_reply_unref(m_reply);
    if (m_context)
        g_object_unref(m_context);
    m_reply = nullptr;
    m_context = nullptr;
}

gboolean PageChannel::on_message(WebKitUserContentManager*, JSCValue* envelope, WebKitScriptMessageReply* reply,
    gpointer data) noexcept
{
    auto& self = *static_cast<PageChannel*>(data);
    auto* context = jsc_value_get_context(envelope);
    std::string text;
    try {
        text = self.answer(envelope, reply);
    } catch (...) {
        text = R"({"id":null,"ok":false,"error":"page call failed"})";
    }
    if (!text.empty())
        reply_with(reply, context, text);
    return TRUE;
}

void PageChannel::greeted(std::string_view url, HeldReply&& reply)
{
    // The document that has committed last names the address the shell
    // saw commit; any other is either one that is no longer shown, or the
    // next one, whose commit the shell has yet to see.
    if (m_page_token != 0 && url == m_view.committed_url()) {
        reply.answer(std::to_string(m_page_token));
        return;
    }
    if (m_greetings.size() >= MAX_WAITING_GREETINGS) {
        reply.answer("");
        return;
    }
    m_greetings.push_back({ std::string(url), std::move(reply) });
}

void PageChannel::listening(std::string_view token, HeldReply&& reply)
{
    if (m_page_token == 0 || token != std::to_string(m_page_token)) {
        reply.answer("");
        return;
    }
    m_listener.answer("");
    m_listener = std::move(reply);
    send_events();
}

void PageChannel::send_events()
{
    if (!m_listener.waiting() || m_events.empty())
        return;
    // ASCII-only JSON, so that nothing in an event can end the text early.
    auto const events = m_events.dump(-1, ' ', true, Json::error_handler_t::replace);
    m_events = Json::array();
    m_listener.answer(events);
}

std::string PageChannel::answer(JSCValue* envelope, WebKitScriptMessageReply* held)
{
    // The relay sends "<page token> <call>" as one string, which the engine
    // hands over without building an object for it; anything else did not
    // come from the relay. Measured before it is copied: JavaScript counts
    // UTF-16 units, and each needs at least one byte.
    if (!jsc_value_is_string(envelope))
        return refusal(NOT_FROM_RELAY);
    JscValuePtr length(jsc_value_object_get_property(envelope, "length"));
    if (!length.value || !jsc_value_is_number(length.value)
        || jsc_value_to_double(length.value) > double(MAX_PAGE_CALL_BYTES + MAX_TOKEN_DIGITS + 1))
        return refusal(TOO_LARGE);
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(envelope), g_bytes_unref);
    gsize size = 0;
    auto const* text = static_cast<char const*>(bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr);
    std::string_view const whole(text ? text : "", text ? size : 0);
    // The relay's own messages, answered when the shell has something to
    // say: an empty text here means the answer is on its way.
    if (whole.starts_with(GREETING)) {
        greeted(whole.substr(GREETING.size()), HeldReply(held, jsc_value_get_context(envelope)));
        return {};
    }
    if (whole.starts_with(LISTENING)) {
        listening(whole.substr(LISTENING.size()), HeldReply(held, jsc_value_get_context(envelope)));
        return {};
    }
    auto const space = whole.find(' ');
    std::uint64_t token = 0;
    if (space == std::string_view::npos || space > MAX_TOKEN_DIGITS)
        return refusal(NOT_FROM_RELAY);
    if (auto [end, error] = std::from_chars(whole.data(), whole.data() + space, token);
        error != std::errc {} || end != whole.data() + space)
        return refusal(NOT_FROM_RELAY);
    std::string_view const call = whole.substr(space + 1);
    if (call.size() > MAX_PAGE_CALL_BYTES)
        return refusal(TOO_LARGE);

    bool const current_page = token == m_page_token && m_page_token != 0;
    std::string_view const page_url = current_page ? std::string_view(m_view.committed_url()) : std::string_view {};
    auto reply = m_dispatcher->handle_message(call, PageSource { m_view.window_label(), m_view.label(), page_url });
    if (m_observer)
        m_observer(PageCallRecord { call, page_url, reply });
    return format_reply(reply);
}

void PageChannel::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    guarded("the page-call channel", [&] { static_cast<PageChannel*>(data)->page_committed(); });
}

void PageChannel::page_committed()
{
    // The page that held the old token is gone, and with it whatever the
    // shell kept for it. Calls still on their way from it are refused, and
    // so are its events.
    ++m_page_token;
    m_dispatcher->page_gone(m_view.label());
    m_events = Json::array();
    m_listener.answer("");
    // A greeting that came before its commit was seen gets its token now;
    // any other came from a document that is no longer shown.
    auto const token = std::to_string(m_page_token);
    for (auto& greeting : std::exchange(m_greetings, {}))
        greeting.reply.answer(greeting.url == m_view.committed_url() ? token : "");
}

void PageChannel::deliver_event(EventDelivery const& delivery)
{
    if (delivery.webview_label != m_view.label())
        return;
    // A page that never listens keeps at most this many.
    if (m_events.size() >= MAX_WAITING_EVENTS)
        return;
    m_events.push_back(Json::array({ delivery.handler, delivery.event }));
    send_events();
}

}
