#pragma once

// The few COM helpers the WebView2 backend needs, since mingw-w64 has no
// WRL: an owning interface pointer, completion and event handlers made from
// lambdas, and the rule that no C++ exception leaves a COM callback.

#include "runtime/fatal.hpp"
#include "shell/guarded.hpp"

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace mirtelo::shell::win32 {

// Runs the body of a COM callback through the shell's one guard; the
// engine is told that the callback succeeded.
template<typename F>
HRESULT guarded_callback(char const* where, F&& body) noexcept
{
    guarded(where, std::forward<F>(body));
    return S_OK;
}

// Holds one reference; the pointer may be null.
template<typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) { }
    // Takes over a reference the caller already owns.
    static ComPtr adopt(T* pointer)
    {
        ComPtr owned;
        owned.m_pointer = pointer;
        return owned;
    }
    ComPtr(ComPtr const& other)
        : m_pointer(other.m_pointer)
    {
        if (m_pointer)
            m_pointer->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept
        : m_pointer(std::exchange(other.m_pointer, nullptr))
    {
    }
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(m_pointer, other.m_pointer);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset()
    {
        if (auto* pointer = std::exchange(m_pointer, nullptr))
            pointer->Release();
    }
    T* get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }
    // For out-parameters: drops the old reference first.
    T** put()
    {
        reset();
        return &m_pointer;
    }

    // A new reference to the same object through another of its interfaces,
    // or null when it has none.
    template<typename U>
    ComPtr<U> query(IID const& iid) const
    {
        ComPtr<U> other;
        if (m_pointer)
            m_pointer->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    T* m_pointer { nullptr };
};

// A string the callee allocated with CoTaskMemAlloc.
class CoTaskString {
public:
    CoTaskString() = default;
    ~CoTaskString() { CoTaskMemFree(m_text); }
    CoTaskString(CoTaskString const&) = delete;
    CoTaskString& operator=(CoTaskString const&) = delete;
    LPWSTR* put()
    {
        CoTaskMemFree(m_text);
        m_text = nullptr;
        return &m_text;
    }
    std::wstring text() const { return m_text ? std::wstring(m_text) : std::wstring(); }

private:
    LPWSTR m_text { nullptr };
};

// One WebView2 handler interface (a single Invoke) backed by a callable.
// Each instance starts with one reference, which make_handler hands over.
// COM interfaces have no virtual destructor: objects end through Release,
// which deletes the most derived type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template<typename Interface, typename Function, typename... Args>
class Handler final : public Interface {
public:
    Handler(IID const& iid, char const* where, Function function)
        : m_iid(iid)
        , m_where(where)
        , m_function(std::move(function))
    {
    }
    virtual ~Handler() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, m_iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG const left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override
    {
        return guarded_callback(m_where, [&] { m_function(args...); });
    }

private:
    IID const& m_iid;
    char const* m_where;
    Function m_function;
    std::atomic<ULONG> m_references { 1 };
};
#pragma GCC diagnostic pop

template<typename Interface, typename... Args, typename Function>
ComPtr<Interface> make_handler(IID const& iid, char const* where, Function function)
{
    return ComPtr<Interface>::adopt(new Handler<Interface, Function, Args...>(iid, where, std::move(function)));
}

}
