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
    auto const page_calls = std::string(scripts::PAGE_CALLS_TOP_ONLY_PREFIX) + std::string(scripts::PAGE_CALLS);
    core->AddScriptToExecuteOnDocumentCreated(widen(page_calls).c_str(), added("page calls").get());
    auto const relay = scripts::fill(scripts::WEB_MESSAGE_RELAY, {
        { "@KEY@", channel_key_hex(key) },
        { "@LIMIT@", std::to_string(MAX_PAGE_CALL_BYTES) },
        { "@PAGE_SLOT@", PAGE_SLOT },
        { "@RELAY_SLOT@", RELAY_SLOT },
    });
    core->AddScriptToExecuteOnDocumentCreated(widen(relay).c_str(), added("relay").get());

    EventRegistrationToken token {};
    core->add_WebMessageReceived(
        make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler, "a page call",
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) { on_message(args); })
            .get(),
        &token);
}

PageChannelWin32::~PageChannelWin32() = default;

void PageChannelWin32::on_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    // The address is the engine's, never one the message claims.
    CoTaskString source;
    args->get_Source(source.put());
    CoTaskString json;
    args->get_WebMessageAsJson(json.put());
    std::string reply;
    try {
        reply = answer(narrow(json.text()), narrow(source.text()));
    } catch (...) {
        reply = R"({"id":null,"ok":false,"error":"page call failed"})";
    }
    post_reply(reply);
}

std::string PageChannelWin32::answer(std::string_view json, std::string_view source_url)
{
    auto envelope = decode_relay_envelope(json);
    if (!envelope)
        return format_refusal(envelope.error().message);
    bool const current_page = envelope->page == m_page_token && m_page_token != 0;
    std::string_view const page_url = current_page ? source_url : std::string_view {};
    auto reply = m_dispatcher->handle_message(envelope->message,
        PageSource { m_view.window_label(), m_view.label(), page_url });
    return format_reply(reply);
}

void PageChannelWin32::page_committed()
{
    // The page that held the old token is gone, and with it whatever the
    // shell kept for it.
    ++m_page_token;
    m_dispatcher->page_gone(m_view.label());
    auto const token = std::to_string(m_page_token);
    m_view.evaluate_script(scripts::fill(scripts::WEB_MESSAGE_PAGE_TOKEN, {
        { "@RELAY_SLOT@", RELAY_SLOT },
        { "@PAGE_SLOT@", PAGE_SLOT },
        { "@TOKEN@", token },
    }));
}

void PageChannelWin32::post_reply(std::string const& reply)
{
    // To the top document the engine shows now, labelled with its token:
    // a reply meant for a page that has gone is dropped by the next one.
    auto* core = m_view.core();
    if (!core)
        return;
    Json message { { "kind", "reply" }, { "page", m_page_token }, { "reply", reply } };
    core->PostWebMessageAsJson(widen(message.dump(-1, ' ', true, Json::error_handler_t::replace)).c_str());
}

void PageChannelWin32::deliver_event(EventDelivery const& delivery)
{
    if (delivery.webview_label != m_view.label())
        return;
    auto* core = m_view.core();
    if (!core)
        return;
    Json message { { "kind", "event" }, { "page", m_page_token }, { "handler", delivery.handler }, { "event", delivery.event } };
    core->PostWebMessageAsJson(widen(message.dump(-1, ' ', true, Json::error_handler_t::replace)).c_str());
}

}
