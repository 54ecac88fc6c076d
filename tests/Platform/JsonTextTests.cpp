/*
 * Checks that compactJsonText matches the library's compact dump byte for byte. The inputs are
 * strings with escapes, an embedded NUL and broken UTF-8, used both as values and as keys, plus
 * scalars at their limits and nested containers. It also checks that appendJsonString escapes '/'
 * only when asked.
 */
#include "Platform/JsonText.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using nlohmann::json;

std::string libraryText(const json& value)
{
    // Indent -1 writes no whitespace, false keeps non-ASCII as raw UTF-8, and the replace handler
    // writes invalid UTF-8 as U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(JsonTextTest, WritesWhatTheLibraryWrites)
{
    const std::string texts[] = {
        "",
        "plain /path/to/file.txt",
        "quote \" backslash \\ slash /",
        "controls \b\f\n\r\t \x01\x1f end",
        std::string("nul \0 inside", 12),
        "\x7f del",
        "é 日本 😀",
        "not UTF-8 \xff\xfe",
        "cut short \xc3",
        "overlong \xc0\xaf",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(compactJsonText(json(text)), libraryText(json(text)));
        // As keys too, where a map of file names meets them.
        const json keyed = {{text, text}, {"z", 1}};
        EXPECT_EQ(compactJsonText(keyed), libraryText(keyed));
    }
    const json values[] = {
        json::object(),
        json::array(),
        nullptr,
        true,
        false,
        0,
        -42,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.5,
        1e300,
        json::parse(R"({"badges":{"/home/a b/x.txt":"synced","/y":"error"},"limit":0,
                        "list":["a",1,[true,null],{}],"syncDir":"/home/ada/Corvane"})"),
    };
    for (const json& value : values) {
        SCOPED_TRACE(libraryText(value));
        EXPECT_EQ(compactJsonText(value), libraryText(value));
    }
}

TEST(JsonTextTest, EscapesTheSlashOnlyWhenAsked)
{
    std::string out;
    appendJsonString(out, "/a/\"b\"\n");
    appendJsonString(out, "/a/\"b\"\n", true);
    // Both calls append to one string with no separator between them. Only the second writes '/'
    // as "\/".
    EXPECT_EQ(out, R"("/a/\"b\"\n""\/a\/\"b\"\n")");
}

}  // namespace
}  // namespace corvane
