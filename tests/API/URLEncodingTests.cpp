/*
 * Tests the percent-encoding sets, the request-URL and path checks, and the parts of APIClient and
 * APIError that need no server: how the base URL is trimmed, how the token is stored, and that a
 * bad address fails every operation with invalidURL.
 */
#include "API/URLEncoding.h"

#include <string>

#include <gtest/gtest.h>

#include "API/APIClient.h"
#include "API/APIError.h"

namespace corvane {
namespace {

struct EncodingCase {
    std::string input;
    std::string query;
    std::string path;
};

TEST(URLEncodingTest, QueryAndPathSets)
{
    // The two sets differ only in ';' and '?', which the query keeps and the path encodes. Both
    // keep '/', ':', '@', the sub-delimiters and "..". Both encode '#', '%', space, the other
    // ASCII punctuation and every byte outside printable ASCII as uppercase %XX, with UTF-8 text
    // encoded byte by byte. The embedded NUL needs the length-taking string constructor.
    const EncodingCase cases[] = {
        {"", "", ""},
        {"abcXYZ019-._~", "abcXYZ019-._~", "abcXYZ019-._~"},
        {"a b", "a%20b", "a%20b"},
        {"a&b=c+d", "a&b=c+d", "a&b=c+d"},
        {"!$'()*,", "!$'()*,", "!$'()*,"},
        {"x;y", "x;y", "x%3By"},
        {"p/q", "p/q", "p/q"},
        {"what?", "what?", "what%3F"},
        {":@", ":@", ":@"},
        {"#frag", "%23frag", "%23frag"},
        {"100%", "100%25", "100%25"},
        {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"é", "%C3%A9", "%C3%A9"},
        {"😀", "%F0%9F%98%80", "%F0%9F%98%80"},
        {std::string("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
        {"../x", "../x", "../x"},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(percentEncodeQuery(c.input), c.query) << c.input;
        EXPECT_EQ(percentEncodePath(c.input), c.path) << c.input;
    }
}

TEST(URLEncodingTest, RequestURLValidity)
{
    // Valid means an absolute URL with a scheme and a non-empty host, bracketed IPv6 included.
    // Every other character must be allowed as it stands or written as a complete %XX escape.
    // Spaces, braces, '|', raw non-ASCII and control characters fail.
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8080/api/folders", true},
        {"https://sync.example.com/api/folders?parent_id=a&b=c", true},
        {"http://localhost:8080/api/sync/events?since=1&folder_ids=a,b", true},
        {"http://h/api/x%20y", true},
        {"http://[::1]:8080/api", true},
        {"/api/folders", false},
        {"", false},
        {"not a url/api/folders", false},
        {"http:///api/folders", false},
        {"http://h/api/a b", false},
        {"http://h/api/%zz", false},
        {"http://h/api/%4", false},
        {"http://h/api/{id}", false},
        {"http://h/api/é", false},
        {"http://h/api/a|b", false},
        {"http://h/api/\n", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidRequestURL(text), valid) << text;
    }
}

TEST(URLEncodingTest, AnAddressCheckedOnceAndAPathCheckedAloneJudgeAsTheWholeURL)
{
    const std::string bases[] = {"http://127.0.0.1:8080",
                                 "https://sync.example.com",
                                 "http://[::1]",
                                 "http://h/prefix",
                                 "http://",
                                 "http:",
                                 "h",
                                 "http://h/%4",
                                 "http://h:8080/a b",
                                 "http://h?q=1",
                                 ""};
    const std::string paths[] = {"/api/folders", "/api/sync/events?since=1&folder_ids=a,b",
                                 "/api/x%20y",   "/api/%zz",
                                 "/api/%4",      "/api/a b",
                                 "/api/{id}",    "/api/é",
                                 "/api/\n",      "/api/[x]#f"};
    for (const std::string& base : bases) {
        for (const std::string& path : paths) {
            // Across the 11 bases and 10 paths (110 pairs), checking the base with a slash
            // appended and the path alone must give the same answer as checking the joined URL. So
            // an address can be checked once and each path on its own.
            EXPECT_EQ(isValidRequestURL(base + "/") && isValidRequestPath(path),
                      isValidRequestURL(base + path))
                << base << path;
        }
    }
}

TEST(APIClientUnitTest, OneTrailingSlashIsDropped)
{
    // Only one trailing slash is dropped and nothing is trimmed. "//" keeps one slash, surrounding
    // spaces keep the slash they hide, and "/" becomes empty.
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:8080/", "http://h:8080"},
        {"http://h:8080//", "http://h:8080/"},
        {"http://h:8080", "http://h:8080"},
        {" http://h:8080/ ", " http://h:8080/ "},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [given, kept] : cases) {
        EXPECT_EQ(APIClient(given).baseURL(), kept) << given;
    }
}

TEST(APIClientUnitTest, TokenStartsAbsentAndEmptyIsPresent)
{
    APIClient client("http://127.0.0.1:1");
    // The token is optional, so an empty token counts as set and is distinct from none.
    EXPECT_EQ(client.token(), std::nullopt);
    client.setToken("");
    EXPECT_EQ(client.token(), std::optional<std::string>(""));
    client.setToken(std::nullopt);
    EXPECT_EQ(client.token(), std::nullopt);
}

TEST(APIClientUnitTest, InvalidAddressFailsEveryOperationBeforeSending)
{
    // None of these has a scheme followed by "//" and a host, so every client here has an invalid
    // base.
    for (const std::string base : {"", "not a url", "http:", "localhost:8080"}) {
        APIClient client(base);
        const auto expectInvalid = [&](const auto& operation) {
            try {
                operation();
                ADD_FAILURE() << "no error for " << base;
            } catch (const APIError& error) {
                EXPECT_EQ(error.kind(), APIError::Kind::invalidURL) << base;
                EXPECT_EQ(error.localizedDescription(), "Invalid URL");
            } catch (const std::exception& error) {
                ADD_FAILURE() << base << ": " << error.what();
            }
        };
        expectInvalid([&] { client.sendCode("a@b"); });
        expectInvalid([&] { client.verify("a@b", "123456"); });
        expectInvalid([&] { client.listFolders(); });
        expectInvalid([&] { client.createFolder("n"); });
        expectInvalid([&] { client.getFolderTree("f"); });
        expectInvalid([&] { client.listFiles("f"); });
        expectInvalid([&] { client.uploadInit({"/a", "f", "h", 1, 0}); });
        expectInvalid([&] { client.listEvents(std::nullopt, {}); });
        expectInvalid([&] { client.deleteFile("/a", "f"); });
        expectInvalid([&] { client.uploadChunk("u", "data"); });
        // These paths do not exist, yet the error is still invalidURL. So the address is checked
        // before any file is touched.
        expectInvalid([&] { client.uploadChunkFromFile("u", "/nonexistent"); });
        expectInvalid([&] { client.download("h"); });
        expectInvalid([&] { client.downloadToFile("h", "/nonexistent/dir/file"); });
    }
}

TEST(APIErrorTest, Descriptions)
{
    // serverError returns its message unchanged, even when empty. The other kinds carry fixed
    // texts.
    EXPECT_EQ(APIError::serverError("Folder not found").localizedDescription(), "Folder not found");
    EXPECT_EQ(APIError::serverError("").localizedDescription(), "");
    EXPECT_EQ(APIError::requestFailed().localizedDescription(), "Request failed");
    EXPECT_EQ(APIError::unauthorized().localizedDescription(),
              "Session expired, please log in again");
    EXPECT_EQ(APIError::invalidURL().localizedDescription(), "Invalid URL");
}

}  // namespace
}  // namespace corvane
