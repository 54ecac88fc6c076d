/*
 * Tests how the server behaves across restarts and kills during uploads, and against malformed
 * JSON, multipart and query input. It also sends raw garbage, keep-alive requests, stalled
 * requests and bodies without a valid token. Each test gets its own server and token from the
 * ServerTest fixture. ServerRobustness adds a Docs folder and helpers that count files under the
 * data directory and run SQLite's integrity check on the server's database. Raw requests go
 * through RawConnection, so tests can send partial or invalid bytes and time how long a connection
 * stays open. trickle sends one byte per step to probe time-outs.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "RawConnection.h"
#include "ServerTestSupport.h"
#include "support/PollUntil.h"

namespace corvane::test {
namespace {

// The head of a raw chunk upload request of `length` body bytes, with these extra header lines.
std::string uploadHead(std::uint64_t length, const std::string& extraHeaders)
{
    // The head states a body of `length` bytes even when the caller sends fewer, which leaves the
    // server waiting for more. extraHeaders must end in CRLF.
    return "POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\n" + extraHeaders +
           "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// The multipart body up to the content of its data part.
std::string dataPartHead(const std::string& uploadId)
{
    const std::string body = multipartBody("B", uploadId, "");
    // Cutting the closing delimiter off a body with empty data leaves a prefix that ends where the
    // data bytes would start, so a caller can append any number of them. This relies on
    // multipartBody ending with exactly that delimiter.
    return body.substr(0, body.size() - std::string("\r\n--B--\r\n").size());
}

// Sends `bytes` one at a time, `gap` apart, until the server closes the connection or `limit`
// passes; returns how long that took.
std::chrono::milliseconds trickle(RawConnection& connection, const std::string& bytes,
                                  std::chrono::milliseconds gap, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    // The loop stops once a read sees the server close, or once limit elapses. Taking i modulo the
    // size cycles through bytes: with "{\"email\":" it sends {, ", e, m and so on, then starts
    // over.
    for (std::size_t i = 0; !connection.closedByServer() && elapsed() < limit; ++i) {
        connection.send(bytes.substr(i % bytes.size(), 1));
        // Each read waits up to gap when the server stays silent, which sets the pace of the
        // trickle and is also where a close is noticed.
        connection.readUntilClosed(gap);
    }
    return elapsed();
}

class ServerRobustness : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // The folder's id is kept as the target folder for uploads in these tests.
        m_docs = createFolder("Docs")["id"];
    }

    std::size_t filesIn(const std::filesystem::path& folder) const
    {
        std::size_t count = 0;
        // Counts regular files at any depth, so files in nested directories count and the
        // directories themselves do not.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    std::string integrityCheck() const
    {
        sqlite3* raw = nullptr;
        const auto file = m_server.dataDir() / "corvane.db";
        // Opens the database file directly rather than through the server, so it can be checked
        // right after a kill.
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> database(raw, sqlite3_close);
        std::string result;
        // The callback appends the first column of every row. A sound database therefore yields
        // exactly "ok", and any problem yields its messages run together.
        sqlite3_exec(
            raw, "PRAGMA integrity_check",
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) += values[0] ? values[0] : "";
                return 0;
            },
            &result, nullptr);
        return result;
    }

    // Every file the server lists downloads with exactly the content of its hash.
    void expectEveryFileDownloads() const
    {
        const auto tree = nlohmann::json::parse(get("/api/folders/" + m_docs + "/tree").body);
        for (const auto& file : tree["files"]) {
            // Downloads are addressed by content hash, so a listed file whose blob is missing or
            // altered fails the status or hash check.
            const auto download = get("/api/sync/download/" + file["hash"].get<std::string>());
            EXPECT_EQ(download.status, 200) << file.dump();
            EXPECT_EQ(sha256Hex(download.body), file["hash"]) << file.dump();
        }
    }

    std::string m_docs;
};

TEST_F(ServerRobustness, StateSurvivesARestart)
{
    const auto file = upload(m_docs, "Sub/a.txt", "kept");
    const auto eventsBefore = get("/api/sync/events").body;
    m_server.restart();

    const auto tree = nlohmann::json::parse(get("/api/folders/" + m_docs + "/tree").body);
    ASSERT_EQ(tree["files"].size(), 1u);
    EXPECT_EQ(tree["files"][0], file);
    EXPECT_EQ(get("/api/sync/download/" + sha256Hex("kept")).body, "kept");
    // The events feed must be byte-identical, so the restart may neither add nor drop events.
    EXPECT_EQ(get("/api/sync/events").body, eventsBefore);
    // A pending upload survives as well.
    const auto init = uploadInit(m_docs, "b.txt", "later");
    m_server.restart();
    // A 200 shows that the upload id issued before the restart is still accepted.
    EXPECT_EQ(uploadChunk(init["upload_id"], "later").status, 200);
}

TEST_F(ServerRobustness, KillDuringUploadLeavesNoBlobAndAConsistentDatabase)
{
    // 4 MiB keeps the body large enough that half of it is in flight when the temp file appears.
    const std::string content(4 * 1024 * 1024, 'k');
    const std::string hash = sha256Hex(content);
    const auto init = uploadInit(m_docs, "big.bin", content);
    const std::string body = multipartBody("B", init["upload_id"], content);
    {
        RawConnection connection(m_server.port());
        // Only the first half of the body is sent, so the server is left waiting for the rest.
        connection.send(
            "POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_token +
            "\r\nContent-Type: multipart/form-data; boundary=B\r\n" + "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        // Wait until the content is being written to its temp file, then pull the plug.
        test::pollUntil([&] { return filesIn(m_server.dataDir() / "tmp") != 0; });
        // Exactly one temp file shows the upload is under way before the kill.
        ASSERT_EQ(filesIn(m_server.dataDir() / "tmp"), 1u);
        // The kill happens while the connection is still open; leaving the block closes the socket
        // afterwards.
        m_server.kill();
    }
    // Blobs sit under blobs/<first two hash characters>/<hash>, so this checks that no content was
    // committed.
    EXPECT_FALSE(std::filesystem::exists(m_server.dataDir() / "blobs" / hash.substr(0, 2) / hash));
    EXPECT_EQ(integrityCheck(), "ok");

    m_server.restart();
    EXPECT_EQ(filesIn(m_server.dataDir() / "tmp"), 0u);  // stray temp files are cleaned
    EXPECT_TRUE(
        nlohmann::json::parse(get("/api/folders/" + m_docs + "/tree").body)["files"].empty());
    EXPECT_EQ(get("/api/sync/download/" + hash).status, 404);
    // The upload can be finished after the restart.
    EXPECT_EQ(uploadChunk(init["upload_id"], content).status, 200);
    // The body is compared byte for byte with the 4 MiB content, showing that the blob written
    // after the restart is whole.
    EXPECT_EQ(get("/api/sync/download/" + hash).body, content);
}

TEST_F(ServerRobustness, KillAmidUploadsKeepsEveryListedFileDownloadable)
{
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::jthread uploader([&] {
        // Paths cycle through seven names, so uploads reuse paths. The content grows by 97 bytes
        // per round (round 3 is "content 3" plus 291 z's), so every round has its own hash.
        for (int i = 0; !stop; ++i) {
            const std::string content = "content " + std::to_string(i) + std::string(i * 97, 'z');
            const auto init = post("/api/sync/upload/init", {{"path", "f" + std::to_string(i % 7)},
                                                             {"folder_id", m_docs},
                                                             {"hash", sha256Hex(content)},
                                                             {"size", content.size()},
                                                             {"base_version", 0}});
            const auto json = nlohmann::json::parse(init.body, nullptr, false);
            // After the kill, requests fail or return a body that is not JSON. A discarded parse
            // has no upload_id, so the thread stops instead of failing the test.
            if (init.status != 200 || !json.contains("upload_id")) {
                return;  // the server is gone
            }
            if (uploadChunk(json["upload_id"], content).status != 200) {
                return;
            }
            ++done;
        }
    });
    // Waits for at least 15 finished uploads, or 10 s, so the kill lands with data already
    // committed while the thread keeps uploading.
    test::pollUntil([&] { return done >= 15; }, std::chrono::seconds(10));
    m_server.kill();
    // Setting stop only after the kill keeps uploads running up to the kill; the thread ends on
    // stop or on its first failed request.
    stop = true;
    uploader.join();
    EXPECT_EQ(integrityCheck(), "ok");
    m_server.restart();
    EXPECT_EQ(filesIn(m_server.dataDir() / "tmp"), 0u);
    expectEveryFileDownloads();
    // At least one file must be listed, because uploads had finished before the kill.
    EXPECT_FALSE(
        nlohmann::json::parse(get("/api/folders/" + m_docs + "/tree").body)["files"].empty());
}

TEST_F(ServerRobustness, MalformedJsonBodiesGetJsonErrors)
{
    const std::vector<std::string> routes{
        "/api/auth/send-code", "/api/auth/verify", "/api/folders", "/api/sync/upload/init",
        "/api/sync/delete",    "/__test/faults",   "/__test/clock"};
    // The bodies cover empty input, unbalanced and non-object JSON, bad quoting, stray high bytes,
    // trailing text and 100000 nested brackets.
    const std::vector<std::string> bodies{"",
                                          "{",
                                          "}",
                                          "[1,2]",
                                          "\"text\"",
                                          "null",
                                          "{\"a\":}",
                                          "{'a':1}",
                                          "\xff\xfe",
                                          "{\"name\":\"\xff\"}",
                                          "{\"a\":1} trailing",
                                          std::string(100000, '[')};
    for (const auto& route : routes) {
        for (const auto& body : bodies) {
            const auto response = postRaw(route, body);
            // Every route, the /__test ones included, must answer 400 to every body. substr keeps
            // the failure message short for the 100000-byte case.
            EXPECT_EQ(response.status, 400) << route << " " << body.substr(0, 20);
            EXPECT_TRUE(isTextError(response)) << route << " -> " << response.body;
        }
    }
    // A final health check shows that none of the 84 bad requests (7 routes times 12 bodies) took
    // the server down.
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerRobustness, OversizedJsonBodyIsRefused)
{
    // The test expects a 2 MiB name to exceed the server's limit for JSON bodies and to be
    // answered with 413.
    const std::string name(2 * 1024 * 1024, 'n');
    const auto response = post("/api/folders", {{"name", name}});
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(isTextError(response));
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerRobustness, MalformedChunkUploadsGetJsonErrors)
{
    const std::string content = "abc";
    const std::string uploadId = uploadInit(m_docs, "a", content)["upload_id"];
    const std::string good = multipartBody("B", uploadId, content);
    // The cases cover a missing closing delimiter, empty and non-multipart bodies, a content type
    // without a boundary, a JSON type, data without upload_id, upload_id without data, a part
    // header with no colon, and a 20000-byte header line.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"multipart/form-data; boundary=B", good.substr(0, good.size() - 4)},  // no closing line
        {"multipart/form-data; boundary=B", ""},
        {"multipart/form-data; boundary=B", "no multipart at all"},
        {"multipart/form-data", good},
        {"application/json", "{}"},
        {"multipart/form-data; boundary=B",
         "--B\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\nabc\r\n--B--\r\n"},
        {"multipart/form-data; boundary=B",
         "--B\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n" + uploadId +
             "\r\n--B--\r\n"},
        {"multipart/form-data; boundary=B", "--B\r\nno-colon-header\r\n\r\nabc\r\n--B--\r\n"},
        {"multipart/form-data; boundary=B", "--B\r\n" + std::string(20000, 'h') + "\r\n--B--\r\n"},
    };
    for (const auto& [contentType, body] : cases) {
        const auto response =
            httpRequest("POST", m_server.baseURL() + "/api/sync/upload/chunk", body,
                        {"Authorization: Bearer " + m_token, "Content-Type: " + contentType});
        EXPECT_EQ(response.status, 400) << contentType << " " << body.substr(0, 40);
        EXPECT_TRUE(isTextError(response)) << response.body;
    }
    // No refused case may leave a temp file behind.
    EXPECT_EQ(filesIn(m_server.dataDir() / "tmp"), 0u);
    // A quoted boundary, an extra field and a preamble are fine.
    const std::string extra =
        "preamble\r\n--Q\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n"
        "x\r\n" +
        multipartBody("Q", uploadId, content).substr(0);
    const auto accepted = httpRequest(
        "POST", m_server.baseURL() + "/api/sync/upload/chunk", extra,
        {"Authorization: Bearer " + m_token, "Content-Type: multipart/form-data; boundary=\"Q\""});
    EXPECT_EQ(accepted.status, 200) << accepted.body;
}

TEST_F(ServerRobustness, QueriesThatDoNotDecodeAreRefusedNotTakenAsMissing)
{
    upload(m_docs, "a.txt", "a");
    // The targets cover bad hex digits, a truncated escape, an escaped NUL, a bare percent, and
    // bad escapes in an unused parameter or in a key. All must be refused rather than read as
    // missing.
    for (const std::string target :
         {"/api/folders?parent_id=%zz", "/api/folders?parent_id=%2", "/api/folders?parent_id=%00",
          "/api/sync/events?since=%zz", "/api/sync/events?folder_ids=%g1", "/api/files?folder_id=%",
          "/api/folders?other=%zz", "/api/folders?%zz=1"}) {
        const auto response = get(target);
        EXPECT_EQ(response.status, 400) << target;
        ASSERT_TRUE(isTextError(response)) << target << " -> " << response.body;
        EXPECT_TRUE(response.body.starts_with("Malformed query")) << response.body;
    }
    // Well-formed escapes still decode: the folder id with its dashes escaped.
    std::string escaped;
    for (const char c : m_docs) {
        // Each dash becomes %2D (a-b turns into a%2Db), which must decode back to the same id for
        // the lookup to succeed.
        escaped += c == '-' ? std::string("%2D") : std::string(1, c);
    }
    EXPECT_EQ(get("/api/files?folder_id=" + escaped).status, 200);
}

TEST_F(ServerRobustness, GarbageOnTheWireDoesNotHurtTheServer)
{
    // The garbage covers an empty request, a bad request line, an unknown HTTP version, a negative
    // and an overflowing Content-Length, a 100000-byte header, an invalid chunked body and binary
    // bytes.
    const std::vector<std::string> garbage{
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET /health HTTP/9.9\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "GET /health HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "GET /health HTTP/1.1\r\nX: " + std::string(100000, 'x') + "\r\n\r\n",
        "POST /api/folders HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        std::string("\0\0\0\0\xff\xff", 6),
    };
    for (const auto& bytes : garbage) {
        RawConnection connection(m_server.port());
        connection.send(bytes);
        const auto answer = connection.readUntilClosed(std::chrono::seconds(5));
        // Two outcomes pass: nothing at all before the close, or a response whose status starts
        // with 4.
        EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer.substr(0, 80);
    }
    // A request cut short just ends its connection.
    {
        RawConnection connection(m_server.port());
        // Only 4 of the 100 announced body bytes are sent before the connection is destroyed and
        // its socket closed.
        connection.send("POST /api/folders HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"na");
    }
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerRobustness, KeepAliveServesSeveralRequestsOnOneConnection)
{
    RawConnection connection(m_server.port());
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    connection.send(request + request);
    // The marker spans the end of the first response body and the start of the second status line,
    // so it is found only when both responses come back to back on this connection.
    const auto answers = connection.readUntil("{\"status\":\"ok\"}HTTP/1.1 200 OK");
    EXPECT_NE(answers.find("{\"status\":\"ok\"}HTTP/1.1 200 OK"), std::string::npos) << answers;
}

// A server whose read timeout is short, so that stalled peers are seen closed quickly.
class ServerReadTimeout : public ServerTest {
protected:
    // The checks below are written as multiples and fractions of this 300 ms.
    static constexpr std::chrono::milliseconds kTimeout{300};

    ServerReadTimeout() : ServerTest(ServerOptions{.timeout = kTimeout}) {}
};

TEST_F(ServerReadTimeout, AnUploadTricklingInIsCutOffAsAWhole)
{
    const std::string uploadId =
        uploadInit(createFolder("Docs")["id"], "a.bin", std::string(10'000, 'x'))["upload_id"];
    RawConnection connection(m_server.port());
    const std::string body = multipartBody("B", uploadId, std::string(10'000, 'x'));
    // The head declares the full body size, but only the multipart prefix up to the data bytes is
    // sent, so the server is still owed 10000 data bytes.
    connection.send(uploadHead(body.size(), "Authorization: Bearer " + m_token + "\r\n") +
                    dataPartHead(uploadId));
    // Every byte comes well within the idle time-out; the body as a whole does not.
    const auto took = trickle(connection, "x", kTimeout / 6, std::chrono::seconds(5));
    EXPECT_TRUE(connection.closedByServer());
    // A close within 1500 ms, five time-outs, rules out the connection lasting to the 5 s limit.
    EXPECT_LT(took, kTimeout * 5);
}

TEST_F(ServerReadTimeout, StalledRequestsAreClosedAfterTheTimeout)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    // Each stalled case leaves the server owed bytes: the end of the header, 96 JSON bytes, or 995
    // upload bytes. The last case is answered and then sits idle.
    const Case cases[] = {
        {"half a header", "GET /health HTTP/1.1\r\nHost: x\r\n", false},
        {"half a JSON body",
         "POST /api/folders HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_token +
             "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"na",
         false},
        {"half an upload",
         "POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_token +
             "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 1000\r\n"
             "\r\n--B\r\n",
         false},
        {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_server.port());
        const auto start = std::chrono::steady_clock::now();
        connection.send(c.bytes);
        const std::string answer = connection.readUntilClosed(std::chrono::seconds(5));
        EXPECT_TRUE(connection.closedByServer());
        // At least half the time-out (150 ms) must pass, so the close comes from the time-out and
        // not from an immediate refusal.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout / 2);
        // Only the idle case may carry a 200 before the close; the stalled cases must close
        // without one.
        EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.answered) << answer.substr(0, 80);
    }
    EXPECT_EQ(get("/health").status, 200);
}

TEST_F(ServerRobustness, AnUploadPastItsDeclaredSizeIsStoppedAtOnce)
{
    const std::string uploadId = uploadInit(m_docs, "small.txt", "ten bytes!")["upload_id"];
    struct Case {
        const char* name;
        std::string bodyStart;
        const char* answer;
    };
    // Each body start brings 256 KiB of data that the server must refuse without waiting for the
    // announced 300 MB. The reasons are too much for the declared 10 bytes, an upload id the
    // server does not know, or data with no upload_id before it.
    const Case cases[] = {
        {"past the size", dataPartHead(uploadId) + std::string(256 * 1024, 'x'),
         "HTTP/1.1 400 Bad Request"},
        {"unknown upload", dataPartHead("no-such-upload") + std::string(256 * 1024, 'x'),
         "HTTP/1.1 404 Not Found"},
        {"data before upload_id",
         "--B\r\nContent-Disposition: form-data; name=\"data\"\r\n\r\n" +
             std::string(256 * 1024, 'x'),
         "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is announced at 300 MB; only its start ever comes.
        RawConnection connection(m_server.port());
        connection.send(uploadHead(300'000'000, "Authorization: Bearer " + m_token + "\r\n") +
                        c.bodyStart);
        // The read ends at a } or when the server closes, and the whole transcript so far is
        // checked.
        const std::string answer = connection.readUntil("}");
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        // Half-closing this side and reading to the end confirms the server closes the connection,
        // as its Connection: close header said it would.
        connection.finishSending();
        connection.readUntilClosed();
        EXPECT_TRUE(connection.closedByServer());
        EXPECT_EQ(filesIn(m_server.dataDir() / "tmp"), 0u);
    }
    // 110 bytes against the declared 10 gives this exact message on a normal connection.
    const std::string answer = uploadChunk(uploadId, "ten bytes!" + std::string(100, '!')).body;
    EXPECT_EQ(answer, "Size mismatch: expected 10 bytes, received more.");
    // The upload stays open for the right content.
    EXPECT_EQ(uploadChunk(uploadId, "ten bytes!").status, 200);
}

TEST_F(ServerRobustness, ABodyWithoutAValidTokenIsRefusedUnread)
{
    // The heads are one with no token, one with a token that is not valid, and a JSON route
    // without a token announcing 900000 bytes. Each is followed by 64 KiB of body.
    const std::vector<std::string> heads{
        uploadHead(300'000'000, ""),
        uploadHead(300'000'000, "Authorization: Bearer not-a-token\r\n"),
        "POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 900000\r\n\r\n",
    };
    for (const auto& head : heads) {
        RawConnection connection(m_server.port());
        connection.send(head + std::string(64 * 1024, '{'));
        const std::string answer = connection.readUntil("}");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        connection.finishSending();
        connection.readUntilClosed();
        EXPECT_TRUE(connection.closedByServer());
    }
    // A client that sends its whole body before it reads is not reset either: the server reads
    // and drops what the socket buffers can hold in flight (here up to tens of MiB).
    {
        RawConnection connection(m_server.port());
        // A true result means all 48 MiB went out without the connection being reset.
        EXPECT_TRUE(connection.send(heads[0] + std::string(48 * 1024 * 1024, 'x')));
        EXPECT_TRUE(connection.readUntil("}").starts_with("HTTP/1.1 401 Unauthorized"));
    }
    // An HTTP client that sends the body without waiting for "100 Continue" gets the answer as
    // well, not a reset connection.
    const auto sent = httpRequest("POST", m_server.baseURL() + "/api/sync/upload/chunk",
                                  std::string(32 * 1024 * 1024, 'x'),
                                  {"Content-Type: multipart/form-data; boundary=B", "Expect:"});
    // transportError is printed on failure to tell a reset connection apart from a wrong status.
    EXPECT_EQ(sent.status, 401) << sent.transportError;
    // Without a body the connection stays open.
    RawConnection connection(m_server.port());
    // Two pipelined GETs without a token: the first is refused with 401, and the second must still
    // be served on the same connection.
    connection.send("GET /api/folders HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\n"
                    "Host: x\r\n\r\n");
    const std::string answers = connection.readUntil("{\"status\":\"ok\"}");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 401")) << answers;
    EXPECT_NE(answers.find("{\"status\":\"ok\"}"), std::string::npos) << answers;
}

TEST_F(ServerRobustness, AJsonBodyWithoutAValidTokenIsRefusedBeforeItIsParsed)
{
    // A million opening brackets follow a valid start. All three routes must answer 413, including
    // one the server does not have.
    const std::string nested = "{\"email\":" + std::string(1'000'000, '[');
    for (const std::string route : {"/api/auth/verify", "/api/auth/send-code", "/api/nothing"}) {
        const auto response = httpRequest("POST", m_server.baseURL() + route, nested,
                                          {"Content-Type: application/json"});
        EXPECT_EQ(response.status, 413) << route;
        EXPECT_TRUE(isTextError(response)) << response.body;
    }
    // Signing in another account afterwards must still yield a 64-character token, so the auth
    // routes keep working.
    EXPECT_EQ(m_server.signIn("bob@example.com").size(), 64u);
}

// A server whose idle time-out is long, and whose time-out for bodies without a token is short.
class ServerUnauthenticatedTimeout : public ServerTest {
protected:
    static constexpr std::chrono::milliseconds kTimeout{300};

    // The idle time-out is 3000 ms, ten times the 300 ms allowed for bodies without a token.
    ServerUnauthenticatedTimeout()
        : ServerTest(ServerOptions{.timeout = kTimeout * 10, .unauthenticatedTimeout = kTimeout})
    {
    }
};

TEST_F(ServerUnauthenticatedTimeout, ABodyWithoutATokenHasLittleTime)
{
    RawConnection connection(m_server.port());
    connection.send("POST /api/auth/send-code HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/json\r\nContent-Length: 1000\r\n\r\n");
    // One byte every 50 ms from a JSON prefix. Without a token the close is expected between 150
    // ms and 900 ms.
    const auto took = trickle(connection, "{\"email\":", kTimeout / 6, std::chrono::seconds(5));
    EXPECT_TRUE(connection.closedByServer());
    EXPECT_GE(took, kTimeout / 2);
    EXPECT_LT(took, kTimeout * 3);
    // With a valid token the same body has the idle time-out.
    RawConnection account(m_server.port());
    account.send("POST /api/folders HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_token +
                 "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
    // With a token the same trickle runs to its full 900 ms limit, well within the 3000 ms idle
    // time-out.
    EXPECT_GE(trickle(account, "{\"name\":", kTimeout / 6, kTimeout * 3), kTimeout * 3);
    EXPECT_FALSE(account.closedByServer());
}

TEST_F(ServerRobustness, UnauthorisedUploadWritesNothing)
{
    const std::string uploadId = uploadInit(m_docs, "a", "abc")["upload_id"];
    // This request carries no Authorization header at all.
    const auto response = httpRequest("POST", m_server.baseURL() + "/api/sync/upload/chunk",
                                      multipartBody("B", uploadId, "abc"),
                                      {"Content-Type: multipart/form-data; boundary=B"});
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(uploadChunk(uploadId, "abc").status, 200);  // still open for its owner
}

}  // namespace
}  // namespace corvane::test
