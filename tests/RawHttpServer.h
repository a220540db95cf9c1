#pragma once
// A tiny HTTP server on 127.0.0.1 built on plain sockets, for what a real server library
// will not do on purpose: drop a connection before answering, stay silent, send bytes
// exactly as given. It answers requests in turn from a list of moves, one per request,
// whichever connection they come on.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::test {

class RawHttpServer {
public:
    struct Move {
        enum class Kind { Answer, AnswerThenClose, Drop, Silence, Drip };
        Kind kind = Kind::Answer;
        std::string bytes;   // sent as they are; after Answer the connection stays open
        int seconds = 0;     // Silence: how long to say nothing before closing
        std::string again;   // Drip: sent after `bytes` every `milliseconds`, until the client leaves
        int milliseconds = 0;
        static Move answer(std::string bytes) { return {Kind::Answer, std::move(bytes), 0, {}, 0}; }
        static Move answerThenClose(std::string bytes) { return {Kind::AnswerThenClose, std::move(bytes), 0, {}, 0}; }
        static Move drop() { return {Kind::Drop, {}, 0, {}, 0}; }
        static Move silence(int seconds) { return {Kind::Silence, {}, seconds, {}, 0}; }
        static Move drip(std::string first, std::string again, int milliseconds) {
            return {Kind::Drip, std::move(first), 0, std::move(again), milliseconds};
        }
    };

    // Requests after the last move get the last move again.
    explicit RawHttpServer(std::vector<Move> moves);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return listenPort; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(listenPort); }
    // The head (request line and headers) of every request received so far.
    std::vector<std::string> requests() const;
    int connections() const { return acceptedConnections; }

    // A complete answer with the given status line, extra header lines and body.
    static std::string reply(const std::string& statusLine, const std::string& body,
                             const std::string& extraHeaders = "");
    // The text as one gzip member, for a body with "Content-Encoding: gzip".
    static std::string gzipped(const std::string& text);

private:
    void serve();
    void serveConnection(int fd);

    std::vector<Move> moves;
    int listenFd = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> acceptedConnections{0};
    mutable std::mutex mutex;
    std::vector<std::string> heads;
    std::thread thread;
    std::vector<std::thread> connectionThreads;  // touched by the accepting thread only
};

}  // namespace kestrel::test
