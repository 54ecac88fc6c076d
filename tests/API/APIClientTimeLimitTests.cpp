// How long a request may take and how much a download may write: a server that stalls, trickles
// or never stops sending cannot hold a request for ever or fill the disk, a request can be
// cancelled at once, and a failure reads as a short sentence of our own. The limits are scaled
// down here; the product's are a minute.

#include "API/APIClient.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "API/RequestCancelled.h"
#include "API/TransportError.h"
#include "CannedHttpServer.h"
#include "support/ClosedPort.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Connection = test::CannedHttpServer::Connection;
using Clock = std::chrono::steady_clock;

// A deadline of 300 ms and a floor of 1 KiB/s over 200 ms windows.
const RequestTimeouts kQuick{300ms, 1024, 200ms};
const std::string kHash(64, 'a');

std::string head(const std::string& extra = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + extra +
           "Connection: close\r\n\r\n";
}

std::string withLength(std::size_t length)
{
    return head("Content-Length: " + std::to_string(length) + "\r\n");
}

// Sends `piece` every `interval` until the client goes (or `limit` pieces went).
void trickle(Connection& connection, const std::string& piece, std::chrono::milliseconds interval,
             int limit = 100000)
{
    for (int i = 0; i < limit && connection.send(piece) && connection.pause(interval); ++i) {
    }
}

// What a call threw, and how long it took.
struct Outcome {
    std::string error;  // empty: no error
    Clock::duration took{};
};

Outcome run(const std::function<void()>& call)
{
    const auto start = Clock::now();
    Outcome outcome;
    try {
        call();
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.took = Clock::now() - start;
    return outcome;
}

class APIClientTimeLimits : public testing::Test {
protected:
    std::filesystem::path target() const { return files.path() / "download.bin"; }

    test::TempHome home;
    test::TempDir files;
};

TEST_F(APIClientTimeLimits, AJSONRequestEndsAtItsDeadlineHoweverTheServerStalls)
{
    const std::vector<std::pair<std::string, test::CannedHttpServer::Streamer>> servers = {
        {"silent", [](const std::string&, Connection& connection) { connection.pause(10s); }},
        // 100 bytes a second: far above libcurl's own low-speed rule.
        {"trickling",
         [](const std::string&, Connection& connection) {
             connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[");
             trickle(connection, " ", 10ms);
         }},
        {"slow head",
         [](const std::string&, Connection& connection) {
             trickle(connection, "HTTP/1.1 200 OK\r\nX-Pad: ", 0ms, 1);
             trickle(connection, "a", 10ms);
         }},
    };
    for (const auto& [name, streamer] : servers) {
        SCOPED_TRACE(name);
        test::CannedHttpServer server(streamer);
        APIClient client(server.baseURL(), kQuick);
        const Outcome listed = run([&] { client.listFolders(); });
        EXPECT_EQ(listed.error, "The server did not answer in time");
        EXPECT_GE(listed.took, 250ms);
        EXPECT_LT(listed.took, 3s);
        const Outcome posted = run([&] { client.createFolder("Docs"); });
        EXPECT_EQ(posted.error, "The server did not answer in time");
    }
}

TEST_F(APIClientTimeLimits, AContentTransferUnderTheFloorFailsAndOneAboveItGoesThrough)
{
    // 100 bytes a second: a trickle that never meets the floor.
    test::CannedHttpServer trickling([](const std::string&, Connection& connection) {
        connection.send(withLength(1000000));
        trickle(connection, "x", 10ms);
    });
    APIClient slow(trickling.baseURL(), kQuick);
    const Outcome download = run([&] { slow.downloadToFile(kHash, target()); });
    EXPECT_EQ(download.error, "The transfer was too slow and was stopped");
    EXPECT_LT(download.took, 3s);
    EXPECT_FALSE(std::filesystem::exists(target()));
    EXPECT_EQ(run([&] { slow.download(kHash); }).error,
              "The transfer was too slow and was stopped");

    // The body is taken, and then no answer comes.
    test::CannedHttpServer silent(
        [](const std::string&, Connection& connection) { connection.pause(10s); });
    APIClient unanswered(silent.baseURL(), kQuick);
    EXPECT_EQ(run([&] { unanswered.uploadChunk("u", std::string(100, 'u')); }).error,
              "The transfer was too slow and was stopped");

    // About 10 KiB a second for 600 ms: slow, but above the floor in every window.
    test::CannedHttpServer steady([](const std::string&, Connection& connection) {
        connection.send(withLength(12 * 512));
        trickle(connection, std::string(512, 's'), 50ms, 12);
    });
    APIClient client(steady.baseURL(), kQuick);
    std::string sha256;
    EXPECT_EQ(client.downloadToFile(kHash, target(), sha256), 12u * 512);
}

TEST_F(APIClientTimeLimits, TimeTheCallerHoldsTheBytesDoesNotCountAgainstTheFloor)
{
    // A server well above the floor; the caller holds its first piece for longer than a window,
    // as the user's bandwidth limit does when it paces a transfer below the floor.
    test::CannedHttpServer steady([](const std::string&, Connection& connection) {
        connection.send(withLength(30 * 100));
        trickle(connection, std::string(100, 'p'), 10ms, 30);
    });
    APIClient client(steady.baseURL(), kQuick);
    std::string sha256;
    bool held = false;
    const auto holdFirstPiece = [&](std::uint64_t) {
        if (!std::exchange(held, true)) {
            std::this_thread::sleep_for(250ms);
        }
    };
    const Outcome download = run(
        [&] { client.downloadToFile(kHash, target(), sha256, DownloadLimits{}, holdFirstPiece); });
    EXPECT_EQ(download.error, "");
    EXPECT_EQ(test::fileContents(target()).size(), 30u * 100);
}

TEST_F(APIClientTimeLimits, CancellingEndsEveryRequestUnderWayAtOnceAndLaterOnesGoAhead)
{
    // Everything hangs but the file list, which answers at once.
    test::CannedHttpServer server([](const std::string& target, Connection& connection) {
        if (target.starts_with("/api/files")) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]");
            return;
        }
        connection.pause(30s);
    });
    APIClient client(server.baseURL());  // the product's minute-long limits
    const std::vector<std::function<void()>> calls = {
        [&] { client.listFolders(); },
        [&] { client.createFolder("Docs"); },
        [&] { client.uploadChunk("u", "data"); },
        [&] { client.downloadToFile(kHash, target()); },
    };
    std::vector<std::future<std::string>> running;
    for (const auto& call : calls) {
        running.push_back(std::async(std::launch::async, [&call] {
            try {
                call();
            } catch (const RequestCancelled& cancelled) {
                return std::string("cancelled: ") + cancelled.what();
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
            return std::string("no error");
        }));
    }
    std::this_thread::sleep_for(200ms);  // every request is on its way
    const auto cancelled = Clock::now();
    client.cancelRequestsInFlight();
    for (auto& call : running) {
        EXPECT_EQ(call.get(), "cancelled: Request cancelled");
    }
    EXPECT_LT(Clock::now() - cancelled, 500ms);
    EXPECT_FALSE(std::filesystem::exists(target()));

    EXPECT_TRUE(client.listFiles("f").empty());
}

TEST_F(APIClientTimeLimits, ADownloadStopsAsSoonAsItPassesTheSizeAnnouncedForIt)
{
    constexpr std::size_t kPiece = 64 * 1024;
    struct Case {
        std::string name;
        std::string answerHead;
        std::optional<std::uint64_t> size;
        std::string error;            // empty: the download succeeds
        std::uint64_t writtenAtMost;  // bytes the download may write
    };
    const std::vector<Case> cases = {
        {"endless, record size 10", head(), 10, "The server sent more than the announced 10 bytes",
         10},
        {"longer length than the record", withLength(100 * kPiece), 10,
         "The server sent more than the announced 10 bytes", 0},
        // Without a size of its own, the answer's length bounds it.
        {"endless past its length", withLength(50), std::nullopt, "", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::uint64_t> sent{0};
        test::CannedHttpServer server([&](const std::string&, Connection& connection) {
            connection.send(c.answerHead);
            // 256 MiB at most, without end as far as the client can tell.
            for (int i = 0; i < 4096 && connection.send(std::string(kPiece, 'x')); ++i) {
                sent += kPiece;
            }
        });
        APIClient client(server.baseURL(), kQuick);
        std::uint64_t written = 0;
        DownloadLimits limits{c.size, [&](std::uint64_t bytes) { written += bytes; }};
        std::string sha256;
        const Outcome outcome =
            run([&] { client.downloadToFile(kHash, target(), sha256, limits); });
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(std::filesystem::exists(target()), c.error.empty());
        // Counted once for the whole bound before the first byte, then per piece.
        EXPECT_LE(written, 2 * c.writtenAtMost);
        EXPECT_LT(sent.load(), 256u * kPiece) << "the client kept reading";
    }
}

TEST_F(APIClientTimeLimits, AFullDiskRefusalStopsTheDownloadBeforeOrWhileItWrites)
{
    const std::string content(300000, 'c');
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length given" : "no length");
        test::CannedHttpServer server([&](const std::string&, Connection& connection) {
            connection.send((announced ? withLength(content.size()) : head()) + content);
        });
        APIClient client(server.baseURL(), kQuick);
        std::uint64_t room = 100000;
        std::vector<std::uint64_t> asked;
        const DownloadLimits limits{std::nullopt, [&](std::uint64_t bytes) {
                                        asked.push_back(bytes);
                                        if (bytes > room) {
                                            throw std::runtime_error("Not enough disk space");
                                        }
                                        room -= bytes;
                                    }};
        std::string sha256;
        EXPECT_EQ(run([&] { client.downloadToFile(kHash, target(), sha256, limits); }).error,
                  "Not enough disk space");
        EXPECT_FALSE(std::filesystem::exists(target()));
        if (announced) {
            // Refused for the whole length before a byte is written.
            EXPECT_EQ(asked, std::vector<std::uint64_t>{content.size()});
        }
    }
}

TEST(TransportFailureText, EachFailureOfTheLibraryReadsAsAShortSentence)
{
    const std::vector<std::pair<CURLcode, std::string>> table = {
        {CURLE_COULDNT_CONNECT, "Cannot connect to the server"},
        {CURLE_COULDNT_RESOLVE_HOST, "Server not found"},
        {CURLE_COULDNT_RESOLVE_PROXY, "Proxy server not found"},
        {CURLE_OPERATION_TIMEDOUT, "The server did not answer in time"},
        {CURLE_RECV_ERROR, "The connection to the server was lost"},
        {CURLE_SEND_ERROR, "The connection to the server was lost"},
        {CURLE_GOT_NOTHING, "The connection to the server was lost"},
        {CURLE_PARTIAL_FILE, "The connection to the server was lost"},
        {CURLE_SSL_CONNECT_ERROR, "A secure connection to the server failed"},
        {CURLE_PEER_FAILED_VERIFICATION, "The server's certificate is not trusted"},
        {CURLE_URL_MALFORMAT, "Invalid server address"},
        {CURLE_UNSUPPORTED_PROTOCOL, "Invalid server address"},
        {CURLE_WEIRD_SERVER_REPLY, "The server's answer could not be read"},
        {CURLE_ABORTED_BY_CALLBACK, "Request cancelled"},
        {CURLE_FTP_WEIRD_PASS_REPLY, "The request to the server failed"},
    };
    for (const auto& [code, text] : table) {
        EXPECT_EQ(transportFailureText(code), text) << curl_easy_strerror(code);
    }

    // A real failure: our sentence for the user, libcurl's words kept as the detail.
    test::TempHome home;
    const test::ClosedPort closed;
    APIClient client(closed.baseURL());
    try {
        client.listFolders();
        FAIL() << "no error";
    } catch (const TransportError& error) {
        EXPECT_STREQ(error.what(), "Cannot connect to the server");
        EXPECT_NE(error.detail().find("Failed to connect"), std::string::npos) << error.detail();
    }
}

}  // namespace
}  // namespace corvane
