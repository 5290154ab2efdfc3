#pragma once

// The built-in asset table: the start page and its logo, compiled into the
// executable as brotli streams and unpacked afresh on every lookup, so the
// process never holds a decompressed copy it does not hand out.

#include "result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirtelo {

struct AssetEntry {
    std::string_view key;       // absolute path, matched byte for byte
    std::span<std::uint8_t const> stored; // one brotli stream
    std::string_view mime_type; // what the shell serves it as
};

using Bytes = std::vector<std::uint8_t>;

struct ServedAsset {
    std::string_view key;
    std::string_view mime_type;
    Bytes content;
};

// Steps 1 to 4 of turning a request path on the built-in content origin
// into an asset key: one trailing "/" removed, percent-escapes decoded, the
// empty path made "index.html", components joined under a leading "/".
std::string request_path_to_key(std::string_view request_path);

// Decodes one complete brotli stream. A stream that is corrupt, truncated
// or followed by stray bytes is an error, never a partial answer.
Result<Bytes> brotli_decode(std::span<std::uint8_t const> stored);

class AssetStore {
public:
    explicit AssetStore(std::span<AssetEntry const> entries)
        : m_entries(entries)
    {
    }

    // The table compiled into this executable.
    static AssetStore built_in();

    std::span<AssetEntry const> entries() const { return m_entries; }
    AssetEntry const* find(std::string_view key) const;

    // The decompressed bytes of the asset with exactly this key; nothing
    // when there is no such entry, an error when its stored bytes are bad.
    Result<std::optional<Bytes>> get(std::string_view key) const;

    // The request path mapped to a key, then the first of: that key, the key
    // with ".html", the key with "/index.html", "/index.html".
    Result<std::optional<ServedAsset>> resolve(std::string_view request_path) const;

    // Content-security hashes for an HTML asset: the every-page list and the
    // page's own list. The client sets no content security policy, so both
    // are empty; the lookup exists so a policy can be added in one place.
    std::vector<std::string_view> csp_hashes(std::string_view key) const;

private:
    std::span<AssetEntry const> m_entries;
};

}
