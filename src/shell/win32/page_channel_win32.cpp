/*
 * Connects one engine to the page-call dispatcher and carries replies and events back to the page.
 * The constructor registers the page scripts and then the message handler; a message goes through
 * on_message, answer and the dispatcher, and its result returns through post_reply as JSON. Events
 * reach the same engine through deliver_event. Both directions depend on m_page_token, which
 * page_committed raises for every new document, so that whatever belongs to an earlier one can be
 * told apart.
 */
#include "page_channel_win32.hpp"

#include "com_support.hpp"
#include "ipc.hpp"
#include "runtime/win32_text.hpp"
#include "shell/scripts.hpp"
#include "shell_facts_win32.hpp"
#include "web_view.hpp"

namespace mirtelo::shell::win32 {

using runtime::narrow;
using runtime::widen;

PageChannelWin32::PageChannelWin32(AppContext const& context, PageCallKey const& key, Win32WebView& view, HWND window)
    : m_view(view)
{
    // Made before the dispatcher, which is handed a reference to it. Members are destroyed in
    // reverse order, so the dispatcher also goes first.
    m_facts = std::make_unique<ShellFactsWin32>(view, window, context.config.identity.identifier,
        [this](EventDelivery const& delivery) { deliver_event(delivery); });
    m_dispatcher = std::make_unique<PageCallDispatcher>(context, *m_facts, key, MAPPED_HOST_CONTENT_ORIGIN);

    auto* core = view.core();
    auto added = [](char const*) {
        return make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, "a page script's registration",
            [](HRESULT result, LPCWSTR) {
                if (FAILED(result))
                    runtime::fatal("Failed to setup app: the page-call scripts could not be added");
            });
    };
    auto const [page_calls, relay] = scripts::web_message_document_scripts(channel_key_hex(key));
    core->AddScriptToExecuteOnDocumentCreated(widen(page_calls).c_str(), added("page calls").get());
    core->AddScriptToExecuteOnDocumentCreated(widen(relay).c_str(), added("relay").get());

    EventRegistrationToken token {};
    core->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler, "a page call",
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { on_message(args); })
            .get(),
        &token);
}

// Defaulted here and not in the header, where the types behind the two unique_ptr members are only
// declared and could not be deleted.
PageChannelWin32::~PageChannelWin32() = default;

void PageChannelWin32::on_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    // The address is the engine's, never one the message claims.
    CoTaskString source;
    args->get_Source(source.put());
    CoTaskString json;
    args->get_WebMessageAsJson(json.put());
    // Filled in beforehand: if answer throws, the reply still carries the current token and no
    // call number. The catch keeps the exception from leaving through the engine's callback.
    Answer reply { m_page_token, std::nullopt, {} };
    try {
        reply = answer(narrow(json.text()), narrow(source.text()));
    } catch (...) {
        reply.text = R"({"id":null,"ok":false,"error":"page call failed"})";
    }
    post_reply(reply);
}

PageChannelWin32::Answer PageChannelWin32::answer(std::string_view json, std::string_view source_url)
{
    auto envelope = decode_relay_envelope(json);
    if (!envelope)
        return { m_page_token, std::nullopt, format_refusal(envelope.error().message) };
    // Before the first commit the token is 0, so a message that claims page 0 must not pass as
    // current. After two commits the token is 2, and a message still carrying 1 reaches the
    // dispatcher with an empty address.
    bool const current_page = envelope->page == m_page_token && m_page_token != 0;
    std::string_view const page_url = current_page ? source_url : std::string_view {};
    auto reply = m_dispatcher->handle_message(envelope->message,
        PageSource { m_view.window_label(), m_view.label(), page_url });
    // Labelled with the token the call came with: a document that has
    // replaced the caller drops it, and never takes it for one of its own.
    return { envelope->page, envelope->call, format_reply(reply) };
}

void PageChannelWin32::page_committed()
{
    // The page that held the old token is gone, and with it whatever the
    // shell kept for it.
    ++m_page_token;
    m_dispatcher->page_gone(m_view.label());
    // Sent after the token was raised, so the new document learns its own number: the first commit
    // announces 1.
    m_view.evaluate_script(scripts::web_message_page_token(m_page_token));
}

void PageChannelWin32::post_reply(Answer const& reply)
{
    auto* core = m_view.core();
    if (!core)
        return;
    // The reply text travels as a JSON string inside this message, not as a nested object. A
    // missing call number becomes null.
    Json message { { "kind", "reply" }, { "page", reply.page }, { "call", reply.call ? Json(*reply.call) : Json(nullptr) },
        { "reply", reply.text } };
    // Escapes everything outside ASCII and replaces invalid UTF-8, where the default handler would
    // throw.
    core->PostWebMessageAsJson(widen(message.dump(-1, ' ', true, Json::error_handler_t::replace)).c_str());
}

void PageChannelWin32::deliver_event(EventDelivery const& delivery)
{
    if (delivery.webview_label != m_view.label())
        return;
    auto* core = m_view.core();
    if (!core)
        return;
    // An event answers no call, so it takes the token current at delivery.
    Json message { { "kind", "event" }, { "page", m_page_token }, { "handler", delivery.handler }, { "event", delivery.event } };
    core->PostWebMessageAsJson(widen(message.dump(-1, ' ', true, Json::error_handler_t::replace)).c_str());
}

}
