// Memory of the REST client while it fetches and decodes a large folder tree:
//   a loopback server (a child process, so that its copy of the answer is not counted) serves a
//   tree of --files files, then one of about --large-mib MiB of JSON text; a client process
//   fetches it --fetches times through APIClient::getFolderTree on a worker thread, as the sync
//   engine does, dropping each tree before the next fetch. Each of the --rounds rounds is a new
//   client process, so that each starts from a fresh heap.
// Reported per tree: the answer's size, the client's peak resident memory above its resident
// memory before the first fetch (and that as a multiple of the answer's size), and its resident
// memory at rest after the first and the last fetch, next to where it was before.
//
// tree_bench [--files N] [--large-mib M] [--rounds R] [--fetches F]
// --large-mib 0 leaves the large tree out; it stays under the client's 64 MiB answer limit.

#include <sys/socket.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "API/APIClient.h"
#include "BenchSupport.h"

namespace corvane::bench {
namespace {

constexpr double kGoalPeakShareOfAnswer = 3.0;
constexpr double kGoalRestMiB = 20;
constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerTopFolder = 10;

struct Options {
    int files = 10000;
    std::uint64_t largeMiB = 60;
    int rounds = 3;
    int fetches = 3;
};

Options parse(int argc, char** argv)
{
    Options options;
    parseOptions(argc, argv, [&](const std::string& option, const auto& value) {
        if (option == "--files") {
            options.files = std::max(1, std::stoi(value()));
        } else if (option == "--large-mib") {
            options.largeMiB = std::stoull(value());
        } else if (option == "--rounds") {
            options.rounds = std::max(1, std::stoi(value()));
        } else if (option == "--fetches") {
            options.fetches = std::max(1, std::stoi(value()));
        } else {
            return false;
        }
        return true;
    });
    return options;
}

double mebibytes(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

// A text of `width` hexadecimal digits that differs with `seed`.
std::string hexText(std::uint64_t seed, std::size_t width)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(width, '0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (char& digit : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        digit = kDigits[state & 15];
    }
    return text;
}

std::string uuidText(std::uint64_t seed)
{
    const std::string hex = hexText(seed, 32);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// Ends when the tree holds `files` files or its text reaches `bytes`, whichever comes first.
struct TreeSize {
    int files;
    std::uint64_t bytes;
};

// A folder tree as the stand-in server writes it: a root with top folders, each with folders
// of kFilesPerFolder files.
class TreeText {
public:
    explicit TreeText(TreeSize size) : m_size(size) {}

    std::string make()
    {
        m_text = R"({"id":")" + uuidText(0) + R"(","name":"root","path":"/","children":[)";
        for (int top = 0; !full(); ++top) {
            const std::string topPath = "/top" + std::to_string(top);
            m_text += top == 0 ? "" : ",";
            openFolder(1000000 + static_cast<std::uint64_t>(top), "top" + std::to_string(top),
                       topPath);
            m_text += R"("children":[)";
            for (int folder = 0; folder < kFoldersPerTopFolder && !full(); ++folder) {
                const std::string name = "folder" + std::to_string(folder);
                m_text += folder == 0 ? "" : ",";
                const std::uint64_t id = 2000000 + static_cast<std::uint64_t>(top) * 100 +
                                         static_cast<std::uint64_t>(folder);
                openFolder(id, name, topPath + "/" + name);
                m_text += R"("children":[],"files":[)";
                for (int file = 0; file < kFilesPerFolder && !full(); ++file) {
                    m_text += file == 0 ? "" : ",";
                    addFile(uuidText(id), topPath + "/" + name);
                }
                m_text += "]}";
            }
            m_text += R"(],"files":[]})";
        }
        m_text += R"(],"files":[]})";
        return std::move(m_text);
    }

    int files() const { return m_files; }

private:
    bool full() const
    {
        // Room is left for the closing brackets and one more file.
        return m_files >= m_size.files || m_text.size() + 1024 >= m_size.bytes;
    }

    void openFolder(std::uint64_t id, const std::string& name, const std::string& path)
    {
        m_text +=
            R"({"id":")" + uuidText(id) + R"(","name":")" + name + R"(","path":")" + path + R"(",)";
    }

    void addFile(const std::string& folderId, const std::string& folderPath)
    {
        const auto n = static_cast<std::uint64_t>(m_files++);
        const std::string name = "file-" + std::to_string(n) + ".txt";
        m_text += R"({"id":")" + uuidText(5000000 + n) + R"(","name":")" + name + R"(","path":")" +
                  folderPath + "/" + name + R"(","hash":")" + hexText(n, 64) + R"(","size":)" +
                  std::to_string(1000 + n % 100000) + R"(,"version":)" + std::to_string(1 + n % 7) +
                  R"(,"owner_id":")" + uuidText(1) + R"(","folder_id":")" + folderId +
                  R"(","created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:31:00Z"})";
    }

    const TreeSize m_size;
    std::string m_text;
    int m_files = 0;
};

void sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Answers every request on `listener` with `body`, one connection at a time, until killed.
[[noreturn]] void serveForever(int listener, const std::string& body)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        sendAll(connection, head.data(), head.size());
        sendAll(connection, body.data(), body.size());
        ::shutdown(connection, SHUT_WR);
        while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(connection);
    }
}

// A child process that serves one tree on a loopback port. The tree is made in the child, so
// the client's memory never holds the server's copy.
class TreeServer {
public:
    explicit TreeServer(TreeSize size)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int sizes[2];
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(sizes, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot listen on a loopback port");
        }
        m_port = ntohs(address.sin_port);
        m_pid = ::fork();
        if (m_pid < 0) {
            throw std::runtime_error("cannot fork the tree server");
        }
        if (m_pid == 0) {
            ::close(sizes[0]);
            TreeText tree(size);
            const std::string body = tree.make();
            const std::uint64_t figures[2] = {body.size(),
                                              static_cast<std::uint64_t>(tree.files())};
            static_cast<void>(::write(sizes[1], figures, sizeof figures));
            ::close(sizes[1]);
            serveForever(listener, body);
        }
        ::close(listener);
        ::close(sizes[1]);
        std::uint64_t figures[2] = {};
        const bool told = ::read(sizes[0], figures, sizeof figures) == sizeof figures;
        ::close(sizes[0]);
        if (!told) {
            stop();
            throw std::runtime_error("the tree server did not start");
        }
        m_bytes = figures[0];
        m_files = static_cast<int>(figures[1]);
    }
    ~TreeServer() { stop(); }
    TreeServer(const TreeServer&) = delete;
    TreeServer& operator=(const TreeServer&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::uint64_t bytes() const { return m_bytes; }
    int files() const { return m_files; }

private:
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
    std::uint64_t m_bytes = 0;
    int m_files = 0;
};

std::size_t countFiles(const FolderTree& tree)
{
    std::size_t count = tree.files ? tree.files->size() : 0;
    if (tree.children) {
        for (const FolderTree& child : *tree.children) {
            count += countFiles(child);
        }
    }
    return count;
}

// What one client process measured: its resident memory before the first fetch, and above
// that, its peak over all fetches and its resident memory at rest after the first and after the
// last fetch.
struct Session {
    double beforeMiB = 0;
    double peakAboveMiB = 0;
    double restAfterFirstMiB = 0;
    double restAfterLastMiB = 0;
    double firstSeconds = 0;
    double files = 0;
};

double residentAboveMiB(long beforeKiB, long nowKiB)
{
    return static_cast<double>(nowKiB - beforeKiB) / 1024.0;
}

// `fetches` fetches, each on a worker thread of its own like a sync cycle on the engine's
// queue, each tree dropped before the next fetch.
Session runSession(const std::string& baseURL, int fetches)
{
    Session session;
    APIClient client(baseURL);
    const long before = statusKiB("VmRSS");
    session.beforeMiB = static_cast<double>(before) / 1024.0;
    resetPeakResident();
    for (int i = 0; i < fetches; ++i) {
        std::thread worker([&] {
            const auto started = Clock::now();
            const std::size_t files = countFiles(client.getFolderTree("root"));
            if (i == 0) {
                session.firstSeconds = bench::seconds(Clock::now() - started);
                session.files = static_cast<double>(files);
            }
        });
        worker.join();
        if (i == 0) {
            session.restAfterFirstMiB = residentAboveMiB(before, statusKiB("VmRSS"));
        }
    }
    session.peakAboveMiB = residentAboveMiB(before, peakResidentKiB());
    session.restAfterLastMiB = residentAboveMiB(before, statusKiB("VmRSS"));
    return session;
}

// Runs a session in a child process of its own, so that every session starts from a fresh
// heap and nothing of this process (or of an earlier session) counts.
Session sessionInChild(const std::string& baseURL, int fetches)
{
    int figures[2];
    if (::pipe2(figures, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork a client");
    }
    if (child == 0) {
        ::close(figures[0]);
        int status = 0;
        try {
            const Session session = runSession(baseURL, fetches);
            status = ::write(figures[1], &session, sizeof session) == sizeof session ? 0 : 1;
        } catch (const std::exception& error) {
            std::cerr << "client failed: " << error.what() << "\n";
            status = 1;
        }
        ::_exit(status);
    }
    ::close(figures[1]);
    Session session;
    const bool read = ::read(figures[0], &session, sizeof session) == sizeof session;
    ::close(figures[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("a client session failed");
    }
    return session;
}

void measure(const std::string& what, TreeSize size, const Options& options)
{
    const TreeServer server(size);
    const double answerMiB = mebibytes(static_cast<double>(server.bytes()));
    std::cout << what << ": " << server.files() << " files, answer " << std::fixed
              << std::setprecision(1) << answerMiB << " MiB; " << options.rounds
              << " client processes, " << options.fetches << " fetches each\n";
    std::vector<double> peaks;
    std::vector<double> restsFirst;
    std::vector<double> restsLast;
    for (int round = 1; round <= options.rounds; ++round) {
        const Session session = sessionInChild(server.baseURL(), options.fetches);
        if (session.files != server.files()) {
            throw std::runtime_error("the tree came back with " + std::to_string(session.files) +
                                     " files instead of " + std::to_string(server.files()));
        }
        peaks.push_back(session.peakAboveMiB);
        restsFirst.push_back(session.restAfterFirstMiB);
        restsLast.push_back(session.restAfterLastMiB);
        std::cout << std::fixed << std::setprecision(1) << "  round " << round << ": resident "
                  << session.beforeMiB << " MiB before; peak +" << session.peakAboveMiB << " MiB ("
                  << std::setprecision(2) << session.peakAboveMiB / answerMiB
                  << "x the answer); at rest +" << std::setprecision(1) << session.restAfterFirstMiB
                  << " MiB after the first fetch, +" << session.restAfterLastMiB
                  << " MiB after the last; first fetch " << std::setprecision(2)
                  << session.firstSeconds << " s\n";
    }
    std::cout << std::fixed << std::setprecision(1) << what << ": peak above before: median "
              << median(peaks) << " MiB = " << std::setprecision(2) << median(peaks) / answerMiB
              << "x the answer (goal < " << kGoalPeakShareOfAnswer
              << "x); at rest above before: median " << std::setprecision(1) << median(restsFirst)
              << " MiB after one fetch, " << median(restsLast) << " MiB after " << options.fetches
              << " (goal within " << kGoalRestMiB << " MiB)\n";
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv)
{
    using namespace corvane;
    return bench::runBenchmarkMain([&] {
        const bench::Options options = bench::parse(argc, argv);
        bench::printMachineNote("start");
        bench::measure(std::to_string(options.files) + "-file tree",
                       {options.files, APIClient::kMaxJSONAnswerBytes}, options);
        if (options.largeMiB > 0) {
            const std::uint64_t bytes = options.largeMiB * 1024 * 1024;
            if (bytes >= APIClient::kMaxJSONAnswerBytes) {
                throw std::runtime_error("--large-mib must stay under the 64 MiB answer limit");
            }
            bench::measure(std::to_string(options.largeMiB) + " MiB tree",
                           {std::numeric_limits<int>::max(), bytes}, options);
        }
        bench::printMachineNote("end");
        return 0;
    });
}
