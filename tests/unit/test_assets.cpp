/*
 * Checks how request paths become asset keys and how the built-in table answers them.
 * request_path_to_key normalises a path into a key; AssetStore::get takes a finished key and
 * matches it exactly, while resolve takes the raw path and falls back to the start page when no
 * asset matches. Both return two layers: the outer one tells an error from an answer, the inner
 * one an asset from nothing. The last test builds its own stores over damaged copies of a built-in
 * stream.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace mirtelo;

namespace {

// A file that cannot be opened records a failure without stopping the test and yields empty bytes,
// so the caller's comparison then runs against nothing.
Bytes read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct PathCase {
    char const* request_path;
    char const* key;
};

class RequestPathToKey : public testing::TestWithParam<PathCase> { };

TEST_P(RequestPathToKey, Maps)
{
    EXPECT_EQ(request_path_to_key(GetParam().request_path), GetParam().key) << GetParam().request_path;
}

// The start page replaces only an empty path or a bare slash before decoding: "/" gives
// "/index.html", but "%2F" decodes to "/" and stays that. Escapes are decoded once, in either hex
// case, and malformed ones stay literal, so "/%41%" becomes "/A%". Repeated and trailing slashes
// and "." segments vanish, while ".." is kept as an ordinary segment.
INSTANTIATE_TEST_SUITE_P(Table, RequestPathToKey, testing::Values(
    PathCase { "", "/index.html" },
    PathCase { "/", "/index.html" },
    PathCase { "/index.html", "/index.html" },
    PathCase { "/logo.png", "/logo.png" },
    PathCase { "/logo.png/", "/logo.png" },
    PathCase { "/logo.png//", "/logo.png" },
    PathCase { "/Logo.PNG", "/Logo.PNG" },
    PathCase { "/%6Cogo.png", "/logo.png" },
    PathCase { "/%6cogo%2Epng", "/logo.png" },
    PathCase { "/a%2Fb", "/a/b" },
    PathCase { "/%41%", "/A%" },
    PathCase { "/%zz", "/%zz" },
    PathCase { "/%4", "/%4" },
    PathCase { "/%20x", "/ x" },
    PathCase { "/docs/", "/docs" },
    PathCase { "/docs/guide", "/docs/guide" },
    PathCase { "//double//slash", "/double/slash" },
    PathCase { "/./logo.png", "/logo.png" },
    PathCase { "/../logo.png", "/../logo.png" },
    PathCase { "%2F", "/" },
    PathCase { "logo.png", "/logo.png" }));

TEST(BuiltInAssets, TableOrderKeysAndMimeTypes)
{
    auto store = AssetStore::built_in();
    auto entries = store.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].key, "/index.html");
    EXPECT_EQ(entries[0].mime_type, "text/html; charset=utf-8");
    EXPECT_EQ(entries[1].key, "/logo.png");
    EXPECT_EQ(entries[1].mime_type, "image/png");
}

TEST(BuiltInAssets, EachDecompressesToItsSourceFileEveryTime)
{
    auto store = AssetStore::built_in();
    struct {
        char const* key;
        std::string file;
    } const sources[] = {
        { "/index.html", MIRTELO_UI_INDEX },
        { "/logo.png", std::string(MIRTELO_UI_SOURCE_DIR) + "/logo.png" },
    };
    for (auto const& source : sources) {
        auto expected = read_file(source.file);
        // The second round shows that reading an asset leaves the store able to give the same
        // bytes again.
        for (int round = 0; round < 2; ++round) {
            auto content = store.get(source.key);
            ASSERT_TRUE(content.has_value()) << content.error().message;
            ASSERT_TRUE(content->has_value()) << source.key;
            EXPECT_EQ(**content, expected) << source.key;
        }
        EXPECT_LT(store.find(source.key)->stored.size(), expected.size()) << "stored compressed";
    }
}

TEST(BuiltInAssets, MissingKeyIsNothingNotAnError)
{
    auto store = AssetStore::built_in();
    // These are near misses that resolve would still answer: get neither normalises the key nor
    // falls back.
    for (auto key : { "/", "/LOGO.png", "index.html", "/index.htm", "/logo.png/" }) {
        auto content = store.get(key);
        ASSERT_TRUE(content.has_value()) << key;
        EXPECT_FALSE(content->has_value()) << key;
    }
}

TEST(BuiltInAssets, ResolveFallsBackToTheStartPage)
{
    auto store = AssetStore::built_in();
    struct {
        char const* path;
        char const* served_key;
    } const cases[] = {
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/index.html", "/index.html" },
        { "/index", "/index.html" },
        { "/logo.png", "/logo.png" },
        { "/logo.png/", "/logo.png" },
        { "/%6Cogo.png", "/logo.png" },
        { "/LOGO.PNG", "/index.html" },
        { "/Logo.png", "/index.html" },
        { "/missing", "/index.html" },
        { "/deep/er/path.js", "/index.html" },
    };
    for (auto const& c : cases) {
        auto served = store.resolve(c.path);
        ASSERT_TRUE(served.has_value()) << served.error().message;
        ASSERT_TRUE(served->has_value()) << c.path;
        EXPECT_EQ((*served)->key, c.served_key) << c.path;
        // The content must equal what get returns for the key reported, so a fallback cannot carry
        // one asset's key with another's bytes.
        EXPECT_EQ((*served)->content, **store.get(c.served_key)) << c.path;
    }
}

TEST(BuiltInAssets, NoContentSecurityHashes)
{
    auto store = AssetStore::built_in();
    EXPECT_TRUE(store.csp_hashes("/index.html").empty());
}

// A table whose stored bytes are damaged in the ways a bad build or a
// patched binary could damage them.
TEST(AssetStore, DamagedStreamIsAnErrorNeverAPartialAnswer)
{
    auto good = AssetStore::built_in().find("/logo.png")->stored;
    Bytes const original(good.begin(), good.end());

    // Brotli carries no checksum, so damage is caught only where it breaks
    // the stream's structure: here the first meta-block header.
    Bytes flipped = original;
    // Byte 0 stays intact and bytes 1 to 8 are inverted in part, so the damage begins just after
    // the start of the stream.
    for (std::size_t i = 1; i < 9; ++i)
        flipped.at(i) ^= 0xA5;
    Bytes truncated(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(original.size() / 2));
    // The stream itself is complete here; one extra byte after its end must still be refused.
    Bytes trailing = original;
    trailing.push_back(0);
    Bytes const garbage { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
    Bytes const empty {};

    struct {
        char const* name;
        Bytes const& stored;
    } const cases[] = {
        { "flipped", flipped }, { "truncated", truncated }, { "trailing", trailing },
        { "garbage", garbage }, { "empty", empty },
    };
    for (auto const& c : cases) {
        // The damaged bytes stand under the start page's key because resolve falls back to it, so
        // "/anything" meets the same damage as the direct get.
        AssetEntry const table[] = { { "/index.html", c.stored, "text/html; charset=utf-8" } };
        AssetStore store(table);
        auto content = store.get("/index.html");
        ASSERT_FALSE(content.has_value()) << c.name;
        EXPECT_NE(content.error().message.find("/index.html"), std::string::npos) << content.error().message;
        EXPECT_FALSE(store.resolve("/anything").has_value()) << c.name;
    }
}

}
