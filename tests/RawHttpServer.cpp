/*
 * Plays a scripted list of moves to HTTP clients. One thread accepts connections and gives each
 * its own thread, which reads request heads and carries out the move chosen by the request's
 * position among all requests, counted in `heads` under the mutex. Blocking waits are kept short
 * so that the threads notice `stopping`; the accepting thread joins the connection threads before
 * it ends, and the destructor joins it in turn.
 */
#include "tests/RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kestrel::test {

RawHttpServer::RawHttpServer(std::vector<Move> scriptedMoves) : moves(std::move(scriptedMoves)) {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reports which one it took.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd, 16) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    listenPort = ntohs(address.sin_port);
    // Started last, when the socket is listening and the members it uses are ready. Clients can
    // connect as soon as the constructor returns, since the kernel queues them until they are
    // accepted.
    thread = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    stopping = true;
    // The listening socket is closed only after this join, so no thread is still polling it.
    thread.join();
    close(listenFd);
}

std::vector<std::string> RawHttpServer::requests() const {
    // Connection threads may be appending meanwhile, so the caller gets a copy made under the
    // lock.
    std::lock_guard<std::mutex> lock(mutex);
    return heads;
}

std::string RawHttpServer::reply(const std::string& statusLine, const std::string& body,
                                 const std::string& extraHeaders) {
    // Each extra header line must bring its own line break, as the blank line follows directly:
    // "200 OK", "hi" and "X: 1\r\n" give a Content-Length of 2, then X: 1, the blank line and hi.
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
           "\r\n" + body;
}

std::string RawHttpServer::gzipped(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window size of 15 bits asks zlib for a gzip wrapper instead of its own
    // format.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets the single deflate call below finish; the string is then cut to
    // the bytes produced.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {
// Waits up to 100 ms for the descriptor to become readable.
bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 100) > 0;
}
}  // namespace

void RawHttpServer::serve() {
    while (!stopping) {
        if (!readable(listenFd)) continue;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++acceptedConnections;
        // Connections are served side by side: a client may open a new one while an
        // older one waits idle.
        connectionThreads.emplace_back([this, fd] {
            serveConnection(fd);
            // Closing here means that every return from serveConnection ends the connection.
            close(fd);
        });
    }
    for (std::thread& connection : connectionThreads) connection.join();
}

void RawHttpServer::serveConnection(int fd) {
    std::string pending;
    while (!stopping) {
        // Read one request head.
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            if (stopping) return;
            if (!readable(fd)) continue;
            char buffer[4096];
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            // Bytes beyond this head stay in `pending` and begin the next request, so pipelined
            // requests are taken one by one.
            pending.append(buffer, static_cast<size_t>(got));
        }
        Move move;
        {
            // Recording the head and choosing the move under one lock keeps them paired across
            // connections. With two moves, requests 1, 2 and 3 get indexes 0, 1 and 1; an empty
            // list drops every request.
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(pending.substr(0, end + 4));
            move = moves.empty() ? Move::drop() : moves[std::min(heads.size(), moves.size()) - 1];
        }
        pending.erase(0, end + 4);
        switch (move.kind) {
        case Move::Kind::Drop:
            return;
        case Move::Kind::Silence: {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(move.seconds);
            // Input is read and discarded meanwhile, which is how a client's leaving is noticed
            // before the time is up.
            while (!stopping && std::chrono::steady_clock::now() < until) {
                char ignored[512];
                if (readable(fd) && recv(fd, ignored, sizeof ignored, 0) <= 0) return;  // the client gave up
            }
            return;
        }
        case Move::Kind::Drip: {
            auto put = [fd](const std::string& bytes) {
                // A partial send counts as failure and ends the connection.
                return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
            };
            if (!put(move.bytes)) return;
            while (!stopping) {
                // The stop flag is checked only between pauses, so a long interval delays the
                // destructor by up to that long.
                std::this_thread::sleep_for(std::chrono::milliseconds(move.milliseconds));
                if (!put(move.again)) return;
            }
            return;
        }
        case Move::Kind::Answer:
        case Move::Kind::AnswerThenClose: {
            size_t sent = 0;
            while (sent < move.bytes.size()) {
                const ssize_t put = send(fd, move.bytes.data() + sent, move.bytes.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) return;
                sent += static_cast<size_t>(put);
            }
            if (move.kind == Move::Kind::AnswerThenClose) return;
            // Leaves the switch only, so the outer loop waits for the next request on the same
            // connection.
            break;
        }
        }
    }
}

}  // namespace kestrel::test
