// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll, for the
// Windows checks under Wine, where no real runtime can run. The vendor's
// real WebView2Loader.dll finds it through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
// and calls CreateWebViewEnvironmentWithOptionsInternal; from there on the
// unchanged client talks to the objects below as it would to the engine.
//
// It writes every call it receives, one JSON object a line, to the file
// named by MIRTELO_STAND_IN_LOG, and once the client's first navigation has
// completed it plays the steps of the JSON-lines file named by
// MIRTELO_STAND_IN_SCRIPT: navigations, redirects, failed and hanging loads,
// new-window requests, crashes, resource requests, keys and web messages, the
// user's clicks, a page's beforeunload and responses with their status and
// body. Answers to resource requests are written beside the log for the test
// to compare.
//
// The objects are written against the header's C form (CINTERFACE): every
// slot starts as a stub that records its index and answers E_NOTIMPL, and
// only what the client uses is filled in. Objects are never freed; the
// process is a test run.

#define CINTERFACE
#define COBJMACROS

#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <WebView2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;

// --- text and the log ---------------------------------------------------

std::string narrow(std::wstring_view text)
{
    // The conversion below fails for a length of zero, so empty text is answered before it.
    if (text.empty())
        return {};
    // The first call only measures and the second one writes. The length is given explicitly, so
    // the text needs no terminator and the size returned does not count one.
    int const size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text)
{
    // As in narrow, a length of zero would make the conversion fail.
    if (text.empty())
        return {};
    int const size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Takes the strings that COM calls hand over, where a null pointer is allowed; it becomes empty
// text in the log.
std::string text_of(LPCWSTR text) { return text ? narrow(text) : std::string(); }

// COM's rule for returned strings is that the receiver frees them with CoTaskMemFree, so each
// string getter below hands out a fresh copy made here. The extra element is the terminator, which
// c_str() supplies. The result is null when the allocation fails.
LPWSTR co_task_copy(std::wstring const& text)
{
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy)
        std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
}

std::wstring environment_variable(wchar_t const* name)
{
    wchar_t buffer[2048];
    DWORD const length = GetEnvironmentVariableW(name, buffer, 2048);
    // The call returns 0 for a variable that is not set, and the size it would need when the
    // buffer is too small. Both count as not set here, so a value can have at most 2047
    // characters.
    return length > 0 && length < 2048 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring const& log_path()
{
    // Read once, at the first call: a later change of the variable has no effect on a running
    // client.
    static std::wstring const path = environment_variable(L"MIRTELO_STAND_IN_LOG");
    return path;
}

// The folder of the log, where answers to requests are written.
std::wstring output_folder()
{
    auto const& path = log_path();
    auto const slash = path.find_last_of(L"\\/");
    // The slash is kept, so a file name can be appended directly: "C:\run\log.jsonl" gives
    // "C:\run\". A path without a slash gives an empty string, and the files then land in the
    // current folder.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// How many times each event has been written, and how many had been when
// the step before the current one began, for a step that waits for what
// that step set going.
std::map<std::string, int> g_event_counts;
std::map<std::string, int> g_counts_at_step;
std::map<std::string, int> g_counts_at_previous_step;

// The one way into the log. An entry that names an event is counted before anything else, so the
// counts that await_event compares are right even when no log file is set.
void record(Json entry)
{
    if (entry.contains("event") && entry["event"].is_string())
        ++g_event_counts[entry["event"].get<std::string>()];
    if (log_path().empty())
        return;
    // The indent of -1 keeps the entry on one line, and bytes that are not valid UTF-8 are
    // replaced, where the default handler would throw from inside a COM call.
    auto line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // The file is opened for appending and closed again for each line. A test can therefore read
    // it while the client runs, and nothing is left in a buffer if the client is killed.
    HANDLE file = CreateFileW(log_path().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

// Logs something the client called, under "call". What the engine does by itself is logged under
// "event", and only those entries are counted for await steps.
void record_call(char const* call, Json details = Json::object())
{
    details["call"] = call;
    record(std::move(details));
}

// --- tasks on the client's thread ----------------------------------------

// The real engine answers through the calling thread's messages, after the
// call has returned; so does this one.
constexpr UINT TASK = WM_APP + 7;
// Created by the first post, on the thread that makes that call. Its messages are handled by that
// thread's message loop, so the tasks run only while the client pumps messages.
HWND g_task_window = nullptr;

LRESULT CALLBACK task_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == TASK) {
        // The message carries a function allocated by post. Taking it into a unique_ptr first
        // means it is freed after the call, even when the task throws.
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    if (message == WM_TIMER) {
        // Windows timers repeat, so this one is stopped before its task runs. The timer's id is
        // the address of the function: if the task pumped messages while the timer was alive, the
        // same function could be run and freed twice.
        KillTimer(window, wparam);
        std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(wparam));
        (*task)();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The handle of this DLL rather than of the client's program, found through the address of a
// function in it. Window classes registered here belong to that module. The reference count is
// left alone because the DLL pins itself at its entry point.
HMODULE this_module()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&task_procedure), &module);
    return module;
}

// Runs the task later from the client's message loop, after the current call has returned; with a
// delay, after about that many milliseconds. Tasks without a delay keep their order among
// themselves. All completions, script steps and polls go through here, so they do not run inside
// the call that caused them.
void post(std::function<void()> task, UINT delay = 0)
{
    if (!g_task_window) {
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = task_procedure;
        window_class.hInstance = this_module();
        window_class.lpszClassName = L"MirteloStandInEngine";
        RegisterClassW(&window_class);
        // A message-only window: it is never shown and is not found among the desktop's windows,
        // so it does not disturb the steps that list or look for windows.
        g_task_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
            window_class.hInstance, nullptr);
    }
    // The function must outlive this call, so it goes to the heap. Ownership passes with the
    // message or the timer to task_procedure, which frees it.
    auto* held = new std::function<void()>(std::move(task));
    if (delay == 0)
        PostMessageW(g_task_window, TASK, 0, reinterpret_cast<LPARAM>(held));
    else
        SetTimer(g_task_window, reinterpret_cast<UINT_PTR>(held), delay, nullptr);
}

// --- objects -------------------------------------------------------------

struct Object {
    // Must stay the first field. A COM interface pointer points at a pointer to its table of
    // functions, and the address of an Object is handed out as just that.
    void const* vtbl;
    // Names the object in the log when the client calls a slot that nobody filled in.
    char const* name;
    // The interfaces that query_interface answers with this same object. Each of them has to be a
    // leading part of the table in vtbl, or a client's call would land in the wrong slot.
    std::vector<IID const*> interfaces;
};

template<std::size_t N>
HRESULT STDMETHODCALLTYPE unimplemented(Object* self)
{
    // Each slot has its own instance of this function, so the log tells which method was called:
    // the slot counts from 0 in the interface's table, with IUnknown's three first. Only the
    // object pointer is declared, whatever arguments the real method has, which relies on a
    // calling convention where the caller cleans up, as on x64.
    record({ { "unimplemented", self->name }, { "slot", N } });
    return E_NOTIMPL;
}

template<std::size_t... I>
std::array<void*, sizeof...(I)> make_stubs(std::index_sequence<I...>)
{
    // One stub for each index, in order, so that entry 5 of the array is the stub that reports
    // slot 5.
    return { reinterpret_cast<void*>(&unimplemented<I>)... };
}

// Declared here because query_interface has to try it first. It answers only for the current web
// view and only for ICoreWebView2_2.
Object* web_view_2_for(Object* self, REFIID iid);

// Looks for the interface in three steps: the web view's separate ICoreWebView2_2 object, then
// IUnknown, then the object's own list. The first step has to come first, because
// offer_download_events also puts ICoreWebView2_2 into that list while leaving its extra slots as
// stubs.
HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (auto* tear_off = web_view_2_for(self, iid)) {
        *out = tear_off;
        return S_OK;
    }
    if (IsEqualIID(iid, IID_IUnknown)) {
        *out = self;
        return S_OK;
    }
    for (auto const* known : self->interfaces) {
        if (IsEqualIID(iid, *known)) {
            *out = self;
            return S_OK;
        }
    }
    *out = nullptr;
    // The out pointer was cleared before this, as COM requires of a failed query.
    return E_NOINTERFACE;
}

// The counts are constants, as no object here is ever destroyed. The client can release as often
// as it likes without an effect.
ULONG STDMETHODCALLTYPE add_ref(Object*) { return 2; }
ULONG STDMETHODCALLTYPE release(Object*) { return 1; }

// A table of the given type whose every slot is a stub, but for IUnknown.
template<typename Vtbl>
Vtbl* stub_table()
{
    // The stubs are shared by all tables of this instantiation. 400 slots are enough for the
    // largest interface used, which the assertion checks for each table type when it is compiled.
    static auto const stubs = make_stubs(std::make_index_sequence<400>());
    static_assert(sizeof(Vtbl) / sizeof(void*) <= 400);
    auto* table = new Vtbl;
    auto** slots = reinterpret_cast<void**>(table);
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i)
        slots[i] = stubs[i];
    // These three replace the stubs in the places that COM fixes for IUnknown. Filling them here
    // means that a table function only sets the methods of its own interface.
    slots[0] = reinterpret_cast<void*>(&query_interface);
    slots[1] = reinterpret_cast<void*>(&add_ref);
    slots[2] = reinterpret_cast<void*>(&release);
    return table;
}

template<typename T>
T* self_of(void* pointer) { return static_cast<T*>(reinterpret_cast<Object*>(pointer)); }

// --- event handlers the client registers --------------------------------

struct Registered {
    // What add_handler gave to the client, and the only thing by which remove_handler finds the
    // entry again.
    std::int64_t token;
    IUnknown* handler;
};
// Handlers by event name. The names are plain text, so the one used at registration and the one
// passed to fire must be spelt the same; a mismatch shows as an event that nobody heard. Events of
// single environments and notifications carry a suffix to keep them apart.
std::map<std::string, std::vector<Registered>> g_handlers;
// The prefix of the events that an environment raises, which outlive the
// controllers made from it.
constexpr std::string_view ENVIRONMENT_EVENT = "NewBrowserVersionAvailable#";
// One counter for all events, so a token is never given out twice in a run, whatever object the
// handler was added to.
std::int64_t g_next_token = 1;

HRESULT add_handler(char const* event, void* handler, EventRegistrationToken* token)
{
    if (!handler || !token)
        return E_POINTER;
    auto* unknown = static_cast<IUnknown*>(handler);
    // The registry keeps the pointer after this call returns, so it takes a reference of its own.
    unknown->lpVtbl->AddRef(unknown);
    token->value = g_next_token++;
    g_handlers[event].push_back({ token->value, unknown });
    record_call("add_handler", { { "event", event } });
    return S_OK;
}

HRESULT remove_handler(char const* event, EventRegistrationToken token)
{
    auto& list = g_handlers[event];
    // A token that is not in the list removes nothing and the call still succeeds. The log entry
    // is written either way.
    std::erase_if(list, [&](Registered const& entry) { return entry.token == token.value; });
    record_call("remove_handler", { { "event", event } });
    return S_OK;
}

// Calls every handler of the event with (sender, args). Handlers are all
// single-Invoke interfaces, whose Invoke is the fourth slot.
template<typename Sender, typename Args>
std::size_t fire(char const* event, Sender* sender, Args* args)
{
    // A copy, since a handler may add or remove handlers while it runs, which would invalidate the
    // loop over the original. A handler removed during the event is therefore still called for
    // this one.
    auto const list = g_handlers[event];
    for (auto const& entry : list) {
        using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, Sender*, Args*);
        // Slots 0 to 2 are IUnknown's, so index 3 is Invoke. Reading it from the table by position
        // lets one function serve handler types that have nothing else in common.
        auto const invoke = reinterpret_cast<Invoke const*>(entry.handler->lpVtbl)[3];
        invoke(entry.handler, sender, args);
    }
    // The number of handlers called. Log entries carry it as "handlers" or "heard", so a test can
    // tell an event that was ignored from one that nobody listened to.
    return list.size();
}

template<typename Result>
void complete(IUnknown* handler, HRESULT result, Result* value)
{
    using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, HRESULT, Result*);
    // The same slot as in fire, with the signature of completion handlers: a result code and a
    // value in place of sender and arguments.
    auto const invoke = reinterpret_cast<Invoke const*>(handler->lpVtbl)[3];
    invoke(handler, result, value);
}

// --- the web view's state ------------------------------------------------

struct Settings;
struct Controller;
struct WebView;
struct Environment;
// Defined with the download events, in their own section below.
void offer_download_events(WebView* web_view);
// Defined with a current runtime's events, in their own section below.
bool current_runtime();
void offer_current_events(WebView* web_view);
void record_shell_calls();

// One filter the client added. Removing it needs the same pattern and the same context again.
struct ResourceFilter {
    std::wstring pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

// Everything the engine knows, shared by all objects and touched on the client's thread. There is
// one current controller with its web view and settings: creating another replaces these pointers
// and resets part of the rest, while counters, the script and the scripted answers carry on.
struct State {
    Environment* environment { nullptr };
    Controller* controller { nullptr };
    WebView* web_view { nullptr };
    Settings* settings { nullptr };
    HWND parent { nullptr };
    std::wstring source { L"about:blank" };
    std::vector<ResourceFilter> filters;
    // Raised before each top-level load begins, so the first one is number 1. A redirect keeps the
    // number of the load it belongs to.
    std::uint64_t navigation_id { 0 };
    // Also serves as the number of the current creation, by which delayed tasks notice that the
    // client has made a new controller since.
    int controllers_created { 0 };
    // Numbers the files response-1.bin, response-2.bin and so on that request_resource writes.
    int responses { 0 };
    // Documents committed so far, which is the page token the client hands
    // the latest one.
    int documents { 0 };
    // The channel key, as the client wrote it into its relay script.
    std::string key;
    // Stays set for the whole process, so a controller that is made again later does not start the
    // script anew.
    bool script_started { false };
    std::deque<Json> script;
    // Scripted behaviour of addresses: the next load of each fails once
    // with its status, or is redirected once.
    std::map<std::wstring, COREWEBVIEW2_WEB_ERROR_STATUS> failures;
    // From address to target. run_navigation removes the entry when it uses it.
    std::map<std::wstring, std::wstring> redirects;
    std::vector<std::wstring> scripts_on_document_created;
    // The response that the next load of an address gets from its server:
    // status and body. Other loads answer 200 with a page.
    std::map<std::wstring, std::pair<int, std::string>> responses_by_address;
    // What the document that shows now does when the engine asks it to let
    // a navigation go: nothing (no beforeunload), put its question ("ask"),
    // or never answer ("hang", a page stuck in a loop). A new document
    // starts with nothing.
    std::string beforeunload { "none" };
    // The page's title, as the page set it last.
    std::wstring title;
    // Whether the page shows an element full screen.
    bool full_screen { false };
    // The engine's version that the next environment runs: a newer one
    // once the runtime has installed it.
    std::wstring browser_version { L"120.0.2210.91" };
    // Raised at each call of the DLL's entry point; the new value becomes the number of the
    // environment made there.
    int environments_created { 0 };
};
State g_state;

// --- resources -----------------------------------------------------------

struct Response : Object {
    // Held with a reference taken in CreateWebResourceResponse and read out by request_resource
    // once the handlers have returned.
    IStream* content { nullptr };
    int status { 0 };
    std::wstring reason;
    std::wstring headers;
};

struct Request : Object {
    std::wstring uri;
};

struct ResourceRequestedArgs : Object {
    Request* request { nullptr };
    // Null until a handler calls put_Response. request_resource takes null as the client having
    // left the request to the network.
    Response* response { nullptr };
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context { COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL };
};

// Each table function here has this shape: the table is built at the first call and shared by all
// objects of its kind afterwards. The lambdas assigned capture nothing, so they convert to plain
// function pointers and find their data through self_of or g_state.
ICoreWebView2WebResourceResponseVtbl* response_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebResourceResponseVtbl>();
        t->get_Content = [](ICoreWebView2WebResourceResponse* This, IStream** content) -> HRESULT {
            *content = self_of<Response>(This)->content;
            return S_OK;
        };
        t->get_StatusCode = [](ICoreWebView2WebResourceResponse* This, int* status) -> HRESULT {
            *status = self_of<Response>(This)->status;
            return S_OK;
        };
        return t;
    }();
    return table;
}

ICoreWebView2WebResourceRequestVtbl* request_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebResourceRequestVtbl>();
        t->get_Uri = [](ICoreWebView2WebResourceRequest* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<Request>(This)->uri);
            return S_OK;
        };
        t->get_Method = [](ICoreWebView2WebResourceRequest*, LPWSTR* method) -> HRESULT {
            *method = co_task_copy(L"GET");
            return S_OK;
        };
        return t;
    }();
    return table;
}

ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
        t->get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceRequest** request) -> HRESULT {
            *request = reinterpret_cast<ICoreWebView2WebResourceRequest*>(static_cast<Object*>(self_of<ResourceRequestedArgs>(This)->request));
            return S_OK;
        };
        t->put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* This, ICoreWebView2WebResourceResponse* response) -> HRESULT {
            // The response has to be one that this engine's CreateWebResourceResponse made, as its
            // fields are read directly. Null takes an earlier answer back.
            self_of<ResourceRequestedArgs>(This)->response = response ? self_of<Response>(response) : nullptr;
            return S_OK;
        };
        t->get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs* This, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) -> HRESULT {
            *context = self_of<ResourceRequestedArgs>(This)->context;
            return S_OK;
        };
        return t;
    }();
    return table;
}

// The engine's filter patterns: "*" stands for any run of characters.
bool pattern_matches(std::wstring_view pattern, std::wstring_view text)
{
    if (pattern.empty())
        return text.empty();
    // The star tries to swallow nothing first and then one more character at a time. With the
    // pattern "a*c" and the text "abc", the "a" matches, the star fails with nothing swallowed
    // since "bc" is not "c", and succeeds after swallowing "b".
    if (pattern.front() == L'*') {
        // The bound includes the full length, so a star at the end also matches when no text is
        // left.
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (pattern_matches(pattern.substr(1), text.substr(skip)))
                return true;
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() && pattern_matches(pattern.substr(1), text.substr(1));
}

bool filtered(std::wstring const& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
{
    for (auto const& filter : g_state.filters) {
        // A filter for all contexts admits any request whose address matches; otherwise the
        // context must be the same. Without a filter that fits, the client does not hear of the
        // request at all.
        if ((filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context)
            && pattern_matches(filter.pattern, uri))
            return true;
    }
    return false;
}

std::string read_all(IStream* stream)
{
    std::string bytes;
    if (!stream)
        return bytes;
    // Reading starts at the beginning, wherever the stream's position was left by whoever filled
    // it.
    LARGE_INTEGER start {};
    stream->lpVtbl->Seek(stream, start, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    ULONG got = 0;
    // Ends at a failure or when no more bytes come, and returns what was read up to then.
    while (SUCCEEDED(stream->lpVtbl->Read(stream, buffer, sizeof buffer, &got)) && got > 0)
        bytes.append(buffer, got);
    return bytes;
}

// Asks the client for a resource, as the engine does before it goes to the
// network, and writes down its answer. Returns whether the client answered.
bool request_resource(std::wstring const& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);

// --- navigation ----------------------------------------------------------

struct NavigationStartingArgs : Object {
    std::wstring uri;
    BOOL redirected { FALSE };
    BOOL user_initiated { FALSE };
    // Written by the client's handlers through put_Cancel and read by navigation_may_start as soon
    // as they have returned.
    BOOL cancel { FALSE };
    std::uint64_t id { 0 };
    // A form's navigation, whose request carries a body and its type.
    bool form { false };
};

// The request headers of a navigation: a form's carries Content-Type.
struct RequestHeaders : Object {
    // Keyed by the spelling set in get_RequestHeaders. Lookups go through same_header, as the
    // map's own search would be sensitive to case.
    std::map<std::wstring, std::wstring> headers;
};

bool same_header(std::wstring const& a, LPCWSTR b)
{
    // Header names do not depend on case, so "content-type" finds "Content-Type". A null name
    // matches nothing.
    return b && CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

ICoreWebView2HttpRequestHeadersVtbl* request_headers_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2HttpRequestHeadersVtbl>();
        t->Contains = [](ICoreWebView2HttpRequestHeaders* This, LPCWSTR name, BOOL* contains) -> HRESULT {
            *contains = FALSE;
            // Walks through all headers instead of using the map's search, for the comparison
            // without case.
            for (auto const& [header, value] : self_of<RequestHeaders>(This)->headers)
                *contains = *contains || same_header(header, name);
            record_call("RequestHeaders.Contains", { { "name", text_of(name) }, { "result", *contains != FALSE } });
            return S_OK;
        };
        t->GetHeader = [](ICoreWebView2HttpRequestHeaders* This, LPCWSTR name, LPWSTR* value) -> HRESULT {
            for (auto const& [header, text] : self_of<RequestHeaders>(This)->headers) {
                if (same_header(header, name)) {
                    *value = co_task_copy(text);
                    return S_OK;
                }
            }
            *value = nullptr;
            // An error the client can tell from an empty value; the out pointer is null as well.
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        };
        return t;
    }();
    return table;
}

struct NavigationCompletedArgs : Object {
    BOOL success { TRUE };
    // Filled for cancelled and failed loads alike. A load that succeeded carries UNKNOWN.
    COREWEBVIEW2_WEB_ERROR_STATUS status { COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN };
    std::uint64_t id { 0 };
};

ICoreWebView2NavigationStartingEventArgsVtbl* starting_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2NavigationStartingEventArgsVtbl>();
        t->get_Uri = [](ICoreWebView2NavigationStartingEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<NavigationStartingArgs>(This)->uri);
            return S_OK;
        };
        t->get_IsRedirected = [](ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NavigationStartingArgs>(This)->redirected;
            return S_OK;
        };
        t->get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NavigationStartingArgs>(This)->user_initiated;
            return S_OK;
        };
        t->get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NavigationStartingArgs>(This)->cancel;
            return S_OK;
        };
        t->put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* This, BOOL value) -> HRESULT {
            self_of<NavigationStartingArgs>(This)->cancel = value;
            return S_OK;
        };
        t->get_NavigationId = [](ICoreWebView2NavigationStartingEventArgs* This, UINT64* id) -> HRESULT {
            *id = self_of<NavigationStartingArgs>(This)->id;
            return S_OK;
        };
        t->get_RequestHeaders = [](ICoreWebView2NavigationStartingEventArgs* This, ICoreWebView2HttpRequestHeaders** headers) -> HRESULT {
            // Built anew at each call from the navigation's own data. Only a form's navigation has
            // the type and origin headers, which is how a client can recognise one before it
            // starts.
            auto* made = new RequestHeaders { { request_headers_table(), "HttpRequestHeaders", { &IID_ICoreWebView2HttpRequestHeaders } }, {} };
            made->headers[L"Accept"] = L"text/html";
            if (self_of<NavigationStartingArgs>(This)->form) {
                made->headers[L"Content-Type"] = L"application/x-www-form-urlencoded";
                made->headers[L"Origin"] = L"https://stand-in.invalid";
            }
            *headers = reinterpret_cast<ICoreWebView2HttpRequestHeaders*>(static_cast<Object*>(made));
            return S_OK;
        };
        return t;
    }();
    return table;
}

ICoreWebView2NavigationCompletedEventArgsVtbl* completed_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2NavigationCompletedEventArgsVtbl>();
        t->get_IsSuccess = [](ICoreWebView2NavigationCompletedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NavigationCompletedArgs>(This)->success;
            return S_OK;
        };
        t->get_WebErrorStatus = [](ICoreWebView2NavigationCompletedEventArgs* This, COREWEBVIEW2_WEB_ERROR_STATUS* value) -> HRESULT {
            *value = self_of<NavigationCompletedArgs>(This)->status;
            return S_OK;
        };
        t->get_NavigationId = [](ICoreWebView2NavigationCompletedEventArgs* This, UINT64* id) -> HRESULT {
            *id = self_of<NavigationCompletedArgs>(This)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

// Declared ahead because complete_navigation starts the script, while the script's steps in turn
// start navigations.
void start_script();
// Defined with the browser process's ends, in their own section below.
void page_loaded();
UINT creation_delay();
bool creation_fails();

struct ContentLoadingArgs : Object {
    // The same number that NavigationStarting and NavigationCompleted give for this load, so the
    // client can match the three.
    std::uint64_t id { 0 };
};

ICoreWebView2ContentLoadingEventArgsVtbl* content_loading_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ContentLoadingEventArgsVtbl>();
        t->get_IsErrorPage = [](ICoreWebView2ContentLoadingEventArgs*, BOOL* value) -> HRESULT {
            *value = FALSE;
            return S_OK;
        };
        t->get_NavigationId = [](ICoreWebView2ContentLoadingEventArgs* This, UINT64* id) -> HRESULT {
            *id = self_of<ContentLoadingArgs>(This)->id;
            return S_OK;
        };
        return t;
    }();
    return table;
}

// Every end of a top-level load comes through here, good or bad. The event is logged before the
// handlers run, so whatever they call appears after it in the log. A successful load is then
// reported to page_loaded, and the first one of the run also sets the script going.
void complete_navigation(std::uint64_t id, bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, std::wstring const& uri)
{
    auto* args = new NavigationCompletedArgs { { completed_table(), "NavigationCompletedEventArgs",
                                                   { &IID_ICoreWebView2NavigationCompletedEventArgs } },
        success ? TRUE : FALSE, status, id };
    record({ { "event", "NavigationCompleted" }, { "uri", narrow(uri) }, { "success", success }, { "status", static_cast<int>(status) } });
    fire("NavigationCompleted", g_state.web_view, args);
    if (success)
        page_loaded();
    if (success && !g_state.script_started) {
        g_state.script_started = true;
        // The pause lets the client finish what it does on its first loaded page before the first
        // step is played.
        post(start_script, 300);
    }
}

void respond(std::wstring const& uri);

// The page no longer shows an element full screen, and the engine tells its
// host, as it does when the page or the user (Escape) ends it.
void end_full_screen(char const* why)
{
    // Clears the flag and leaves if it was not set, so the event is raised once per full-screen
    // stay. The flag is already off when handlers ask get_ContainsFullScreenElement.
    if (!std::exchange(g_state.full_screen, false))
        return;
    record({ { "event", "page_left_full_screen" }, { "why", why } });
    // The event has no arguments of its own, so handlers get null. The cast only gives the
    // template a type.
    fire("ContainsFullScreenElementChanged", g_state.web_view, static_cast<IUnknown*>(nullptr));
}

// How a navigation came about, as the engine tells its host.
struct Origin {
    // Both default to false, which stands for a load the page started by itself, without a click
    // or a form.
    bool user_initiated { false };
    bool form { false };
};

// Asks the client whether the navigation may start; false when it cancelled.
bool navigation_may_start(std::wstring const& uri, bool redirected, std::uint64_t id, Origin origin)
{
    // The arguments object is read again after the handlers have run. The log entry has to wait
    // until then too, since "cancelled" is their answer.
    auto* args = new NavigationStartingArgs { { starting_table(), "NavigationStartingEventArgs",
                                                  { &IID_ICoreWebView2NavigationStartingEventArgs } },
        uri, redirected ? TRUE : FALSE, origin.user_initiated ? TRUE : FALSE, FALSE, id, origin.form };
    fire("NavigationStarting", g_state.web_view, args);
    record({ { "event", "NavigationStarting" }, { "uri", narrow(uri) }, { "redirected", redirected }, { "cancelled", args->cancel != FALSE } });
    return !args->cancel;
}

// The engine's side of one top-level navigation, from its start to its end.
void run_navigation(std::wstring uri, Origin origin)
{
    // One number for the whole load: a redirect below asks the client again under the same one.
    auto const id = ++g_state.navigation_id;
    // A refused load still completes, as cancelled. Nothing has been committed by then, so the
    // source, the document count and the title stay those of the page that shows.
    if (!navigation_may_start(uri, false, id, origin)) {
        complete_navigation(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, uri);
        return;
    }
    if (auto redirect = g_state.redirects.find(uri); redirect != g_state.redirects.end()) {
        // Copied before the entry is erased, as the iterator is no longer valid afterwards.
        auto target = redirect->second;
        g_state.redirects.erase(redirect);
        // The client can refuse the target although it let the first address pass. The completion
        // then names the target.
        if (!navigation_may_start(target, true, id, origin)) {
            complete_navigation(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, target);
            return;
        }
        // From here on the load is the target's: a scripted failure or response for the first
        // address is not used, one for the target is.
        uri = target;
    }
    // Failures come after the client's permission and before any resource request, so a failing
    // address is never offered to the client's own resource handler.
    if (auto failure = g_state.failures.find(uri); failure != g_state.failures.end()) {
        auto const status = failure->second;
        g_state.failures.erase(failure);
        complete_navigation(id, false, status, uri);
        return;
    }
    // The client may answer the document itself through its resource filter. Only if it does not
    // is there a server's response, with the event that goes with it.
    if (!request_resource(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT))
        respond(uri);
    // The element shown full screen goes with its document.
    end_full_screen("navigation");
    // Set before the events below, so a handler that asks for the source gets the new address. The
    // count of documents is raised before them as well.
    g_state.source = uri;
    g_state.beforeunload = "none";
    ++g_state.documents;
    record({ { "event", "committed" }, { "uri", narrow(uri) }, { "document", g_state.documents } });
    auto* loading = new ContentLoadingArgs { { content_loading_table(), "ContentLoadingEventArgs", { &IID_ICoreWebView2ContentLoadingEventArgs } }, id };
    fire("ContentLoading", g_state.web_view, loading);
    // A new document has no title of its own until it sets one.
    if (!std::exchange(g_state.title, std::wstring()).empty())
        fire("DocumentTitleChanged", g_state.web_view, static_cast<IUnknown*>(nullptr));
    // Last of all, after ContentLoading and the title's change: a client that waits for the
    // completion finds the state of the new page.
    complete_navigation(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, uri);
}

// --- settings --------------------------------------------------------------

struct Settings : Object {
    // Holds only what the client has set. The getters answer TRUE for anything else.
    std::map<std::string, BOOL> values;
    // Handed out until the client sets another. Each new controller starts with this text again.
    std::wstring user_agent { L"Mozilla/5.0 (stand-in engine)" };
};

// One getter and one setter for a switch, stored under the method's name. A switch that was never
// set reads as TRUE. Each write is logged as put_ plus the name, for example put_IsScriptEnabled,
// so a test can check what the client turned off.
#define MIRTELO_SETTING(name)                                                                    \
    t->get_##name = [](ICoreWebView2Settings6* This, BOOL* value) -> HRESULT {                   \
        auto& values = self_of<Settings>(This)->values;                                          \
        *value = values.contains(#name) ? values[#name] : TRUE;                                  \
        return S_OK;                                                                             \
    };                                                                                           \
    t->put_##name = [](ICoreWebView2Settings6* This, BOOL value) -> HRESULT {                    \
        self_of<Settings>(This)->values[#name] = value;                                          \
        record_call("put_" #name, { { "value", value != FALSE } });                              \
        return S_OK;                                                                             \
    };

// Settings6 extends the older settings interfaces one after another, so this table serves for all
// six that the object answers to.
ICoreWebView2Settings6Vtbl* settings_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2Settings6Vtbl>();
        MIRTELO_SETTING(IsScriptEnabled)
        MIRTELO_SETTING(IsWebMessageEnabled)
        MIRTELO_SETTING(AreDefaultScriptDialogsEnabled)
        MIRTELO_SETTING(IsStatusBarEnabled)
        MIRTELO_SETTING(AreDevToolsEnabled)
        MIRTELO_SETTING(AreDefaultContextMenusEnabled)
        MIRTELO_SETTING(AreHostObjectsAllowed)
        MIRTELO_SETTING(IsZoomControlEnabled)
        MIRTELO_SETTING(IsBuiltInErrorPageEnabled)
        MIRTELO_SETTING(AreBrowserAcceleratorKeysEnabled)
        MIRTELO_SETTING(IsPasswordAutosaveEnabled)
        MIRTELO_SETTING(IsGeneralAutofillEnabled)
        MIRTELO_SETTING(IsPinchZoomEnabled)
        MIRTELO_SETTING(IsSwipeNavigationEnabled)
        t->get_UserAgent = [](ICoreWebView2Settings6* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<Settings>(This)->user_agent);
            return S_OK;
        };
        t->put_UserAgent = [](ICoreWebView2Settings6* This, LPCWSTR value) -> HRESULT {
            self_of<Settings>(This)->user_agent = value ? value : L"";
            record_call("put_UserAgent", { { "value", text_of(value) } });
            return S_OK;
        };
        return t;
    }();
    return table;
}

#undef MIRTELO_SETTING

// --- leaving a page: its beforeunload --------------------------------------

struct Deferral : Object {
    // What is to happen once the client completes the deferral. It may be empty.
    std::function<void()> completed;
    bool done { false };
};

ICoreWebView2DeferralVtbl* deferral_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2DeferralVtbl>();
        t->Complete = [](ICoreWebView2Deferral* This) -> HRESULT {
            auto* self = self_of<Deferral>(This);
            record_call("Deferral.Complete");
            // A second Complete gets an error and does nothing. Without that, a counted deferral
            // would lower its count twice, and the engine would go on while another handler is
            // still deciding.
            if (self->done)
                return E_UNEXPECTED;
            // Set before the callback runs, so a Complete called from within it is refused as
            // well.
            self->done = true;
            if (self->completed)
                self->completed();
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct ScriptDialogArgs : Object {
    std::wstring uri;
    COREWEBVIEW2_SCRIPT_DIALOG_KIND kind;
    // Stays false unless the client calls Accept, so a question that nobody answers keeps the
    // page.
    bool accepted { false };
    // Filled when the client takes a deferral, by which leave_page_for sees that it wants to
    // decide later.
    Deferral* deferral { nullptr };
};

ICoreWebView2ScriptDialogOpeningEventArgsVtbl* script_dialog_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ScriptDialogOpeningEventArgsVtbl>();
        t->get_Uri = [](ICoreWebView2ScriptDialogOpeningEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<ScriptDialogArgs>(This)->uri);
            return S_OK;
        };
        t->get_Kind = [](ICoreWebView2ScriptDialogOpeningEventArgs* This, COREWEBVIEW2_SCRIPT_DIALOG_KIND* kind) -> HRESULT {
            *kind = self_of<ScriptDialogArgs>(This)->kind;
            return S_OK;
        };
        t->get_Message = [](ICoreWebView2ScriptDialogOpeningEventArgs*, LPWSTR* message) -> HRESULT {
            // Pages no longer choose the words of this question.
            *message = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(wchar_t)));
            if (*message)
                **message = L'\0';
            return S_OK;
        };
        t->Accept = [](ICoreWebView2ScriptDialogOpeningEventArgs* This) -> HRESULT {
            self_of<ScriptDialogArgs>(This)->accepted = true;
            record_call("ScriptDialog.Accept");
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2ScriptDialogOpeningEventArgs* This, ICoreWebView2Deferral** deferral) -> HRESULT {
            auto* self = self_of<ScriptDialogArgs>(This);
            self->deferral = new Deferral { { deferral_table(), "Deferral", { &IID_ICoreWebView2Deferral } }, {}, false };
            *deferral = reinterpret_cast<ICoreWebView2Deferral*>(static_cast<Object*>(self->deferral));
            return S_OK;
        };
        return t;
    }();
    return table;
}

bool engine_dialogs_enabled();

// A navigation that the host asked for runs the leaving page's beforeunload
// first, and starts only if the page lets it go: at once without a
// handler; after the user's answer to the page's question; never while the
// page is stuck. The engine shows that question in a dialog of its own
// while its dialogs are on (nobody answers it here), and otherwise hands
// it to the host through ScriptDialogOpening, waiting for a deferral.
void leave_page_for(std::wstring const& target)
{
    // The behaviour set by the script's "beforeunload" step. Loads that the script itself starts
    // do not come through this function and do not consult it.
    auto const page = g_state.beforeunload;
    if (page == "hang") {
        record({ { "event", "beforeunload" }, { "page", "stuck" }, { "target", narrow(target) } });
        return;
    }
    if (page != "ask") {
        run_navigation(target, { .user_initiated = true });
        return;
    }
    // The load ends here without a trace but the log line, as nobody clicks in the engine's
    // dialog. A client that leaves the engine's dialogs on is thus seen not to leave the page.
    if (engine_dialogs_enabled()) {
        record({ { "event", "beforeunload" }, { "dialog", "engine" }, { "target", narrow(target) } });
        return;
    }
    auto* args = new ScriptDialogArgs { { script_dialog_table(), "ScriptDialogOpeningEventArgs",
                                            { &IID_ICoreWebView2ScriptDialogOpeningEventArgs } },
        g_state.source, COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD };
    // Shared by both ways to an answer, at once or through the deferral. It reads accepted only
    // when it runs. The navigation is posted, so it starts after the client's own call has
    // returned.
    auto decide = [args, target] {
        record({ { "event", "beforeunload" }, { "answer", args->accepted ? "leave" : "stay" }, { "target", narrow(target) } });
        if (args->accepted)
            post([target] { run_navigation(target, { .user_initiated = true }); });
    };
    auto const heard = fire("ScriptDialogOpening", g_state.web_view, args);
    record({ { "event", "ScriptDialogOpening" }, { "kind", "beforeunload" }, { "handlers", heard },
        { "deferred", args->deferral != nullptr } });
    if (args->deferral)
        args->deferral->completed = decide;
    else
        decide();
}

// --- responses: status and body -------------------------------------------

struct ResponseView : Object {
    int status { 200 };
    std::string body;
};

ICoreWebView2WebResourceResponseViewVtbl* response_view_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebResourceResponseViewVtbl>();
        t->get_StatusCode = [](ICoreWebView2WebResourceResponseView* This, int* status) -> HRESULT {
            *status = self_of<ResponseView>(This)->status;
            return S_OK;
        };
        t->GetContent = [](ICoreWebView2WebResourceResponseView* This,
                            ICoreWebView2WebResourceResponseViewGetContentCompletedHandler* handler) -> HRESULT {
            auto* self = self_of<ResponseView>(This);
            record_call("ResponseView.GetContent", { { "status", self->status } });
            auto* unknown = reinterpret_cast<IUnknown*>(handler);
            unknown->lpVtbl->AddRef(unknown);
            // Copied, because the task below runs after this call and the client may be done with
            // the response object by then.
            auto const body = self->body;
            post([unknown, body] {
                IStream* stream = nullptr;
                // At least one byte is asked for, since a movable block of size zero cannot hold
                // data and cannot be locked.
                HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, body.size() ? body.size() : 1);
                if (memory) {
                    if (void* at = GlobalLock(memory)) {
                        std::copy(body.begin(), body.end(), static_cast<char*>(at));
                        GlobalUnlock(memory);
                    }
                    // TRUE hands the memory over to the stream, which frees it with its last
                    // reference.
                    CreateStreamOnHGlobal(memory, TRUE, &stream);
                    ULARGE_INTEGER size {};
                    // Sets the stream's length to that of the body. An empty body would otherwise
                    // read as the one byte allocated for it, and the system may round a block's
                    // size up.
                    size.QuadPart = body.size();
                    if (stream)
                        stream->lpVtbl->SetSize(stream, size);
                }
                // Called in any case, with a null stream if the memory could not be had, so the
                // client is not left waiting.
                complete(unknown, S_OK, stream);
                unknown->lpVtbl->Release(unknown);
            });
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct ResponseReceivedArgs : Object {
    Request* request;
    ResponseView* response;
};

ICoreWebView2WebResourceResponseReceivedEventArgsVtbl* response_received_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebResourceResponseReceivedEventArgsVtbl>();
        t->get_Request = [](ICoreWebView2WebResourceResponseReceivedEventArgs* This, ICoreWebView2WebResourceRequest** request) -> HRESULT {
            *request = reinterpret_cast<ICoreWebView2WebResourceRequest*>(static_cast<Object*>(self_of<ResponseReceivedArgs>(This)->request));
            return S_OK;
        };
        t->get_Response = [](ICoreWebView2WebResourceResponseReceivedEventArgs* This,
                              ICoreWebView2WebResourceResponseView** response) -> HRESULT {
            *response = reinterpret_cast<ICoreWebView2WebResourceResponseView*>(static_cast<Object*>(self_of<ResponseReceivedArgs>(This)->response));
            return S_OK;
        };
        return t;
    }();
    return table;
}

// The server's answer to a document the client did not answer itself.
void respond(std::wstring const& uri)
{
    // The answer for an address without a scripted one: a small page with status 200.
    int status = 200;
    std::string body = "<!doctype html><p>a page of the stand-in engine</p>";
    if (auto scripted = g_state.responses_by_address.find(uri); scripted != g_state.responses_by_address.end()) {
        // Status and body come as a pair and are used once; the next load of the address gets the
        // usual page again.
        std::tie(status, body) = scripted->second;
        g_state.responses_by_address.erase(scripted);
    }
    auto* args = new ResponseReceivedArgs { { response_received_table(), "WebResourceResponseReceivedEventArgs",
                                                { &IID_ICoreWebView2WebResourceResponseReceivedEventArgs } },
        new Request { { request_table(), "WebResourceRequest", { &IID_ICoreWebView2WebResourceRequest } }, uri },
        new ResponseView { { response_view_table(), "WebResourceResponseView", { &IID_ICoreWebView2WebResourceResponseView } },
            status, body } };
    auto const heard = fire("WebResourceResponseReceived", g_state.web_view, args);
    record({ { "event", "WebResourceResponseReceived" }, { "uri", narrow(uri) }, { "status", status }, { "handlers", heard } });
}

// --- the web view ----------------------------------------------------------

struct WebView : Object { };

struct ExecuteScriptDone {
    IUnknown* handler;
};

// The methods of the web view. They read and write g_state rather than the object they are called
// on, so it does not matter through which of the client's interface pointers a call arrives. What
// takes time in a real engine is posted, and the method returns at once.
ICoreWebView2Vtbl* web_view_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2Vtbl>();
        t->get_Settings = [](ICoreWebView2*, ICoreWebView2Settings** settings) -> HRESULT {
            *settings = reinterpret_cast<ICoreWebView2Settings*>(static_cast<Object*>(g_state.settings));
            return S_OK;
        };
        t->get_Source = [](ICoreWebView2*, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(g_state.source);
            return S_OK;
        };
        t->Navigate = [](ICoreWebView2*, LPCWSTR uri) -> HRESULT {
            record_call("Navigate", { { "uri", text_of(uri) } });
            std::wstring const target = uri ? uri : L"";
            // The page shown may hold the navigation up, so the way leads through leave_page_for
            // and not straight to run_navigation.
            post([target] { leave_page_for(target); });
            return S_OK;
        };
        t->NavigateToString = [](ICoreWebView2*, LPCWSTR html) -> HRESULT {
            record_call("NavigateToString", { { "html", text_of(html) } });
            return S_OK;
        };
        t->Reload = [](ICoreWebView2*) -> HRESULT {
            record_call("Reload", { { "uri", narrow(g_state.source) } });
            // Loads the address that shows when the task runs, and starts directly, without the
            // page's beforeunload.
            post([] { run_navigation(g_state.source, { .user_initiated = true }); });
            return S_OK;
        };
        t->Stop = [](ICoreWebView2*) -> HRESULT {
            record_call("Stop");
            return S_OK;
        };
        t->ExecuteScript = [](ICoreWebView2*, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) -> HRESULT {
            // Scripts are logged with the address they were meant for and, but for the one case
            // below, not run.
            record_call("ExecuteScript", { { "script", text_of(script) }, { "uri", narrow(g_state.source) } });
            // The one script of the page's that this engine runs: its own
            // way out of full screen.
            if (text_of(script).find("document.exitFullscreen()") != std::string::npos)
                post([] { end_full_screen("script"); });
            // The handler is optional. It gets an extra reference to stay alive until the task has
            // run, and the result is the JSON text null for any script.
            if (handler) {
                auto* unknown = reinterpret_cast<IUnknown*>(handler);
                unknown->lpVtbl->AddRef(unknown);
                post([unknown] {
                    using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, HRESULT, LPCWSTR);
                    reinterpret_cast<Invoke const*>(unknown->lpVtbl)[3](unknown, S_OK, L"null");
                    unknown->lpVtbl->Release(unknown);
                });
            }
            return S_OK;
        };
        t->AddScriptToExecuteOnDocumentCreated = [](ICoreWebView2*, LPCWSTR script,
                                                     ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
            g_state.scripts_on_document_created.push_back(script ? script : L"");
            auto const text = text_of(script);
            // The searched text, const KEY = " with its opening quote, has 13 characters, so the
            // key starts 13 after the match and 32 characters are taken. Messages of the script
            // put it where @KEY@ stands.
            if (auto at = text.find("const KEY = \""); at != std::string::npos)
                g_state.key = text.substr(at + 13, 32);
            record_call("AddScriptToExecuteOnDocumentCreated", { { "script", text_of(script) } });
            if (handler) {
                auto* unknown = reinterpret_cast<IUnknown*>(handler);
                unknown->lpVtbl->AddRef(unknown);
                // Counts from the number of scripts added so far, this one included: the first is
                // script-1.
                auto const id = L"script-" + std::to_wstring(g_state.scripts_on_document_created.size());
                post([unknown, id] {
                    using Invoke = HRESULT(STDMETHODCALLTYPE*)(IUnknown*, HRESULT, LPCWSTR);
                    reinterpret_cast<Invoke const*>(unknown->lpVtbl)[3](unknown, S_OK, id.c_str());
                    unknown->lpVtbl->Release(unknown);
                });
            }
            return S_OK;
        };
        t->PostWebMessageAsJson = [](ICoreWebView2*, LPCWSTR json) -> HRESULT {
            // Messages to the page go no further than the log, together with the page they would
            // have reached.
            record_call("PostWebMessageAsJson", { { "json", text_of(json) }, { "uri", narrow(g_state.source) } });
            return S_OK;
        };
        t->PostWebMessageAsString = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
            record_call("PostWebMessageAsString", { { "text", text_of(text) }, { "uri", narrow(g_state.source) } });
            return S_OK;
        };
        t->OpenDevToolsWindow = [](ICoreWebView2*) -> HRESULT {
            record_call("OpenDevToolsWindow");
            return S_OK;
        };
        t->AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
            g_state.filters.push_back({ uri ? uri : L"", context });
            record_call("AddWebResourceRequestedFilter", { { "uri", text_of(uri) }, { "context", static_cast<int>(context) } });
            return S_OK;
        };
        t->RemoveWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
            std::wstring const pattern = uri ? uri : L"";
            // Removes every filter equal in both parts. If there was none, the client gets an
            // error, which shows a pattern spelt differently from the one added.
            auto const removed = std::erase_if(g_state.filters,
                [&](ResourceFilter const& filter) { return filter.pattern == pattern && filter.context == context; });
            record_call("RemoveWebResourceRequestedFilter", { { "uri", text_of(uri) }, { "context", static_cast<int>(context) } });
            return removed ? S_OK : E_INVALIDARG;
        };
        t->get_ContainsFullScreenElement = [](ICoreWebView2*, BOOL* value) -> HRESULT {
            *value = g_state.full_screen ? TRUE : FALSE;
            return S_OK;
        };
        t->get_DocumentTitle = [](ICoreWebView2*, LPWSTR* title) -> HRESULT {
            *title = co_task_copy(g_state.title);
            return S_OK;
        };
// Makes the two methods of one event, both using the event's name as the key in g_handlers. The
// same name must be given to fire when the event is raised.
#define MIRTELO_EVENT(name, handler_type)                                                        \
    t->add_##name = [](ICoreWebView2*, handler_type* handler, EventRegistrationToken* token) -> HRESULT { \
        return add_handler(#name, handler, token);                                               \
    };                                                                                           \
    t->remove_##name = [](ICoreWebView2*, EventRegistrationToken token) -> HRESULT {             \
        return remove_handler(#name, token);                                                     \
    };
        MIRTELO_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
        MIRTELO_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
        MIRTELO_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
        MIRTELO_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
        MIRTELO_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
        MIRTELO_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
        MIRTELO_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
        MIRTELO_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler)
        MIRTELO_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
        MIRTELO_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
        MIRTELO_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
        MIRTELO_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
        MIRTELO_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
        MIRTELO_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler)
        MIRTELO_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
        MIRTELO_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
#undef MIRTELO_EVENT
        return t;
    }();
    return table;
}

// ICoreWebView2_2, for the responses' event, answered by an object of its
// own whose first slots are the web view's: the web view's own table stays
// as it is.
struct WebView2 : Object { };

ICoreWebView2_2Vtbl* web_view_2_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2_2Vtbl>();
        // Takes over the web view's slots from the fourth on, as ICoreWebView2_2 begins with all
        // of ICoreWebView2. The first three are already in place from stub_table.
        std::copy_n(reinterpret_cast<void* const*>(web_view_table()) + 3, sizeof(ICoreWebView2Vtbl) / sizeof(void*) - 3,
            reinterpret_cast<void**>(t) + 3);
        t->add_WebResourceResponseReceived = [](ICoreWebView2_2*, ICoreWebView2WebResourceResponseReceivedEventHandler* handler,
                                                 EventRegistrationToken* token) -> HRESULT {
            return add_handler("WebResourceResponseReceived", handler, token);
        };
        t->remove_WebResourceResponseReceived = [](ICoreWebView2_2*, EventRegistrationToken token) -> HRESULT {
            return remove_handler("WebResourceResponseReceived", token);
        };
        return t;
    }();
    return table;
}

Object* web_view_2_for(Object* self, REFIID iid)
{
    // Any other object or interface gets null, and query_interface goes on with its own search.
    // The comparison is with the current web view, so one from an earlier controller no longer
    // matches.
    if (!g_state.web_view || self != static_cast<Object*>(g_state.web_view) || !IsEqualIID(iid, IID_ICoreWebView2_2))
        return nullptr;
    // One object for the whole run. It can serve each web view in turn because its methods use
    // g_state and not themselves.
    static auto* tear_off = new WebView2 { { web_view_2_table(), "CoreWebView2_2", { &IID_ICoreWebView2, &IID_ICoreWebView2_2 } } };
    return tear_off;
}

bool engine_dialogs_enabled()
{
    auto const& values = g_state.settings->values;
    // Not set means on, the same default that the setting's getter reports.
    auto const found = values.find("AreDefaultScriptDialogsEnabled");
    return found == values.end() || found->second;
}

bool request_resource(std::wstring const& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
{
    // False sends run_navigation on to respond, just as an unanswered request does.
    if (!filtered(uri, context))
        return false;
    auto* request = new Request { { request_table(), "WebResourceRequest", { &IID_ICoreWebView2WebResourceRequest } }, uri };
    auto* args = new ResourceRequestedArgs { { resource_args_table(), "WebResourceRequestedEventArgs",
                                                 { &IID_ICoreWebView2WebResourceRequestedEventArgs } },
        request, nullptr, context };
    fire("WebResourceRequested", g_state.web_view, args);
    Json entry { { "event", "WebResourceRequested" }, { "uri", narrow(uri) }, { "context", static_cast<int>(context) } };
    // Set by the client's handler. The body is too large or too binary for the log, so it goes to
    // a file of its own, and the entry names that file beside status, reason and headers.
    if (auto* response = args->response) {
        auto const body = read_all(response->content);
        auto const file = "response-" + std::to_string(++g_state.responses) + ".bin";
        std::FILE* out = _wfopen((output_folder() + widen(file)).c_str(), L"wb");
        if (out) {
            std::fwrite(body.data(), 1, body.size(), out);
            std::fclose(out);
        }
        entry["status"] = response->status;
        entry["reason"] = narrow(response->reason);
        entry["headers"] = narrow(response->headers);
        entry["body"] = file;
    } else {
        // A null status marks a request that the client saw and left alone. A request that no
        // filter covered has no entry at all.
        entry["status"] = nullptr;
    }
    record(std::move(entry));
    return args->response != nullptr;
}

// --- the controller --------------------------------------------------------

struct Controller : Object {
    // Shown from the start, as the window made by create_host is.
    BOOL visible { TRUE };
    RECT bounds {};
    // Opaque white until the client chooses another colour. host_procedure paints with its red,
    // green and blue.
    COREWEBVIEW2_COLOR background { 255, 255, 255, 255 };
    bool closed { false };
    // The engine's window inside the client's, where the page is shown.
    HWND host { nullptr };
    // What the page has painted: one colour over the whole view, or
    // nothing yet, when the view shows its default background colour.
    std::optional<COLORREF> page {};
    // Whether files and links dropped from other programs reach the page
    // (ICoreWebView2Controller4, on by default).
    BOOL external_drop { TRUE };
};

// The view's window paints as the engine's does: the default background
// colour until the page has painted, then the page. It is clipped by the
// siblings above it, so that what the client puts over the view shows;
// whether the real engine's window is clipped so is for a real runtime
// to show.
LRESULT CALLBACK host_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Tells the system that the background is done. WM_PAINT fills the whole area itself, and
    // erasing before it would make the view flash.
    if (message == WM_ERASEBKGND)
        return 1;
    if (message == WM_PAINT) {
        PAINTSTRUCT paint {};
        HDC dc = BeginPaint(window, &paint);
        auto const* controller = g_state.controller;
        COLORREF color = RGB(255, 255, 255);
        // The controller may not exist yet. With one, the page's colour wins, and before the page
        // has painted the default background shows.
        if (controller)
            color = controller->page.value_or(RGB(controller->background.R, controller->background.G, controller->background.B));
        HBRUSH brush = CreateSolidBrush(color);
        FillRect(dc, &paint.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND create_host(HWND parent)
{
    // The class is registered once per process, at the first controller; later views use it again.
    static bool const registered = [] {
        WNDCLASSW window_class {};
        window_class.lpfnWndProc = host_procedure;
        window_class.hInstance = this_module();
        window_class.lpszClassName = L"MirteloStandInView";
        return RegisterClassW(&window_class) != 0;
    }();
    if (!registered)
        return nullptr;
    // Made with no size. It covers nothing until the client sets bounds through put_Bounds.
    HWND host = CreateWindowExW(0, L"MirteloStandInView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
        parent, nullptr, this_module(), nullptr);
    // A new child window goes below its siblings; this one goes above them
    // all, the order the client can least count on.
    SetWindowPos(host, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return host;
}

ICoreWebView2Controller2Vtbl* controller_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2Controller2Vtbl>();
        t->get_IsVisible = [](ICoreWebView2Controller2* This, BOOL* value) -> HRESULT {
            *value = self_of<Controller>(This)->visible;
            return S_OK;
        };
        t->put_IsVisible = [](ICoreWebView2Controller2* This, BOOL value) -> HRESULT {
            self_of<Controller>(This)->visible = value;
            // Shown without being activated, so that making the view visible does not take the
            // focus from another window.
            ShowWindow(self_of<Controller>(This)->host, value ? SW_SHOWNA : SW_HIDE);
            record_call("put_IsVisible", { { "value", value != FALSE } });
            return S_OK;
        };
        t->get_Bounds = [](ICoreWebView2Controller2* This, RECT* bounds) -> HRESULT {
            *bounds = self_of<Controller>(This)->bounds;
            return S_OK;
        };
        t->put_Bounds = [](ICoreWebView2Controller2* This, RECT bounds) -> HRESULT {
            self_of<Controller>(This)->bounds = bounds;
            // The rectangle holds edges while the window takes a size: left 0, top 40, right 800,
            // bottom 600 becomes 800 by 560 at (0, 40). The order among the siblings stays as it
            // is.
            SetWindowPos(self_of<Controller>(This)->host, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
            record_call("put_Bounds", { { "rect", { bounds.left, bounds.top, bounds.right, bounds.bottom } } });
            return S_OK;
        };
        t->get_ZoomFactor = [](ICoreWebView2Controller2*, double* zoom) -> HRESULT {
            *zoom = 1.0;
            return S_OK;
        };
        t->put_ZoomFactor = [](ICoreWebView2Controller2*, double zoom) -> HRESULT {
            // Only logged; get_ZoomFactor goes on answering 1.0.
            record_call("put_ZoomFactor", { { "value", zoom } });
            return S_OK;
        };
        t->MoveFocus = [](ICoreWebView2Controller2*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
            record_call("MoveFocus", { { "reason", static_cast<int>(reason) } });
            return S_OK;
        };
        t->NotifyParentWindowPositionChanged = [](ICoreWebView2Controller2*) -> HRESULT {
            record_call("NotifyParentWindowPositionChanged");
            return S_OK;
        };
        t->Close = [](ICoreWebView2Controller2* This) -> HRESULT {
            // The window goes, the object stays, so a client that calls it after closing still
            // reaches valid memory.
            self_of<Controller>(This)->closed = true;
            DestroyWindow(self_of<Controller>(This)->host);
            record_call("Close");
            return S_OK;
        };
        t->get_CoreWebView2 = [](ICoreWebView2Controller2*, ICoreWebView2** web_view) -> HRESULT {
            *web_view = reinterpret_cast<ICoreWebView2*>(static_cast<Object*>(g_state.web_view));
            return S_OK;
        };
        t->get_ParentWindow = [](ICoreWebView2Controller2*, HWND* parent) -> HRESULT {
            *parent = g_state.parent;
            return S_OK;
        };
        t->get_DefaultBackgroundColor = [](ICoreWebView2Controller2* This, COREWEBVIEW2_COLOR* color) -> HRESULT {
            *color = self_of<Controller>(This)->background;
            return S_OK;
        };
        t->put_DefaultBackgroundColor = [](ICoreWebView2Controller2* This, COREWEBVIEW2_COLOR color) -> HRESULT {
            self_of<Controller>(This)->background = color;
            // Asks for a repaint without erasing, so that a view whose page has not painted yet
            // takes the new colour.
            InvalidateRect(self_of<Controller>(This)->host, nullptr, FALSE);
            // Two hex digits for each of four channels and the terminator make nine. Opaque white
            // gives ffffffff, with alpha first.
            char argb[9];
            std::snprintf(argb, sizeof argb, "%02x%02x%02x%02x", color.A, color.R, color.G, color.B);
            record_call("put_DefaultBackgroundColor", { { "argb", argb } });
            return S_OK;
        };
// The same pair of methods as for the web view's events, declared again because the type of the
// object differs.
#define MIRTELO_EVENT(name, handler_type)                                                        \
    t->add_##name = [](ICoreWebView2Controller2*, handler_type* handler, EventRegistrationToken* token) -> HRESULT { \
        return add_handler(#name, handler, token);                                               \
    };                                                                                           \
    t->remove_##name = [](ICoreWebView2Controller2*, EventRegistrationToken token) -> HRESULT {  \
        return remove_handler(#name, token);                                                     \
    };
        MIRTELO_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)
        MIRTELO_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
        MIRTELO_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
        MIRTELO_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
        MIRTELO_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
#undef MIRTELO_EVENT
        return t;
    }();
    return table;
}

// The controller of a current runtime: ICoreWebView2Controller3 and _4,
// whose tables begin with the older ones'.
void offer_current_controller(Controller* controller)
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2Controller4Vtbl>();
        // The newer table starts as a copy of the older one and then gets the methods for external
        // drops. Other slots that came in between remain stubs and show up in the log if called.
        std::memcpy(static_cast<void*>(t), static_cast<void const*>(controller_table()), sizeof(ICoreWebView2Controller2Vtbl));
        t->get_AllowExternalDrop = [](ICoreWebView2Controller4* This, BOOL* value) -> HRESULT {
            *value = self_of<Controller>(This)->external_drop;
            return S_OK;
        };
        t->put_AllowExternalDrop = [](ICoreWebView2Controller4* This, BOOL value) -> HRESULT {
            self_of<Controller>(This)->external_drop = value;
            record_call("put_AllowExternalDrop", { { "value", value != FALSE } });
            return S_OK;
        };
        return t;
    }();
    // The object changes its table before the client has seen it, so no pointer to the older one
    // is in use.
    controller->vtbl = table;
    controller->interfaces.push_back(&IID_ICoreWebView2Controller3);
    controller->interfaces.push_back(&IID_ICoreWebView2Controller4);
}

// --- the environment ---------------------------------------------------------

struct Environment : Object {
    // Counts from 1 in the order of creation and becomes part of the environment's event name.
    int number { 0 };
    // Taken from g_state when the environment is made and not changed later: an environment keeps
    // the version it started with when a newer one is installed.
    std::wstring version;
};

// The event name of one environment's NewBrowserVersionAvailable: each
// environment raises it for its own handlers.
std::string new_version_event(Environment const* environment)
{
    // For example NewBrowserVersionAvailable#2 for the second environment.
    // CreateCoreWebView2Controller recognises these names by their prefix and keeps their
    // handlers.
    return std::string(ENVIRONMENT_EVENT) + std::to_string(environment->number);
}

ICoreWebView2EnvironmentVtbl* environment_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2EnvironmentVtbl>();
        t->CreateCoreWebView2Controller = [](ICoreWebView2Environment*, HWND parent,
                                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
            // Raised before anything else, as creation_delay and creation_fails both go by it for
            // the creation now beginning.
            ++g_state.controllers_created;
            record_call("CreateCoreWebView2Controller", { { "parent_is_window", IsWindow(parent) != FALSE },
                { "count", g_state.controllers_created }, { "parent_minimized", IsIconic(parent) != FALSE } });
            g_state.parent = parent;
            // A new view starts on an empty page, without the filters of the view before it. The
            // client has to add its filters and handlers again, and the log shows whether it did.
            g_state.source = L"about:blank";
            g_state.full_screen = false;
            g_state.filters.clear();
            // The environments' own events stay theirs.
            std::erase_if(g_handlers, [](auto const& entry) { return !entry.first.starts_with(ENVIRONMENT_EVENT); });
            // New settings with each controller, so nothing the client set on an earlier one is
            // carried over.
            g_state.settings = new Settings { { settings_table(), "Settings",
                { &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                    &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6 } },
                {}, L"Mozilla/5.0 (stand-in engine)" };
            g_state.web_view = new WebView { { web_view_table(), "CoreWebView2", { &IID_ICoreWebView2 } } };
            // Before offer_current_events, which copies the table that this call puts in place.
            offer_download_events(g_state.web_view);
            if (current_runtime())
                offer_current_events(g_state.web_view);
            g_state.controller = new Controller { { controller_table(), "Controller",
                { &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2 } } };
            if (current_runtime())
                offer_current_controller(g_state.controller);
            // Made with the controller, as the engine makes its window.
            g_state.controller->host = create_host(parent);
            auto* unknown = reinterpret_cast<IUnknown*>(handler);
            unknown->lpVtbl->AddRef(unknown);
            // The objects exist already, but the client gets them only when this task runs. The
            // delay is worked out now, whereas the question of failure is asked when the task
            // runs.
            post([unknown] {
                if (creation_fails()) {
                    record({ { "event", "controller_failed" }, { "count", g_state.controllers_created } });
                    complete(unknown, E_FAIL, static_cast<ICoreWebView2Controller*>(nullptr));
                } else {
                    record({ { "event", "controller_ready" }, { "count", g_state.controllers_created } });
                    complete(unknown, S_OK, reinterpret_cast<ICoreWebView2Controller*>(static_cast<Object*>(g_state.controller)));
                }
                unknown->lpVtbl->Release(unknown);
            }, creation_delay());
            return S_OK;
        };
        t->CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status, LPCWSTR reason,
                                           LPCWSTR headers, ICoreWebView2WebResourceResponse** response) -> HRESULT {
            // The response keeps the stream beyond this call and reads it later, so it needs its
            // own reference.
            if (content)
                content->lpVtbl->AddRef(content);
            auto* created = new Response { { response_table(), "WebResourceResponse", { &IID_ICoreWebView2WebResourceResponse } },
                content, status, reason ? reason : L"", headers ? headers : L"" };
            *response = reinterpret_cast<ICoreWebView2WebResourceResponse*>(static_cast<Object*>(created));
            return S_OK;
        };
        t->get_BrowserVersionString = [](ICoreWebView2Environment* This, LPWSTR* version) -> HRESULT {
            *version = co_task_copy(self_of<Environment>(This)->version);
            return S_OK;
        };
        t->add_NewBrowserVersionAvailable = [](ICoreWebView2Environment* This, ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                                EventRegistrationToken* token) -> HRESULT {
            return add_handler(new_version_event(self_of<Environment>(This)).c_str(), handler, token);
        };
        t->remove_NewBrowserVersionAvailable = [](ICoreWebView2Environment* This, EventRegistrationToken token) -> HRESULT {
            return remove_handler(new_version_event(self_of<Environment>(This)).c_str(), token);
        };
        return t;
    }();
    return table;
}

// --- scripted events ---------------------------------------------------------

struct NewWindowArgs : Object {
    std::wstring uri;
    // Set by the client when it has dealt with the request itself.
    BOOL handled { FALSE };
    // Only the fact is kept, not the view: the log needs to know whether the client offered one.
    bool new_window_set { false };
    BOOL user_initiated { FALSE };
};

ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
        t->get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<NewWindowArgs>(This)->uri);
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* This, BOOL value) -> HRESULT {
            self_of<NewWindowArgs>(This)->handled = value;
            return S_OK;
        };
        t->get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NewWindowArgs>(This)->handled;
            return S_OK;
        };
        t->put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2*) -> HRESULT {
            self_of<NewWindowArgs>(This)->new_window_set = true;
            return S_OK;
        };
        t->get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NewWindowArgs>(This)->user_initiated;
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct ProcessFailedArgs : Object {
    // Which process failed. The script gives it as a number, and browser_ends uses the kind for
    // the whole browser process.
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason { COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED };
};

ICoreWebView2ProcessFailedEventArgs2Vtbl* process_failed_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ProcessFailedEventArgs2Vtbl>();
        t->get_ProcessFailedKind = [](ICoreWebView2ProcessFailedEventArgs2* This, COREWEBVIEW2_PROCESS_FAILED_KIND* kind) -> HRESULT {
            *kind = self_of<ProcessFailedArgs>(This)->kind;
            return S_OK;
        };
        t->get_Reason = [](ICoreWebView2ProcessFailedEventArgs2* This, COREWEBVIEW2_PROCESS_FAILED_REASON* reason) -> HRESULT {
            *reason = self_of<ProcessFailedArgs>(This)->reason;
            return S_OK;
        };
        t->get_ExitCode = [](ICoreWebView2ProcessFailedEventArgs2*, int* code) -> HRESULT {
            *code = 1;
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct KeyArgs : Object {
    COREWEBVIEW2_KEY_EVENT_KIND kind;
    UINT key;
    // Tells after the event whether the client took the key for itself; press_key logs it.
    BOOL handled { FALSE };
};

ICoreWebView2AcceleratorKeyPressedEventArgsVtbl* key_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2AcceleratorKeyPressedEventArgsVtbl>();
        t->get_KeyEventKind = [](ICoreWebView2AcceleratorKeyPressedEventArgs* This, COREWEBVIEW2_KEY_EVENT_KIND* kind) -> HRESULT {
            *kind = self_of<KeyArgs>(This)->kind;
            return S_OK;
        };
        t->get_VirtualKey = [](ICoreWebView2AcceleratorKeyPressedEventArgs* This, UINT* key) -> HRESULT {
            *key = self_of<KeyArgs>(This)->key;
            return S_OK;
        };
        // The low part of this value is the repeat count of a key message: one press.
        t->get_KeyEventLParam = [](ICoreWebView2AcceleratorKeyPressedEventArgs*, INT* lparam) -> HRESULT {
            *lparam = 1;
            return S_OK;
        };
        t->get_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<KeyArgs>(This)->handled;
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2AcceleratorKeyPressedEventArgs* This, BOOL value) -> HRESULT {
            self_of<KeyArgs>(This)->handled = value;
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct MessageArgs : Object {
    std::wstring source;
    std::wstring json;
    // Empty when the message is not a string. TryGetWebMessageAsString then fails, and the client
    // has to read the JSON.
    std::optional<std::wstring> text;
};

ICoreWebView2WebMessageReceivedEventArgsVtbl* message_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
        t->get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* source) -> HRESULT {
            *source = co_task_copy(self_of<MessageArgs>(This)->source);
            return S_OK;
        };
        t->get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* json) -> HRESULT {
            *json = co_task_copy(self_of<MessageArgs>(This)->json);
            return S_OK;
        };
        t->TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* text) -> HRESULT {
            auto const& held = self_of<MessageArgs>(This)->text;
            if (!held) {
                *text = nullptr;
                return E_INVALIDARG;
            }
            *text = co_task_copy(*held);
            return S_OK;
        };
        return t;
    }();
    return table;
}

std::wstring wide_field(Json const& step, char const* name)
{
    // A field that the step leaves out becomes empty text. One that is there must be a string, or
    // reading it throws.
    return step.contains(name) ? widen(step[name].get<std::string>()) : std::wstring();
}

COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_named(std::string const& name)
{
    // Any name but these two means a document, including a misspelt one.
    if (name == "image")
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
    if (name == "fetch")
        return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
}

void press_key(Json const& step)
{
    // The client reads the modifiers from the thread's key state, as it
    // would while the real engine reports a key.
    BYTE saved[256];
    // Saved so that it can be put back below; a modifier left down would change the meaning of
    // keys in later steps.
    GetKeyboardState(saved);
    BYTE state[256];
    std::copy(std::begin(saved), std::end(saved), state);
    // In a key state the high bit, 0x80, means that the key is down. Setting 0 also releases a
    // modifier that happens to be held on the real keyboard.
    auto set = [&](int key, bool down) { state[key] = down ? 0x80 : 0; };
    set(VK_CONTROL, step.value("ctrl", false));
    set(VK_SHIFT, step.value("shift", false));
    set(VK_MENU, step.value("alt", false));
    SetKeyboardState(state);
    // Windows reports keys pressed with Alt as system keys, so the kind follows the modifier.
    auto* args = new KeyArgs { { key_table(), "AcceleratorKeyPressedEventArgs", { &IID_ICoreWebView2AcceleratorKeyPressedEventArgs } },
        step.value("alt", false) ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN,
        step["key"].get<UINT>() };
    fire("AcceleratorKeyPressed", g_state.controller, args);
    SetKeyboardState(saved);
    record({ { "event", "AcceleratorKeyPressed" }, { "name", step.value("name", "") }, { "handled", args->handled != FALSE } });
}


// --- downloads and the client's instances ------------------------------------
//
// Kept apart from the rest: the engine's download events (ICoreWebView2_4)
// with a file written as the engine writes one, and the steps that tests of
// one client per profile need (a thread that hangs, a pause until the test
// says go, the window's state as the user sees it).

bool g_script_held = false;

// The download as the client watches it. It outlives the starting event: finish_download changes
// state, size and path here before it raises StateChanged.
struct DownloadOperation : Object {
    std::wstring uri;
    std::wstring content_disposition;
    std::wstring mime_type;
    INT64 total { 0 };
    INT64 received { 0 };
    COREWEBVIEW2_DOWNLOAD_STATE state { COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS };
    std::wstring result_path;
};

struct DownloadStartingArgs;

// The client's say in a download. Its handlers may cancel it, mark it handled or choose another
// path, and finish_download reads these fields only after the last deferral is complete.
struct DownloadStartingArgs : Object {
    DownloadOperation* operation { nullptr };
    BOOL cancel { FALSE };
    BOOL handled { FALSE };
    std::wstring result_path;
    // Deferrals still open, plus one that start_download holds while the handlers run.
    int deferrals { 0 };
    std::string content;
};

ICoreWebView2DownloadOperationVtbl* download_operation_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2DownloadOperationVtbl>();
        t->get_Uri = [](ICoreWebView2DownloadOperation* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<DownloadOperation>(This)->uri);
            return S_OK;
        };
        t->get_ContentDisposition = [](ICoreWebView2DownloadOperation* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<DownloadOperation>(This)->content_disposition);
            return S_OK;
        };
        t->get_MimeType = [](ICoreWebView2DownloadOperation* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<DownloadOperation>(This)->mime_type);
            return S_OK;
        };
        t->get_TotalBytesToReceive = [](ICoreWebView2DownloadOperation* This, INT64* value) -> HRESULT {
            *value = self_of<DownloadOperation>(This)->total;
            return S_OK;
        };
        t->get_BytesReceived = [](ICoreWebView2DownloadOperation* This, INT64* value) -> HRESULT {
            *value = self_of<DownloadOperation>(This)->received;
            return S_OK;
        };
        t->get_ResultFilePath = [](ICoreWebView2DownloadOperation* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<DownloadOperation>(This)->result_path);
            return S_OK;
        };
        t->get_State = [](ICoreWebView2DownloadOperation* This, COREWEBVIEW2_DOWNLOAD_STATE* value) -> HRESULT {
            *value = self_of<DownloadOperation>(This)->state;
            return S_OK;
        };
        // Handlers are kept under the event's name alone, not per download. start_download holds
        // the script until the download is over, so scripted downloads follow one another.
        t->add_StateChanged = [](ICoreWebView2DownloadOperation*, ICoreWebView2StateChangedEventHandler* handler,
                                  EventRegistrationToken* token) -> HRESULT { return add_handler("StateChanged", handler, token); };
        t->remove_StateChanged = [](ICoreWebView2DownloadOperation*, EventRegistrationToken token) -> HRESULT {
            return remove_handler("StateChanged", token);
        };
        t->add_BytesReceivedChanged = [](ICoreWebView2DownloadOperation*, ICoreWebView2BytesReceivedChangedEventHandler* handler,
                                          EventRegistrationToken* token) -> HRESULT { return add_handler("BytesReceivedChanged", handler, token); };
        t->remove_BytesReceivedChanged = [](ICoreWebView2DownloadOperation*, EventRegistrationToken token) -> HRESULT {
            return remove_handler("BytesReceivedChanged", token);
        };
        t->Cancel = [](ICoreWebView2DownloadOperation* This) -> HRESULT {
            // Changes the state that the client can read and logs the call. It raises no event by
            // itself.
            self_of<DownloadOperation>(This)->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
            record_call("DownloadOperation.Cancel");
            return S_OK;
        };
        return t;
    }();
    return table;
}

void finish_download(DownloadStartingArgs* args);

ICoreWebView2DownloadStartingEventArgsVtbl* download_starting_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2DownloadStartingEventArgsVtbl>();
        t->get_DownloadOperation = [](ICoreWebView2DownloadStartingEventArgs* This, ICoreWebView2DownloadOperation** value) -> HRESULT {
            *value = reinterpret_cast<ICoreWebView2DownloadOperation*>(static_cast<Object*>(self_of<DownloadStartingArgs>(This)->operation));
            return S_OK;
        };
        t->get_Cancel = [](ICoreWebView2DownloadStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<DownloadStartingArgs>(This)->cancel;
            return S_OK;
        };
        t->put_Cancel = [](ICoreWebView2DownloadStartingEventArgs* This, BOOL value) -> HRESULT {
            self_of<DownloadStartingArgs>(This)->cancel = value;
            return S_OK;
        };
        t->get_ResultFilePath = [](ICoreWebView2DownloadStartingEventArgs* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<DownloadStartingArgs>(This)->result_path);
            return S_OK;
        };
        t->put_ResultFilePath = [](ICoreWebView2DownloadStartingEventArgs* This, LPCWSTR value) -> HRESULT {
            // Takes the place of the proposed path. The bytes are written to a neighbour of this
            // path, not of the one proposed.
            self_of<DownloadStartingArgs>(This)->result_path = value ? value : L"";
            return S_OK;
        };
        t->get_Handled = [](ICoreWebView2DownloadStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<DownloadStartingArgs>(This)->handled;
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2DownloadStartingEventArgs* This, BOOL value) -> HRESULT {
            self_of<DownloadStartingArgs>(This)->handled = value;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2DownloadStartingEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            // Each call hands out a deferral of its own, and the count tells how many are still
            // open.
            auto* args = self_of<DownloadStartingArgs>(This);
            ++args->deferrals;
            // The download goes on once every deferral handed out is complete.
            auto* deferral = new Deferral { { deferral_table(), "Deferral", { &IID_ICoreWebView2Deferral } }, [args] {
                if (--args->deferrals == 0)
                    post([args] { finish_download(args); });
            }, false };
            *value = reinterpret_cast<ICoreWebView2Deferral*>(static_cast<Object*>(deferral));
            return S_OK;
        };
        return t;
    }();
    return table;
}

// The web view, as engines from SDK 1.0.1150 on offer it: the same object
// answers for ICoreWebView2_4, whose table begins with ICoreWebView2's.
void offer_download_events(WebView* web_view)
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2_4Vtbl>();
        // The first part of the table comes from the plain web view. Of the interfaces in between
        // and of ICoreWebView2_4 itself, only the event for starting downloads is filled in; the
        // other slots report themselves as unimplemented.
        std::memcpy(static_cast<void*>(t), static_cast<void const*>(web_view_table()), sizeof(ICoreWebView2Vtbl));
        t->add_DownloadStarting = [](ICoreWebView2_4*, ICoreWebView2DownloadStartingEventHandler* handler,
                                      EventRegistrationToken* token) -> HRESULT { return add_handler("DownloadStarting", handler, token); };
        t->remove_DownloadStarting = [](ICoreWebView2_4*, EventRegistrationToken token) -> HRESULT {
            return remove_handler("DownloadStarting", token);
        };
        return t;
    }();
    web_view->vtbl = table;
    // Listed because the table covers it, but query_interface hands out the separate object for
    // ICoreWebView2_2 before it gets to this list.
    web_view->interfaces.push_back(&IID_ICoreWebView2_2);
    web_view->interfaces.push_back(&IID_ICoreWebView2_3);
    web_view->interfaces.push_back(&IID_ICoreWebView2_4);
}

std::wstring downloads_folder()
{
    PWSTR path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &path)) && path)
        folder = path;
    // The path has to be freed whether or not the call succeeded, and freeing null does nothing.
    CoTaskMemFree(path);
    return folder;
}

// The engine's side of one download: it proposes a path in the Downloads
// folder named as the server or page suggested, asks the client, and, unless
// cancelled, writes the bytes beside the chosen path and moves them into
// place at the end (replacing what is there: the client's dialog asked).
void start_download(Json const& step)
{
    // Keeps the next step waiting until finish_download has run, which may be long after this
    // function returns if the client asks the user first.
    g_script_held = true;
    auto const content = step.value("content", "");
    auto* operation = new DownloadOperation { { download_operation_table(), "DownloadOperation", { &IID_ICoreWebView2DownloadOperation } },
        wide_field(step, "url"), wide_field(step, "disposition"), L"application/octet-stream",
        static_cast<INT64>(content.size()), 0, COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS, std::wstring() };
    auto* args = new DownloadStartingArgs { { download_starting_table(), "DownloadStartingEventArgs",
                                                { &IID_ICoreWebView2DownloadStartingEventArgs } },
        operation, FALSE, FALSE, downloads_folder() + L"\\" + wide_field(step, "name"), 0, content };
    // The page that asked, when the step names one the view does not show.
    auto const saved_source = g_state.source;
    if (step.contains("page"))
        g_state.source = wide_field(step, "page");
    // The engine's own share of the count. A handler that takes and completes a deferral at once
    // brings the count from 2 back to 1, not to 0, so the download cannot finish while other
    // handlers are still running.
    ++args->deferrals;
    fire("DownloadStarting", g_state.web_view, args);
    // Put back as soon as the handlers have returned; a handler that decides later sees the view's
    // real address.
    g_state.source = saved_source;
    // Zero here means that no deferral is open, and the end is posted at once. Otherwise the last
    // Complete posts it.
    if (--args->deferrals == 0)
        post([args] { finish_download(args); });
}

void finish_download(DownloadStartingArgs* args)
{
    auto* operation = args->operation;
    // Built at the end of the download, when the client's choices are final, although it is logged
    // under the name of the starting event.
    Json entry { { "event", "DownloadStarting" }, { "uri", narrow(operation->uri) }, { "cancelled", args->cancel != FALSE },
        { "handled", args->handled != FALSE }, { "result_path", narrow(args->result_path) } };
    // A cancelled download writes no file and raises no StateChanged. It must still release the
    // script.
    if (args->cancel) {
        operation->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
        record(std::move(entry));
        g_script_held = false;
        return;
    }
    operation->result_path = args->result_path;
    auto const partial = args->result_path + L".standin-download";
    bool written = false;
    if (std::FILE* out = _wfopen(partial.c_str(), L"wb")) {
        // Three things have to go right: all bytes written, the file closed without an error,
        // since buffered bytes may fail only then, and the move into place. The first failure
        // makes the download an interrupted one.
        written = std::fwrite(args->content.data(), 1, args->content.size(), out) == args->content.size();
        written = std::fclose(out) == 0 && written;
    }
    written = written && MoveFileExW(partial.c_str(), args->result_path.c_str(), MOVEFILE_REPLACE_EXISTING);
    // Size and state are set before the event is raised, so a handler that asks for them gets the
    // final values. A failed download counts no bytes as received.
    operation->received = written ? operation->total : 0;
    operation->state = written ? COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED : COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    fire("StateChanged", reinterpret_cast<ICoreWebView2DownloadOperation*>(static_cast<Object*>(operation)), static_cast<IUnknown*>(nullptr));
    entry["written"] = written;
    record(std::move(entry));
    g_script_held = false;
}

// Holds the script until the test creates the file the step names.
void wait_for_file(std::wstring path)
{
    // Looks whether anything exists under that path, and does not read it. There is no time limit,
    // so the test has to create the file for the script to go on.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        g_script_held = false;
        return;
    }
    post([path] { wait_for_file(path); }, 100);
}

// --- an engine whose browser process ends --------------------------------
//
// MIRTELO_STAND_IN_BROWSER_ENDS makes the browser process of each of the
// first N creations ("every": of all of them) end soon after that creation's
// first page has loaded, as an engine that dies after each start does.
// MIRTELO_STAND_IN_SLOW_CREATION makes every creation after the first take
// that many milliseconds, for the client to be closed while one runs, and
// MIRTELO_STAND_IN_CREATIONS_FAIL makes every creation after the first fail,
// as a runtime does that can no longer start its browser process.

int g_loaded_creation = 0;

int browser_ends()
{
    // Read once. The word "every" becomes the largest int, which no number of creations exceeds;
    // without the variable the answer is 0 and no browser process ends.
    static int const ends = [] {
        auto const value = environment_variable(L"MIRTELO_STAND_IN_BROWSER_ENDS");
        if (value == L"every")
            return INT_MAX;
        return value.empty() ? 0 : std::stoi(value);
    }();
    return ends;
}

UINT creation_delay()
{
    auto const value = environment_variable(L"MIRTELO_STAND_IN_SLOW_CREATION");
    // With the value 3000 the first creation answers without a delay and each later one after
    // about three seconds.
    return g_state.controllers_created > 1 && !value.empty() ? static_cast<UINT>(std::stoul(value)) : 0;
}

bool creation_fails()
{
    // Any value that is not empty turns this on; what it says is not looked at.
    return g_state.controllers_created > 1 && !environment_variable(L"MIRTELO_STAND_IN_CREATIONS_FAIL").empty();
}

void page_loaded()
{
    int const creation = g_state.controllers_created;
    // Only the first page loaded by each controller counts. Later pages of the same controller
    // must not end the process again.
    if (g_loaded_creation == creation)
        return;
    g_loaded_creation = creation;
    // With the variable set to 2, creations 1 and 2 lose their browser process and creation 3
    // stays alive.
    if (creation > browser_ends())
        return;
    // Half a second passes between the page's completion and the end of the process, during which
    // the client may well have replaced the controller.
    post([creation] {
        // A creation that the client has replaced since has nothing to end.
        if (creation != g_state.controllers_created)
            return;
        record({ { "event", "browser_process_exited" }, { "creation", creation } });
        auto* args = new ProcessFailedArgs { { process_failed_table(), "ProcessFailedEventArgs",
                                                 { &IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2 } },
            COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED };
        fire("ProcessFailed", g_state.web_view, args);
    }, 500);
}

// A visible window of the client's and its own windows, with their text and
// where they are on the screen.
void add_visible(HWND window, Json& windows)
{
    // Hidden windows are left out, and a window whose parent is hidden counts as hidden too.
    if (!IsWindowVisible(window))
        return;
    wchar_t text[512] {};
    GetWindowTextW(window, text, 512);
    wchar_t kind[128] {};
    GetClassNameW(window, kind, 128);
    RECT rect {};
    GetWindowRect(window, &rect);
    // True only for direct children of the client's window, which tells a panel of the client's
    // from the controls inside it.
    windows.push_back({ { "class", narrow(kind) }, { "text", narrow(text) }, { "rect", { rect.left, rect.top, rect.right, rect.bottom } },
        { "child_of_window", GetParent(window) == g_state.parent } });
}

// The client's window as the user sees it: the window's children, top one
// first, each followed by its own windows.
Json visible_windows()
{
    Json windows = Json::array();
    // Children come from the top of the stacking order downwards, so the list shows what lies over
    // what. The windows inside each child follow directly after it, from all levels.
    for (HWND child = GetWindow(g_state.parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        add_visible(child, windows);
        EnumChildWindows(child, [](HWND window, LPARAM found) -> BOOL {
            // The callback cannot capture anything, so the list travels through its parameter.
            add_visible(window, *reinterpret_cast<Json*>(found));
            return TRUE;
        }, reinterpret_cast<LPARAM>(&windows));
    }
    return windows;
}

// Holds the script until a visible window shows the step's text (when it
// names one), at least its number of creations were asked for and, when it
// says so, the latest one's page has loaded; or its seconds are up.
void wait_for_windows(Json const& step, ULONGLONG deadline)
{
    auto windows = visible_windows();
    // Compared with the whole text of a window, not with a part of it. An empty text asks for
    // none.
    auto const text = step.value("text", "");
    bool const shown = text.empty() || std::any_of(windows.begin(), windows.end(), [&](Json const& w) { return w["text"] == text; });
    // Each condition that a step leaves out counts as met: no number of creations means 0.
    // "loaded" compares with the latest creation, so a page of an earlier controller does not
    // satisfy it.
    bool const created = g_state.controllers_created >= step.value("creations", 0)
        && (!step.value("loaded", false) || g_loaded_creation == g_state.controllers_created);
    if ((shown && created) || GetTickCount64() > deadline) {
        // What the windows hold is drawn before the test looks at the screen.
        RedrawWindow(g_state.parent, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        // Written on success and on timeout alike, with "waited_out" telling them apart, so the
        // test sees what the windows showed when the time ran out.
        record({ { "event", "windows" }, { "name", step.value("name", "") }, { "creations", g_state.controllers_created },
            { "waited_out", !(shown && created) }, { "windows", std::move(windows) } });
        g_script_held = false;
        return;
    }
    // Looks again every 100 ms until the deadline. The step is copied into the task because the
    // caller's one is gone by then.
    post([step, deadline] { wait_for_windows(step, deadline); }, 100);
}


// --- a page asks for a permission ----------------------------------------

struct PermissionArgs : Object {
    std::wstring uri;
    COREWEBVIEW2_PERMISSION_KIND kind;
    BOOL user_initiated;
    // DEFAULT means that the host has not decided. Only the value found when the request is
    // settled counts, so a handler may change its mind until then.
    COREWEBVIEW2_PERMISSION_STATE state { COREWEBVIEW2_PERMISSION_STATE_DEFAULT };
    int deferrals { 0 };
    // Logs the outcome and releases the script. It runs exactly once, either from
    // request_permission or posted by the last deferral.
    std::function<void()> settled;
};

ICoreWebView2PermissionRequestedEventArgsVtbl* permission_args_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2PermissionRequestedEventArgsVtbl>();
        t->get_Uri = [](ICoreWebView2PermissionRequestedEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<PermissionArgs>(This)->uri);
            return S_OK;
        };
        t->get_PermissionKind = [](ICoreWebView2PermissionRequestedEventArgs* This, COREWEBVIEW2_PERMISSION_KIND* kind) -> HRESULT {
            *kind = self_of<PermissionArgs>(This)->kind;
            return S_OK;
        };
        t->get_IsUserInitiated = [](ICoreWebView2PermissionRequestedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<PermissionArgs>(This)->user_initiated;
            return S_OK;
        };
        t->get_State = [](ICoreWebView2PermissionRequestedEventArgs* This, COREWEBVIEW2_PERMISSION_STATE* state) -> HRESULT {
            *state = self_of<PermissionArgs>(This)->state;
            return S_OK;
        };
        t->put_State = [](ICoreWebView2PermissionRequestedEventArgs* This, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
            self_of<PermissionArgs>(This)->state = state;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2PermissionRequestedEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            auto* args = self_of<PermissionArgs>(This);
            // Counted as for a download: the last deferral to complete posts the outcome.
            ++args->deferrals;
            auto* deferral = new Deferral { { deferral_table(), "Deferral", { &IID_ICoreWebView2Deferral } }, [args] {
                if (--args->deferrals == 0)
                    post(args->settled);
            }, false };
            *value = reinterpret_cast<ICoreWebView2Deferral*>(static_cast<Object*>(deferral));
            return S_OK;
        };
        return t;
    }();
    return table;
}

// The engine asks its host, and takes the state it finds once the handlers
// have returned and every deferral is complete. A state still DEFAULT then
// would be the engine's own prompt. The script waits for the answer.
void request_permission(Json const& step)
{
    auto* args = new PermissionArgs { { permission_args_table(), "PermissionRequestedEventArgs",
                                          { &IID_ICoreWebView2PermissionRequestedEventArgs } },
        wide_field(step, "uri"), static_cast<COREWEBVIEW2_PERMISSION_KIND>(step.value("kind", 0)),
        step.value("user", true) ? TRUE : FALSE, COREWEBVIEW2_PERMISSION_STATE_DEFAULT, 0, {} };
    auto const name = step.value("name", "");
    // A step with "wait": false lets the script go on while the host asks.
    bool const holds = step.value("wait", true);
    // Set before the event is raised, so that it is ready whenever the count reaches zero.
    args->settled = [args, name, holds, kind = step.value("kind", 0)] {
        record({ { "event", "PermissionRequested" }, { "name", name }, { "kind", kind }, { "uri", narrow(args->uri) },
            { "state", static_cast<int>(args->state) } });
        if (holds)
            g_script_held = false;
    };
    if (holds)
        g_script_held = true;
    // The engine's own share, which keeps a deferral completed inside a handler from settling the
    // request while other handlers have yet to run.
    ++args->deferrals;
    // With no handler there is an extra entry marked "unheard"; the ordinary one follows it with
    // the state still at its default.
    if (fire("PermissionRequested", g_state.web_view, args) == 0)
        record({ { "event", "PermissionRequested" }, { "name", name }, { "unheard", true } });
    if (--args->deferrals == 0)
        args->settled();
}

// --- a current runtime ----------------------------------------------------------
//
// With MIRTELO_STAND_IN_RUNTIME=current the engine plays a runtime of SDK
// 1.0.2903 and later: the web view answers for ICoreWebView2_3 to _27 and
// raises the events that came with them. Without it, it plays the oldest
// runtime the client supports, which has none of them, and shows what such
// a runtime shows on its own (its menu whole, its notification, its
// question before another program opens).
//
// It also records, for the checks, what the client asks of the Windows
// shell that Wine does not show: the notification area's balloons, the
// taskbar's overlay and flashing. It puts a recorder in front of those
// functions in the client's import table, and plays the taskbar's object.

bool current_runtime()
{
    // Read once, so the engine cannot change its age while it runs. Web view, controller and
    // script steps all have to agree on it.
    static bool const current = environment_variable(L"MIRTELO_STAND_IN_RUNTIME") == L"current";
    return current;
}

// -- the web view's later interfaces

ICoreWebView2_27Vtbl* current_web_view_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2_27Vtbl>();
        // Copies from the web view's present table, so offer_download_events must have run before.
        // What it holds reaches up to ICoreWebView2_4.
        std::memcpy(static_cast<void*>(t), static_cast<void const*>(g_state.web_view->vtbl), sizeof(ICoreWebView2_4Vtbl));
        // The slots that ICoreWebView2_2 adds come from its separate table, since they are stubs
        // in the copy above. The response event then works through the newest interface as well as
        // through the separate object.
        std::copy_n(reinterpret_cast<void* const*>(web_view_2_table()) + sizeof(ICoreWebView2Vtbl) / sizeof(void*),
            (sizeof(ICoreWebView2_2Vtbl) - sizeof(ICoreWebView2Vtbl)) / sizeof(void*),
            reinterpret_cast<void**>(t) + sizeof(ICoreWebView2Vtbl) / sizeof(void*));
// The same pair of methods again, for events of later interfaces. They share g_handlers with the
// older ones.
#define MIRTELO_LATER_EVENT(self_type, name, handler_type)                                                \
    t->add_##name = [](self_type*, handler_type* handler, EventRegistrationToken* token) -> HRESULT {   \
        return add_handler(#name, handler, token);                                                       \
    };                                                                                                   \
    t->remove_##name = [](self_type*, EventRegistrationToken token) -> HRESULT { return remove_handler(#name, token); };
        MIRTELO_LATER_EVENT(ICoreWebView2_27, ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler)
        MIRTELO_LATER_EVENT(ICoreWebView2_27, ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventHandler)
        MIRTELO_LATER_EVENT(ICoreWebView2_27, LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventHandler)
        MIRTELO_LATER_EVENT(ICoreWebView2_27, NotificationReceived, ICoreWebView2NotificationReceivedEventHandler)
        MIRTELO_LATER_EVENT(ICoreWebView2_27, ScreenCaptureStarting, ICoreWebView2ScreenCaptureStartingEventHandler)
#undef MIRTELO_LATER_EVENT
        t->get_MemoryUsageTargetLevel = [](ICoreWebView2_27*, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* level) -> HRESULT {
            *level = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
            return S_OK;
        };
        t->put_MemoryUsageTargetLevel = [](ICoreWebView2_27*, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) -> HRESULT {
            record_call("put_MemoryUsageTargetLevel", { { "level", level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "low" : "normal" } });
            return S_OK;
        };
        return t;
    }();
    return table;
}

void offer_current_events(WebView* web_view)
{
    web_view->vtbl = current_web_view_table();
    // Each of these interfaces extends the one before it, so a single table answers for all of
    // them.
    for (auto const* iid : { &IID_ICoreWebView2_5, &IID_ICoreWebView2_6, &IID_ICoreWebView2_7, &IID_ICoreWebView2_8,
             &IID_ICoreWebView2_9, &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12, &IID_ICoreWebView2_13,
             &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16, &IID_ICoreWebView2_17, &IID_ICoreWebView2_18,
             &IID_ICoreWebView2_19, &IID_ICoreWebView2_20, &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, &IID_ICoreWebView2_23,
             &IID_ICoreWebView2_24, &IID_ICoreWebView2_25, &IID_ICoreWebView2_26, &IID_ICoreWebView2_27 })
        web_view->interfaces.push_back(iid);
}

// A deferral that runs `then` once every deferral taken has completed, or
// at once when the handlers took none.
struct Deferrable : Object {
    // Deferrals still open, plus the one that raise holds while the handlers run.
    int deferrals { 0 };
    // Set by raise only after the handlers have returned; the share that raise holds keeps it from
    // being needed earlier.
    std::function<void()> then;
};

HRESULT take_deferral(Deferrable* args, ICoreWebView2Deferral** value)
{
    // The common form of GetDeferral for the events of a current runtime. The last deferral to
    // complete posts the continuation, so it does not run inside the client's Complete.
    ++args->deferrals;
    auto* deferral = new Deferral { { deferral_table(), "Deferral", { &IID_ICoreWebView2Deferral } }, [args] {
        if (--args->deferrals == 0)
            post(args->then);
    }, false };
    *value = reinterpret_cast<ICoreWebView2Deferral*>(static_cast<Object*>(deferral));
    return S_OK;
}

// Raises the event, then carries on once its handlers are done with it.
template<typename Args>
void raise(char const* event, Args* args, std::function<void(std::size_t heard)> then)
{
    // Holds the count above zero during the event. A handler that takes and completes a deferral
    // on the spot leaves it at 1, and the continuation waits for the other handlers.
    ++args->deferrals;
    auto const heard = fire(event, g_state.web_view, args);
    args->then = [then, heard] { then(heard); };
    // No deferral is open, so the continuation runs before raise returns. With one still open, it
    // is the client's Complete that leads to it.
    if (--args->deferrals == 0)
        args->then();
}

// -- the context menu

struct MenuItem;

// A menu or a submenu, and the list that the client shortens. Removing an entry here changes what
// the log reports as shown.
struct MenuItems : Object {
    std::vector<MenuItem*> items;
};

struct MenuItem : Object {
    std::string name;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind { COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND };
    // Only a submenu has this; for other items get_Children answers with an error.
    MenuItems* children { nullptr };
};

ICoreWebView2ContextMenuItemCollectionVtbl* menu_items_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ContextMenuItemCollectionVtbl>();
        t->get_Count = [](ICoreWebView2ContextMenuItemCollection* This, UINT32* count) -> HRESULT {
            *count = static_cast<UINT32>(self_of<MenuItems>(This)->items.size());
            return S_OK;
        };
        t->GetValueAtIndex = [](ICoreWebView2ContextMenuItemCollection* This, UINT32 index, ICoreWebView2ContextMenuItem** item) -> HRESULT {
            auto& items = self_of<MenuItems>(This)->items;
            if (index >= items.size())
                return E_INVALIDARG;
            *item = reinterpret_cast<ICoreWebView2ContextMenuItem*>(static_cast<Object*>(items[index]));
            return S_OK;
        };
        t->RemoveValueAtIndex = [](ICoreWebView2ContextMenuItemCollection* This, UINT32 index) -> HRESULT {
            auto& items = self_of<MenuItems>(This)->items;
            if (index >= items.size())
                return E_INVALIDARG;
            // The entries behind it move up by one: after index 1 is removed, the former entry 2
            // is found at 1. A client that goes through the menu while removing has to allow for
            // that.
            items.erase(items.begin() + index);
            return S_OK;
        };
        return t;
    }();
    return table;
}

ICoreWebView2ContextMenuItemVtbl* menu_item_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ContextMenuItemVtbl>();
        t->get_Name = [](ICoreWebView2ContextMenuItem* This, LPWSTR* name) -> HRESULT {
            *name = co_task_copy(widen(self_of<MenuItem>(This)->name));
            return S_OK;
        };
        t->get_Kind = [](ICoreWebView2ContextMenuItem* This, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) -> HRESULT {
            *kind = self_of<MenuItem>(This)->kind;
            return S_OK;
        };
        t->get_Children = [](ICoreWebView2ContextMenuItem* This, ICoreWebView2ContextMenuItemCollection** children) -> HRESULT {
            auto* self = self_of<MenuItem>(This);
            if (!self->children)
                return E_NOINTERFACE;
            *children = reinterpret_cast<ICoreWebView2ContextMenuItemCollection*>(static_cast<Object*>(self->children));
            return S_OK;
        };
        return t;
    }();
    return table;
}

// The menu as the script lists it: a name is a command, "-" a separator,
// and {"name": ..., "children": [...]} a submenu.
MenuItems* make_menu(Json const& list)
{
    // Builds the tree from the script's list and calls itself for each submenu, so menus can be
    // nested to any depth. A submenu without children gets an empty collection rather than null.
    auto* items = new MenuItems { { menu_items_table(), "ContextMenuItemCollection", { &IID_ICoreWebView2ContextMenuItemCollection } }, {} };
    for (auto const& entry : list) {
        auto* item = new MenuItem { { menu_item_table(), "ContextMenuItem", { &IID_ICoreWebView2ContextMenuItem } }, {}, {}, nullptr };
        if (entry.is_object()) {
            item->name = entry.value("name", "");
            item->kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU;
            item->children = make_menu(entry.value("children", Json::array()));
        } else if (entry.get<std::string>() == "-") {
            // The item's name differs from the "-" in the script; menu_as_listed goes by the kind
            // to turn it back.
            item->name = "separator";
            item->kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
        } else {
            item->name = entry.get<std::string>();
        }
        items->items.push_back(item);
    }
    return items;
}

// The reverse of make_menu: an untouched menu comes out in the form in which the script gave it,
// so a test can compare the two lists and see which entries the client took away.
Json menu_as_listed(MenuItems const* items)
{
    Json list = Json::array();
    for (auto const* item : items->items) {
        if (item->kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU)
            list.push_back({ { "name", item->name }, { "children", menu_as_listed(item->children) } });
        else if (item->kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR)
            list.push_back("-");
        else
            list.push_back(item->name);
    }
    return list;
}

struct ContextMenuArgs : Deferrable {
    MenuItems* items;
    // Set when the client shows a menu of its own. The log then has null in place of the engine's
    // menu.
    BOOL handled { FALSE };
};

ICoreWebView2ContextMenuRequestedEventArgsVtbl* context_menu_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ContextMenuRequestedEventArgsVtbl>();
        t->get_MenuItems = [](ICoreWebView2ContextMenuRequestedEventArgs* This, ICoreWebView2ContextMenuItemCollection** items) -> HRESULT {
            *items = reinterpret_cast<ICoreWebView2ContextMenuItemCollection*>(static_cast<Object*>(self_of<ContextMenuArgs>(This)->items));
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2ContextMenuRequestedEventArgs* This, BOOL value) -> HRESULT {
            self_of<ContextMenuArgs>(This)->handled = value;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2ContextMenuRequestedEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            return take_deferral(self_of<ContextMenuArgs>(This), value);
        };
        return t;
    }();
    return table;
}

void open_context_menu(Json const& step)
{
    auto* args = new ContextMenuArgs { { { context_menu_table(), "ContextMenuRequestedEventArgs",
                                              { &IID_ICoreWebView2ContextMenuRequestedEventArgs } }, 0, {} },
        make_menu(step.value("items", Json::array())) };
    raise("ContextMenuRequested", args, [args, name = step.value("name", "")](std::size_t heard) {
        // What the engine then shows: the menu as the handlers left it,
        // unless one of them shows a menu of its own.
        record({ { "event", "ContextMenuRequested" }, { "name", name }, { "heard", heard }, { "handled", args->handled != FALSE },
            { "shown", args->handled ? Json(nullptr) : menu_as_listed(args->items) } });
    });
}

// -- certificate errors

struct CertificateErrorArgs : Deferrable {
    std::wstring uri;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
    // DEFAULT leaves the matter to the engine, which shows its warning page.
    COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action { COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT };
};

ICoreWebView2ServerCertificateErrorDetectedEventArgsVtbl* certificate_error_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ServerCertificateErrorDetectedEventArgsVtbl>();
        t->get_ErrorStatus = [](ICoreWebView2ServerCertificateErrorDetectedEventArgs* This, COREWEBVIEW2_WEB_ERROR_STATUS* status) -> HRESULT {
            *status = self_of<CertificateErrorArgs>(This)->status;
            return S_OK;
        };
        t->get_RequestUri = [](ICoreWebView2ServerCertificateErrorDetectedEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<CertificateErrorArgs>(This)->uri);
            return S_OK;
        };
        t->get_Action = [](ICoreWebView2ServerCertificateErrorDetectedEventArgs* This,
                            COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* action) -> HRESULT {
            *action = self_of<CertificateErrorArgs>(This)->action;
            return S_OK;
        };
        t->put_Action = [](ICoreWebView2ServerCertificateErrorDetectedEventArgs* This,
                            COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action) -> HRESULT {
            self_of<CertificateErrorArgs>(This)->action = action;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2ServerCertificateErrorDetectedEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            return take_deferral(self_of<CertificateErrorArgs>(This), value);
        };
        return t;
    }();
    return table;
}

// A top-level load whose server shows a certificate the system does not
// trust. An old runtime ends the load with the certificate's status. A
// current one asks its host first; left alone, it shows its own warning
// page, which offers to go on; the load that the host cancels ends as a
// cancelled load.
void load_with_bad_certificate(Json const& step)
{
    auto const uri = wide_field(step, "url");
    auto const status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(step.value("status", 5));
    // This load does not go through run_navigation, so it takes its own number and asks for
    // permission itself.
    auto const id = ++g_state.navigation_id;
    if (!navigation_may_start(uri, false, id, { .user_initiated = step.value("user", false) })) {
        complete_navigation(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, uri);
        return;
    }
    // The load completes with the certificate's status, not as cancelled, so the client can tell a
    // warning page from its own refusal.
    auto warn = [uri, id, status] {
        record({ { "event", "certificate_warning" }, { "uri", narrow(uri) }, { "offers_to_continue", true } });
        complete_navigation(id, false, status, uri);
    };
    if (!current_runtime()) {
        complete_navigation(id, false, status, uri);
        return;
    }
    // Reached only with a current runtime, whose web view offers this event.
    auto* args = new CertificateErrorArgs { { { certificate_error_table(), "ServerCertificateErrorDetectedEventArgs",
                                                   { &IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs } }, 0, {} },
        uri, status };
    raise("ServerCertificateErrorDetected", args, [args, uri, id, warn](std::size_t) {
        // In the order of the enumeration's values, as the action is used as an index: 0 allows, 1
        // cancels and 2 is the default.
        static char const* const ACTIONS[] = { "allow", "cancel", "default" };
        record({ { "event", "ServerCertificateErrorDetected" }, { "uri", narrow(uri) }, { "action", ACTIONS[args->action] } });
        switch (args->action) {
        case COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW:
            record({ { "event", "certificate_accepted" }, { "uri", narrow(uri) } });
            // Reported as a success without the steps that commit a document, so the view's source
            // and the count of documents remain as they were.
            complete_navigation(id, true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, uri);
            break;
        case COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL:
            complete_navigation(id, false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, uri);
            break;
        default:
            warn();
            break;
        }
    });
}

// -- other programs' schemes

struct ExternalSchemeArgs : Deferrable {
    std::wstring uri;
    BOOL user;
    // Left at FALSE, the engine goes on to its own question to the user.
    BOOL cancel { FALSE };
};

ICoreWebView2LaunchingExternalUriSchemeEventArgsVtbl* external_scheme_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2LaunchingExternalUriSchemeEventArgsVtbl>();
        t->get_Uri = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs* This, LPWSTR* uri) -> HRESULT {
            *uri = co_task_copy(self_of<ExternalSchemeArgs>(This)->uri);
            return S_OK;
        };
        t->get_InitiatingOrigin = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs*, LPWSTR* origin) -> HRESULT {
            auto source = g_state.source;
            if (auto at = source.find(L'/', source.find(L"://") + 3); at != std::wstring::npos)
                source.resize(at);
            *origin = co_task_copy(source);
            return S_OK;
        };
        t->get_IsUserInitiated = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs* This, BOOL* user) -> HRESULT {
            *user = self_of<ExternalSchemeArgs>(This)->user;
            return S_OK;
        };
        t->get_Cancel = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs* This, BOOL* cancel) -> HRESULT {
            *cancel = self_of<ExternalSchemeArgs>(This)->cancel;
            return S_OK;
        };
        t->put_Cancel = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs* This, BOOL cancel) -> HRESULT {
            self_of<ExternalSchemeArgs>(This)->cancel = cancel;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2LaunchingExternalUriSchemeEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            return take_deferral(self_of<ExternalSchemeArgs>(This), value);
        };
        return t;
    }();
    return table;
}

// A page (a frame, or script after the user's click) opens an address of
// another program's scheme. The runtime then asks the user, in a dialog
// of its own, whether to open that program, unless its host cancels.
void launch_scheme(Json const& step)
{
    auto const uri = wide_field(step, "url");
    auto* args = new ExternalSchemeArgs { { { external_scheme_table(), "LaunchingExternalUriSchemeEventArgs",
                                               { &IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs } }, 0, {} },
        uri, step.value("user", true) ? TRUE : FALSE };
    // An old runtime does not ask its host, so its dialog comes at once.
    if (!current_runtime()) {
        record({ { "event", "external_scheme_dialog" }, { "uri", narrow(uri) } });
        return;
    }
    // The dialog's entry follows the event's only if no handler cancelled, so a test can look for
    // its absence.
    raise("LaunchingExternalUriScheme", args, [args, uri](std::size_t heard) {
        record({ { "event", "LaunchingExternalUriScheme" }, { "uri", narrow(uri) }, { "heard", heard }, { "cancelled", args->cancel != FALSE } });
        if (!args->cancel)
            record({ { "event", "external_scheme_dialog" }, { "uri", narrow(uri) } });
    });
}

// -- screen sharing

struct FrameInfo : Object {
    std::wstring source;
};

ICoreWebView2FrameInfoVtbl* frame_info_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2FrameInfoVtbl>();
        t->get_Source = [](ICoreWebView2FrameInfo* This, LPWSTR* source) -> HRESULT {
            *source = co_task_copy(self_of<FrameInfo>(This)->source);
            return S_OK;
        };
        t->get_Name = [](ICoreWebView2FrameInfo*, LPWSTR* name) -> HRESULT {
            *name = co_task_copy(std::wstring());
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct ScreenCaptureArgs : Deferrable {
    // Tells the client which page or frame wants the screen, by its address.
    FrameInfo* frame;
    BOOL cancel { FALSE };
    BOOL handled { FALSE };
};

ICoreWebView2ScreenCaptureStartingEventArgsVtbl* screen_capture_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2ScreenCaptureStartingEventArgsVtbl>();
        t->get_Cancel = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<ScreenCaptureArgs>(This)->cancel;
            return S_OK;
        };
        t->put_Cancel = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, BOOL value) -> HRESULT {
            self_of<ScreenCaptureArgs>(This)->cancel = value;
            return S_OK;
        };
        t->get_Handled = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<ScreenCaptureArgs>(This)->handled;
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, BOOL value) -> HRESULT {
            self_of<ScreenCaptureArgs>(This)->handled = value;
            return S_OK;
        };
        t->get_OriginalSourceFrameInfo = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, ICoreWebView2FrameInfo** frame) -> HRESULT {
            *frame = reinterpret_cast<ICoreWebView2FrameInfo*>(static_cast<Object*>(self_of<ScreenCaptureArgs>(This)->frame));
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2ScreenCaptureStartingEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            return take_deferral(self_of<ScreenCaptureArgs>(This), value);
        };
        return t;
    }();
    return table;
}

// getDisplayMedia() in a page: a current runtime asks its host first; an
// old one goes straight to its own picker of screens and windows.
void start_screen_capture(Json const& step)
{
    auto const name = step.value("name", "");
    if (!current_runtime()) {
        record({ { "event", "screen_picker" }, { "name", name } });
        return;
    }
    // The address comes from the step and not from the view, so a frame of another site can be
    // played.
    auto* frame = new FrameInfo { { frame_info_table(), "FrameInfo", { &IID_ICoreWebView2FrameInfo } }, wide_field(step, "uri") };
    auto* args = new ScreenCaptureArgs { { { screen_capture_table(), "ScreenCaptureStartingEventArgs",
                                              { &IID_ICoreWebView2ScreenCaptureStartingEventArgs } }, 0, {} },
        frame };
    raise("ScreenCaptureStarting", args, [args, name](std::size_t heard) {
        record({ { "event", "ScreenCaptureStarting" }, { "name", name }, { "heard", heard }, { "cancelled", args->cancel != FALSE } });
        // The picker follows unless the client cancelled. Whether it was marked as handled does
        // not enter into it.
        if (!args->cancel)
            record({ { "event", "screen_picker" }, { "name", name } });
    });
}

// -- notifications

struct Notification : Object {
    // The script's name for the notification. It is part of the key under which close handlers are
    // kept, so notifications that are to be told apart need different names.
    std::string name;
    std::wstring title;
    std::wstring body;
};

// The one notification the page has shown last, for its close().
Notification* g_notification = nullptr;

ICoreWebView2NotificationVtbl* notification_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2NotificationVtbl>();
        t->add_CloseRequested = [](ICoreWebView2Notification* This, ICoreWebView2NotificationCloseRequestedEventHandler* handler,
                                    EventRegistrationToken* token) -> HRESULT {
            // The key is "CloseRequested:" and the notification's name. The step
            // "close_notification" raises the event under the same key.
            return add_handler(("CloseRequested:" + self_of<Notification>(This)->name).c_str(), handler, token);
        };
        t->remove_CloseRequested = [](ICoreWebView2Notification* This, EventRegistrationToken token) -> HRESULT {
            return remove_handler(("CloseRequested:" + self_of<Notification>(This)->name).c_str(), token);
        };
// The client's three reports on what became of the notification differ only in name, and each does
// no more than write itself to the log.
#define MIRTELO_REPORT(method)                                                            \
    t->method = [](ICoreWebView2Notification* This) -> HRESULT {                         \
        record_call("Notification." #method, { { "name", self_of<Notification>(This)->name } }); \
        return S_OK;                                                                      \
    };
        MIRTELO_REPORT(ReportShown)
        MIRTELO_REPORT(ReportClicked)
        MIRTELO_REPORT(ReportClosed)
#undef MIRTELO_REPORT
        t->get_Title = [](ICoreWebView2Notification* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<Notification>(This)->title);
            return S_OK;
        };
        t->get_Body = [](ICoreWebView2Notification* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<Notification>(This)->body);
            return S_OK;
        };
        t->get_IsSilent = [](ICoreWebView2Notification*, BOOL* value) -> HRESULT {
            *value = FALSE;
            return S_OK;
        };
        return t;
    }();
    return table;
}

struct NotificationArgs : Deferrable {
    std::wstring origin;
    Notification* notification;
    // Set when the client shows the notification itself. Otherwise the runtime shows its own.
    BOOL handled { FALSE };
};

ICoreWebView2NotificationReceivedEventArgsVtbl* notification_received_table()
{
    static auto* table = [] {
        auto* t = stub_table<ICoreWebView2NotificationReceivedEventArgsVtbl>();
        t->get_SenderOrigin = [](ICoreWebView2NotificationReceivedEventArgs* This, LPWSTR* value) -> HRESULT {
            *value = co_task_copy(self_of<NotificationArgs>(This)->origin);
            return S_OK;
        };
        t->get_Notification = [](ICoreWebView2NotificationReceivedEventArgs* This, ICoreWebView2Notification** value) -> HRESULT {
            *value = reinterpret_cast<ICoreWebView2Notification*>(static_cast<Object*>(self_of<NotificationArgs>(This)->notification));
            return S_OK;
        };
        t->put_Handled = [](ICoreWebView2NotificationReceivedEventArgs* This, BOOL value) -> HRESULT {
            self_of<NotificationArgs>(This)->handled = value;
            return S_OK;
        };
        t->get_Handled = [](ICoreWebView2NotificationReceivedEventArgs* This, BOOL* value) -> HRESULT {
            *value = self_of<NotificationArgs>(This)->handled;
            return S_OK;
        };
        t->GetDeferral = [](ICoreWebView2NotificationReceivedEventArgs* This, ICoreWebView2Deferral** value) -> HRESULT {
            return take_deferral(self_of<NotificationArgs>(This), value);
        };
        return t;
    }();
    return table;
}

// A page of the window shows a notification (new Notification(...)). An
// old runtime, or a current one whose host leaves it, shows it itself as
// a notification of its own.
void show_notification(Json const& step)
{
    auto* notification = new Notification { { notification_table(), "Notification", { &IID_ICoreWebView2Notification } },
        step.value("name", ""), wide_field(step, "title"), wide_field(step, "body") };
    // Kept before the runtime's age is looked at, and replaced by each new notification, so a
    // close step reaches the latest one only.
    g_notification = notification;
    if (!current_runtime()) {
        record({ { "event", "runtime_notification" }, { "name", notification->name } });
        return;
    }
    auto* args = new NotificationArgs { { { notification_received_table(), "NotificationReceivedEventArgs",
                                             { &IID_ICoreWebView2NotificationReceivedEventArgs } }, 0, {} },
        wide_field(step, "origin"), notification };
    // Decides after all deferrals are complete: the entry for the runtime's own notification
    // follows only if no handler took it over.
    raise("NotificationReceived", args, [args, notification](std::size_t heard) {
        record({ { "event", "NotificationReceived" }, { "name", notification->name }, { "heard", heard },
            { "handled", args->handled != FALSE } });
        if (!args->handled)
            record({ { "event", "runtime_notification" }, { "name", notification->name } });
    });
}

// -- what the client asks of the Windows shell

std::string text_of(wchar_t const* text, std::size_t most)
{
    // For the fixed arrays in the shell's structure, where the text may fill the array without a
    // terminator. The length is limited to the array's size.
    return narrow(std::wstring_view(text, wcsnlen(text, most)));
}

// Whether a notification area can be had: Wine's virtual desktop has one,
// and the script can take it away as a desktop without a taskbar would.
bool g_no_notification_area = false;
// The window and message number with which the client registered its icon. click_notification uses
// them to play the user's click.
HWND g_notification_receiver = nullptr;
UINT g_notification_message = 0;

BOOL WINAPI record_shell_notify_icon(DWORD message, PNOTIFYICONDATAW data)
{
    // In the order of the shell's message numbers, so the message is the index. Numbers beyond the
    // list are logged as "other".
    static char const* const MESSAGES[] = { "add", "modify", "delete", "setfocus", "setversion" };
    Json entry { { "message", message < 5 ? MESSAGES[message] : "other" } };
    if (data) {
        // Each flag says which fields of the structure are valid, so only those are read and
        // logged.
        if (data->uFlags & NIF_INFO) {
            entry["title"] = text_of(data->szInfoTitle, std::size(data->szInfoTitle));
            entry["body"] = text_of(data->szInfo, std::size(data->szInfo));
            entry["balloon_icon"] = data->hBalloonIcon != nullptr;
            entry["user_icon"] = (data->dwInfoFlags & NIIF_USER) != 0;
        }
        if (data->uFlags & NIF_TIP)
            entry["tip"] = text_of(data->szTip, std::size(data->szTip));
        if (data->uFlags & NIF_ICON)
            entry["icon"] = data->hIcon != nullptr;
        // Remembered when the icon is added, and only if the client asked for messages from it.
        if (message == NIM_ADD && (data->uFlags & NIF_MESSAGE)) {
            g_notification_receiver = data->hWnd;
            g_notification_message = data->uCallbackMessage;
        }
    }
    // Answers failure without passing the call on, so the client has to find another way to tell
    // the user.
    if (g_no_notification_area) {
        entry["refused"] = true;
        record_call("Shell_NotifyIconW", std::move(entry));
        return FALSE;
    }
    // This goes to the real function: record_import changes only the import table of the client's
    // program, not the one of this DLL.
    BOOL const done = Shell_NotifyIconW(message, data);
    entry["done"] = done != FALSE;
    record_call("Shell_NotifyIconW", std::move(entry));
    return done;
}

BOOL WINAPI record_flash_window_ex(PFLASHWINFO info)
{
    // The state of the window is logged with the call, as a client is expected to flash a window
    // that the user is not looking at. A null argument is logged as no window and no flags.
    record_call("FlashWindowEx", { { "window_is_client", info && info->hwnd == g_state.parent },
        { "flags", info ? info->dwFlags : 0 }, { "foreground", GetForegroundWindow() == g_state.parent },
        { "minimized", IsIconic(g_state.parent) != FALSE } });
    return FlashWindowEx(info);
}

// The taskbar's object, which Wine has only in part: it records the
// overlay the client sets.
ITaskbarList3Vtbl* taskbar_table()
{
    static auto* table = [] {
        auto* t = stub_table<ITaskbarList3Vtbl>();
        t->HrInit = [](ITaskbarList3*) -> HRESULT {
            record_call("Taskbar.HrInit");
            return S_OK;
        };
        t->SetOverlayIcon = [](ITaskbarList3*, HWND window, HICON icon, LPCWSTR description) -> HRESULT {
            Json entry { { "window_is_client", window == g_state.parent }, { "icon", icon != nullptr },
                { "description", description ? Json(narrow(description)) : Json(nullptr) } };
            ICONINFO info {};
            // The system makes two bitmaps for this query, and the caller has to delete both.
            // Without that each change of the overlay would use up two handles.
            if (icon && GetIconInfo(icon, &info)) {
                BITMAP bitmap {};
                GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
                entry["size"] = { bitmap.bmWidth, bitmap.bmHeight };
                DeleteObject(info.hbmColor);
                DeleteObject(info.hbmMask);
            }
            record_call("Taskbar.SetOverlayIcon", std::move(entry));
            return S_OK;
        };
        return t;
    }();
    return table;
}

HRESULT WINAPI record_co_create_instance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out)
{
    // Only the taskbar's class is replaced; any other goes to the real function with its arguments
    // unchanged.
    if (IsEqualCLSID(clsid, CLSID_TaskbarList)) {
        record_call("CoCreateInstance", { { "class", "TaskbarList" } });
        // One object for the run, so a client that creates the taskbar object again gets the same
        // one.
        static auto* taskbar = new Object { taskbar_table(), "TaskbarList",
            { &IID_ITaskbarList, &IID_ITaskbarList2, &IID_ITaskbarList3 } };
        return query_interface(taskbar, iid, out);
    }
    return CoCreateInstance(clsid, outer, context, iid, out);
}

// Puts `recorder` in the client's import table in place of module!name.
void record_import(char const* module, char const* name, void* recorder)
{
    // With no name, this gives the program that started the process, which is the client and not
    // this DLL.
    auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleW(nullptr));
    HMODULE target = GetModuleHandleA(module);
    void* real = target ? reinterpret_cast<void*>(GetProcAddress(target, name)) : nullptr;
    // Nothing is changed if the module is not loaded or does not export the name.
    if (!base || !real)
        return;
    auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
    auto const* nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
    auto const& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import descriptors end with one whose name is zero. All addresses in them are relative
    // to the base of the program.
    for (auto const* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + directory.VirtualAddress); import->Name; ++import) {
        if (_stricmp(reinterpret_cast<char const*>(base + import->Name), module) != 0)
            continue;
        // The loader has already put the functions' addresses into these slots, so the right one
        // is found by comparing addresses instead of names. A null slot ends the list.
        for (auto* slot = reinterpret_cast<void**>(base + import->FirstThunk); *slot; ++slot) {
            if (*slot != real)
                continue;
            DWORD old = 0;
            // The table may lie in memory that is read-only once the program is loaded, so the
            // slot is made writable for the change and gets its former protection back.
            VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
            *slot = recorder;
            VirtualProtect(slot, sizeof *slot, old, &old);
            return;
        }
    }
}

void record_shell_calls()
{
    static bool done = false;
    // The client may make several environments in a run, but its import table needs changing only
    // once.
    if (std::exchange(done, true))
        return;
    record_import("shell32.dll", "Shell_NotifyIconW", reinterpret_cast<void*>(&record_shell_notify_icon));
    record_import("user32.dll", "FlashWindowEx", reinterpret_cast<void*>(&record_flash_window_ex));
    record_import("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&record_co_create_instance));
}

// The user clicks the notification the client put up, as the system hands
// the click over.
void click_notification()
{
    // The event stands in the low half of the last value and the icon's number, 1, in the high
    // half, the layout of the shell's newer icon messages. If no icon was registered or its window
    // is gone, nothing is sent and the log says so.
    bool const sent = g_notification_receiver && IsWindow(g_notification_receiver)
        && PostMessageW(g_notification_receiver, g_notification_message, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    record({ { "event", "notification_clicked" }, { "sent", sent } });
}

// The last of the three functions that look for a step's action. The result tells whether the
// action was known here.
bool play_current_runtime_step(std::string const& action, Json const& step)
{
    if (action == "context_menu") {
        open_context_menu(step);
    } else if (action == "certificate_error") {
        load_with_bad_certificate(step);
    } else if (action == "launch_scheme") {
        launch_scheme(step);
    } else if (action == "screen_capture") {
        start_screen_capture(step);
    } else if (action == "notification") {
        show_notification(step);
    } else if (action == "close_notification") {
        // The page's close().
        if (g_notification)
            fire(("CloseRequested:" + g_notification->name).c_str(), g_notification, static_cast<IUnknown*>(nullptr));
    } else if (action == "click_notification") {
        click_notification();
    } else if (action == "no_notification_area") {
        g_no_notification_area = true;
    } else if (action == "taskbar_button") {
        // The shell made the window's taskbar button.
        PostMessageW(g_state.parent, RegisterWindowMessageW(L"TaskbarButtonCreated"), 0, 0);
    } else if (action == "title") {
        // The page sets its title.
        g_state.title = wide_field(step, "title");
        // Raised after the title is stored, as the event carries no text and the client has to ask
        // for it.
        fire("DocumentTitleChanged", g_state.web_view, static_cast<IUnknown*>(nullptr));
    } else if (action == "activate_other") {
        // Another program's window takes the front.
        static HWND other = [] {
            WNDCLASSW window_class {};
            window_class.lpfnWndProc = DefWindowProcW;
            window_class.hInstance = this_module();
            window_class.lpszClassName = L"MirteloStandInOtherProgram";
            RegisterClassW(&window_class);
            return CreateWindowExW(0, window_class.lpszClassName, L"Another program", WS_OVERLAPPEDWINDOW, 100, 100, 400, 300,
                nullptr, nullptr, window_class.hInstance, nullptr);
        }();
        ShowWindow(other, SW_SHOWNORMAL);
        // Windows may refuse to change the foreground window, so the log states what is in front
        // afterwards rather than what was asked for.
        SetForegroundWindow(other);
        record({ { "event", "other_window_active" }, { "foreground", GetForegroundWindow() == other } });
    } else if (action == "activate") {
        SetForegroundWindow(g_state.parent);
    } else {
        return false;
    }
    return true;
}

// The client's window as the user sees it, and the engine's view inside it.
void record_window_facts(Json const& step)
{
    HWND const window = g_state.parent;
    auto const style = GetWindowLongPtrW(window, GWL_STYLE);
    RECT rect {};
    GetWindowRect(window, &rect);
    RECT client {};
    GetClientRect(window, &client);
    // The structure's size must be filled in before the call, or the system rejects it. The
    // placement below needs its length for the same reason.
    MONITORINFO monitor { sizeof(MONITORINFO), {}, {}, 0 };
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    WINDOWPLACEMENT placement {};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    auto as_json = [](RECT const& r) { return Json { r.left, r.top, r.right, r.bottom }; };
    // The first visible window of the desktop, from the top: the one the
    // user sees above all others.
    HWND top = GetTopWindow(nullptr);
    // The search goes down from the top of the stacking order and skips hidden windows.
    while (top && !IsWindowVisible(top))
        top = GetWindow(top, GW_HWNDNEXT);
    auto const* controller = g_state.controller;
    // Collects what the system reports about the window beside what the client told the engine, so
    // a test can compare the view's bounds with the client area. WS_CAPTION consists of two bits,
    // so both have to be present for a caption; a window with a plain border has only one of them.
    record({ { "event", "window_facts" }, { "name", step.value("name", "") },
        { "caption", (style & WS_CAPTION) == WS_CAPTION }, { "frame", (style & WS_THICKFRAME) != 0 },
        { "maximized", IsZoomed(window) != FALSE }, { "minimized", IsIconic(window) != FALSE },
        { "rect", as_json(rect) }, { "monitor", as_json(monitor.rcMonitor) }, { "work_area", as_json(monitor.rcWork) },
        { "client", { client.right - client.left, client.bottom - client.top } },
        { "bounds", controller ? as_json(controller->bounds) : Json(nullptr) },
        { "view_visible", controller && controller->visible },
        { "on_top", top == window },
        { "placement", { { "show", placement.showCmd }, { "normal", as_json(placement.rcNormalPosition) },
                           { "restore_to_maximized", (placement.flags & WPF_RESTORETOMAXIMIZED) != 0 } } },
        { "page_full_screen", g_state.full_screen } });
}

void await_event(std::string event, int before, ULONGLONG deadline)
{
    // More entries than before means that it happened. If the count stood at 2 when the step
    // before the wait began and is 3 now, the wait ends at once, even though the event came before
    // the wait was played.
    bool const happened = g_event_counts[event] > before;
    if (happened || GetTickCount64() > deadline) {
        record({ { "event", "awaited" }, { "name", event }, { "waited_out", !happened } });
        g_script_held = false;
        return;
    }
    // Carries the same starting count and deadline into the next look, so the wait does not grow
    // longer with each round.
    post([event, before, deadline] { await_event(event, before, deadline); }, 50);
}

// Steps of these last sections; false for a step they do not know.
bool play_download_or_instance_step(std::string const& action, Json const& step)
{
    if (action == "download") {
        start_download(step);
    } else if (action == "freeze") {
        // A client whose thread is stuck: it answers no message.
        Sleep(step.value("seconds", 30u) * 1000);
    } else if (action == "wait_file") {
        // Set before the first look, because that look may already find the file and release the
        // script.
        g_script_held = true;
        wait_for_file(wide_field(step, "path"));
    } else if (action == "windows") {
        g_script_held = true;
        wait_for_windows(step, GetTickCount64() + step.value("seconds", 60u) * 1000);
    } else if (action == "window_state") {
        // Read at once, without waiting. The step "windows" is the one that waits for something to
        // appear.
        record({ { "event", "window_state" }, { "name", step.value("name", "") }, { "minimized", IsIconic(g_state.parent) != FALSE },
            { "visible", IsWindowVisible(g_state.parent) != FALSE }, { "foreground", GetForegroundWindow() == g_state.parent } });
    } else if (action == "permission") {
        request_permission(step);
    } else if (action == "full_screen") {
        // The page's element goes full screen (a video's button, with the
        // user's click) or leaves it (the page, or Escape).
        if (step.value("on", true)) {
            // Changed before the event, so a handler that asks whether an element is full screen
            // gets yes.
            g_state.full_screen = true;
            fire("ContainsFullScreenElementChanged", g_state.web_view, static_cast<IUnknown*>(nullptr));
        } else {
            end_full_screen(step.value("why", "page").c_str());
        }
        record_window_facts(step);
    } else if (action == "window_facts") {
        record_window_facts(step);
    } else if (action == "new_browser_version") {
        // The runtime installed a newer engine beside the one running; only
        // the environments made from now on run it.
        g_state.browser_version = wide_field(step, "version");
        // Only handlers of the latest environment are called. That environment keeps its own
        // version; the new one applies from the next environment on.
        auto const heard = fire(new_version_event(g_state.environment).c_str(), g_state.environment, static_cast<IUnknown*>(nullptr));
        record({ { "event", "NewBrowserVersionAvailable" }, { "handlers", heard }, { "environment", g_state.environment->number } });
    } else if (action == "await") {
        // Holds the script until the engine has written the named event
        // since the step before this one began, or its seconds are up.
        g_script_held = true;
        // Takes the count from before the previous step, so an event which that step set off at
        // once is not missed.
        await_event(step.value("event", ""), g_counts_at_previous_step[step.value("event", "")],
            GetTickCount64() + step.value("seconds", 60u) * 1000);
    } else {
        return play_current_runtime_step(action, step);
    }
    return true;
}

void play(Json const& step)
{
    auto const action = step.value("do", "");
    // Shifts the two snapshots by one step. When an await step plays after step B, the older
    // snapshot becomes the counts from just before B was played, and anything that B set going
    // counts as new.
    g_counts_at_previous_step = std::exchange(g_counts_at_step, g_event_counts);
    // Logged before it is played, so everything up to the next such entry can be put down to this
    // step, though not with certainty for what was posted with a delay.
    record({ { "step", step } });
    if (action == "navigate") {
        // The response is laid down for the address just before its load, and that load uses it
        // up.
        if (step.contains("http_status"))
            g_state.responses_by_address[wide_field(step, "url")] = { step["http_status"].get<int>(), step.value("body", "") };
        run_navigation(wide_field(step, "url"), { .user_initiated = step.value("user", false), .form = step.value("form", false) });
    } else if (action == "drop") {
        // A file dropped on the view where the page takes no drop: the
        // engine opens it in the main frame, as the user's navigation.
        // Drops reach the view only while external drops are allowed.
        bool const allowed = g_state.controller->external_drop != FALSE;
        record({ { "event", "drop" }, { "allowed", allowed } });
        if (allowed)
            run_navigation(wide_field(step, "url"), { .user_initiated = true });
    } else if (action == "redirect") {
        // Both this and the failure below are entered and then used by the load that follows at
        // once. A load the client refuses leaves its entry in place for the next one.
        g_state.redirects[wide_field(step, "url")] = wide_field(step, "to");
        run_navigation(wide_field(step, "url"), { .user_initiated = step.value("user", false) });
    } else if (action == "fail") {
        g_state.failures[wide_field(step, "url")] = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(step.value("status", 13));
        run_navigation(wide_field(step, "url"), {});
    } else if (action == "beforeunload") {
        // Belongs to the document that shows now. The next committed document resets it.
        g_state.beforeunload = step.value("page", "none");
    } else if (action == "hang") {
        // The request went out on a connection that then died: the
        // navigation starts, and nothing more ever comes of it.
        navigation_may_start(wide_field(step, "url"), false, ++g_state.navigation_id, {});
    } else if (action == "new_window") {
        auto* args = new NewWindowArgs { { new_window_table(), "NewWindowRequestedEventArgs",
                                             { &IID_ICoreWebView2NewWindowRequestedEventArgs } },
            wide_field(step, "url"), FALSE, false, step.value("user", false) ? TRUE : FALSE };
        // The event is over before the entry is written, and a deferral is not on offer here, so
        // the client has to decide within its handler.
        fire("NewWindowRequested", g_state.web_view, args);
        // Unhandled and without a view of the client's own, the engine
        // would open a window of its own for the page.
        record({ { "event", "NewWindowRequested" }, { "uri", step.value("url", "") }, { "handled", args->handled != FALSE },
            { "second_view", !args->handled && !args->new_window_set } });
    } else if (action == "process_failed") {
        auto* args = new ProcessFailedArgs { { process_failed_table(), "ProcessFailedEventArgs",
                                                 { &IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2 } },
            static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(step.value("kind", 1)),
            static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(step.value("reason", 0)) };
        fire("ProcessFailed", g_state.web_view, args);
    } else if (action == "request") {
        request_resource(wide_field(step, "url"), context_named(step.value("context", "document")));
    } else if (action == "key") {
        press_key(step);
    } else if (action == "message" || action == "frame_message") {
        // @KEY@ and @PAGE@ stand for the run's key and the latest
        // document's token; a long message is padded where @PAD@ stands.
        auto json = step.value("json", "");
        auto replace = [&](std::string const& word, std::string const& value) {
            // The search goes on behind the inserted text, so a value that contains the word
            // itself is not replaced again and the loop ends.
            for (auto at = json.find(word); at != std::string::npos; at = json.find(word, at + value.size()))
                json.replace(at, word.size(), value);
        };
        replace("@KEY@", g_state.key);
        replace("@PAGE@", std::to_string(g_state.documents));
        replace("@PAD@", std::string(step.value("pad", 0u), 'x'));
        auto* args = new MessageArgs { { message_table(), "WebMessageReceivedEventArgs", { &IID_ICoreWebView2WebMessageReceivedEventArgs } },
            wide_field(step, "source"), widen(json), std::nullopt };
        // A frame's messages reach only the frame's own channel.
        auto const heard = fire(action == "message" ? "WebMessageReceived" : "FrameWebMessageReceived", g_state.web_view, args);
        // Logged under the same name for a frame's message, where a count of 0 handlers is the
        // expected outcome if the client does not listen to frames.
        record({ { "event", "WebMessageReceived" }, { "handlers", heard } });
        RECT client {};
        GetClientRect(g_state.parent, &client);
        wchar_t title[256] {};
        GetWindowTextW(g_state.parent, title, 256);
        // The window's state right after the handlers, to show what the message made the client do
        // to it.
        record({ { "event", "window" }, { "title", narrow(title) }, { "maximized", IsZoomed(g_state.parent) != FALSE },
            { "minimized", IsIconic(g_state.parent) != FALSE }, { "visible", IsWindowVisible(g_state.parent) != FALSE },
            { "client", { client.right - client.left, client.bottom - client.top } } });
    } else if (action == "show") {
        // What the user does to the client's window: minimize, maximize,
        // restore.
        ShowWindow(g_state.parent, step.value("command", SW_RESTORE));
    } else if (action == "paint") {
        // The page paints, all of it in one colour "#rrggbb".
        auto const color = std::stoul(step.value("color", "#ffffff").substr(1), nullptr, 16);
        // For "#ff8000" the number is 0xff8000, which gives red 255, green 128 and blue 0. The
        // macro is needed because Windows keeps red in the lowest byte, the reverse of the text's
        // order.
        g_state.controller->page = RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
        InvalidateRect(g_state.controller->host, nullptr, FALSE);
    } else if (action == "look") {
        // Where the client area is on the screen, for the test to read its
        // pixels there.
        POINT origin {};
        ClientToScreen(g_state.parent, &origin);
        RECT client {};
        GetClientRect(g_state.parent, &client);
        record({ { "event", "client_area" }, { "name", step.value("name", "") }, { "origin", { origin.x, origin.y } },
            { "client", { client.right - client.left, client.bottom - client.top } } });
    } else if (action == "close") {
        // Posted, so the client receives it from its message loop, as it does when the user closes
        // the window, and not in the middle of this step.
        PostMessageW(g_state.parent, WM_CLOSE, 0, 0);
    } else {
        // Any other action is tried by the two functions for the later sections.
        play_download_or_instance_step(action, step);
    }
    // What the client made of the step while the engine's handlers ran.
    if (step.value("facts", false))
        record_window_facts(step);
}

void next_step()
{
    // A step that waits for the client or the test holds the rest.
    if (g_script_held) {
        // Looks again after 100 ms without touching the script, so the held step's successor stays
        // at the front.
        post(next_step, 100);
        return;
    }
    if (g_state.script.empty())
        return;
    auto step = std::move(g_state.script.front());
    // Removed before it is played, so no step can be played twice.
    g_state.script.pop_front();
    play(step);
    // Scheduled only after the step has been played, and after 250 ms unless the step names
    // another pause. If the step has set the hold, the check at the top takes over from there.
    post(next_step, step.value("pause", 250u));
}

void start_script()
{
    auto const path = environment_variable(L"MIRTELO_STAND_IN_SCRIPT");
    if (path.empty())
        return;
    // Opened in binary mode so the bytes arrive unchanged. A carriage return at the end of a line
    // does no harm, as JSON takes it as white space.
    std::FILE* in = _wfopen(path.c_str(), L"rb");
    if (!in) {
        record({ { "error", "the script cannot be read" } });
        return;
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        text.append(buffer, got);
    std::fclose(in);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // The last line counts even without a line break at its end.
        if (end == std::string::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        // Blank lines are skipped, since parsing one would throw, as it does for any line that is
        // not valid JSON. All lines are parsed before the first step is played.
        if (line.find_first_not_of(" \r\t") != std::string::npos)
            g_state.script.push_back(Json::parse(line));
        start = end + 1;
    }
    next_step();
}

}

// The one export the vendor's loader calls. It frees this DLL as soon as
// the call returns, so the DLL pins itself first: its objects outlive it.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance,
    int runtime_type, PCWSTR user_data_folder, IUnknown* options, IUnknown* completed_handler)
{
    HMODULE pinned = nullptr;
    // The flag for pinning keeps the module loaded until the process ends, however often it is
    // freed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
        reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &pinned);
    Json asked {
        { "check_running_instance", check_running_instance },
        { "runtime_type", runtime_type },
        { "user_data_folder", user_data_folder ? Json(text_of(user_data_folder)) : Json(nullptr) },
        { "options", options != nullptr },
    };
    // What the client asks of the environment, as the engine reads it.
    ICoreWebView2EnvironmentOptions* read = nullptr;
    // Each options interface is asked for separately and may be missing; its entry is then simply
    // absent from the log. The first one gives the browser version that the client expects.
    if (options && SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&read)))) {
        LPWSTR version = nullptr;
        if (SUCCEEDED(read->lpVtbl->get_TargetCompatibleBrowserVersion(read, &version)) && version) {
            asked["target_version"] = text_of(version);
            CoTaskMemFree(version);
        }
        read->lpVtbl->Release(read);
    }
    ICoreWebView2EnvironmentOptions2* read2 = nullptr;
    // Asked for on its own, as an options object may offer the first interface without this one.
    if (options && SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions2, reinterpret_cast<void**>(&read2)))) {
        BOOL exclusive = FALSE;
        if (SUCCEEDED(read2->lpVtbl->get_ExclusiveUserDataFolderAccess(read2, &exclusive)))
            asked["exclusive_user_data_folder_access"] = exclusive != FALSE;
        read2->lpVtbl->Release(read2);
    }
    ++g_state.environments_created;
    asked["count"] = g_state.environments_created;
    // Whether the user could see the window while its engine was made.
    asked["window_minimized"] = g_state.parent && IsIconic(g_state.parent);
    // Logged before the arguments are checked, so even a call that fails below leaves its trace.
    record_call("CreateWebViewEnvironmentWithOptionsInternal", std::move(asked));
    // Done here, because the client makes this call before it has a view, and so before any of the
    // scripted steps that the shell recorders serve.
    record_shell_calls();
    if (!completed_handler)
        return E_POINTER;
    IUnknown* handler = nullptr;
    // Asks for the exact handler interface, so that complete finds Invoke in the expected slot.
    // The query also gives a reference, which is released once the handler has been called.
    if (FAILED(completed_handler->lpVtbl->QueryInterface(completed_handler,
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, reinterpret_cast<void**>(&handler))))
        return E_NOINTERFACE;
    // The number and the version are fixed at this moment; a version installed later does not
    // change them.
    g_state.environment = new Environment { { environment_table(), "Environment", { &IID_ICoreWebView2Environment } },
        g_state.environments_created, g_state.browser_version };
    // The client hears of its environment from its own message loop, after this call has returned
    // success.
    post([handler] {
        complete(handler, S_OK, reinterpret_cast<ICoreWebView2Environment*>(static_cast<Object*>(g_state.environment)));
        handler->lpVtbl->Release(handler);
    });
    return S_OK;
}
