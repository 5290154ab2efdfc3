/*
 * Turns request paths into asset keys, looks them up in a fixed table and unpacks the entry found.
 * AssetStore::resolve runs the whole route: request_path_to_key normalizes the request, find tries
 * the key and its fallbacks, and brotli_decode unpacks the first hit; get skips the path handling
 * and takes an exact key. A missing asset is an empty optional and a damaged one an error, so
 * callers must test for both. The store holds only a view of its table, which must outlive it.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace mirtelo {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as they are, the way URL decoders commonly treat
// them; they then simply match no asset.
std::string percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the very end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a "/", which later splits components like a
                // literal one.
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    return decoded;
}

// Only the every-page list and the per-page lists would go here; the client
// sets no content security policy, so they hold nothing.
constexpr std::array<std::string_view, 0> GLOBAL_CSP_HASHES {};

}

std::string request_path_to_key(std::string_view request_path)
{
    // This runs before decoding, so "/" becomes empty and ends up as "/index.html".
    if (!request_path.empty() && request_path.back() == '/')
        request_path.remove_suffix(1);
    auto path = percent_decode(request_path);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    // Empty and "." components vanish, as they do when a path is split into
    // its components; everything else is kept and joined back with "/".
    std::string key;
    std::size_t start = 0;
    // The bound includes path.size() because a path ending in "/" leaves start there, for one last
    // empty component. A ".." is kept as ordinary text.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string::npos ? path.size() : slash;
        std::string_view component(path.data() + start, end - start);
        if (!component.empty() && component != ".") {
            key += '/';
            key += component;
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // "//" and "/." lose all their components and give "/".
    return key.empty() ? std::string("/") : key;
}

Result<Bytes> brotli_decode(std::span<std::uint8_t const> stored)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return make_error("brotli: out of memory");

    Bytes output;
    std::size_t available_in = stored.size();
    std::uint8_t const* next_in = stored.data();
    std::array<std::uint8_t, 16384> chunk {};
    while (true) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Copied before the status is looked at, since the call that reports success may also have
        // produced the last bytes.
        output.insert(output.end(), chunk.data(), next_out);
        switch (status) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (available_in != 0)
                return make_error("brotli: stray bytes after the end of the stream");
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        // The first call was already offered the whole input, so wanting more means the stream
        // stops short.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            return make_error("brotli: the stream is truncated");
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return make_error(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

AssetEntry const* AssetStore::find(std::string_view key) const
{
    // The first entry wins if a key occurs twice; the pointer returned points into the table
    // itself.
    for (auto const& entry : m_entries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

Result<std::optional<Bytes>> AssetStore::get(std::string_view key) const
{
    auto const* entry = find(key);
    if (!entry)
        return std::optional<Bytes> {};
    auto content = brotli_decode(entry->stored);
    if (!content)
        return make_error("asset \"" + std::string(key) + "\" is damaged: " + content.error().message);
    return std::optional<Bytes>(std::move(content).value());
}

Result<std::optional<ServedAsset>> AssetStore::resolve(std::string_view request_path) const
{
    auto key = request_path_to_key(request_path);
    // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html", so an
    // unknown path gets the start page if the table has one.
    std::string const candidates[] = { key, key + ".html", key + "/index.html", "/index.html" };
    for (auto const& candidate : candidates) {
        auto const* entry = find(candidate);
        if (!entry)
            continue;
        // A damaged entry ends the search with an error instead of falling through to the next
        // candidate.
        auto content = brotli_decode(entry->stored);
        if (!content)
            return make_error("asset \"" + candidate + "\" is damaged: " + content.error().message);
        return std::optional<ServedAsset>(ServedAsset { entry->key, entry->mime_type, std::move(content).value() });
    }
    return std::optional<ServedAsset> {};
}

std::vector<std::string_view> AssetStore::csp_hashes(std::string_view) const
{
    return { GLOBAL_CSP_HASHES.begin(), GLOBAL_CSP_HASHES.end() };
}

}
