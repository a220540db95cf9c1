#include "platform/HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Log.h"

namespace kestrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class HttpServer::Impl {
public:
    class Session;

    Impl(Options settings, Handler onRequest, ErrorAnswer onError, Observer onAnswer)
        : options(settings),
          handler(std::move(onRequest)),
          errorAnswer(std::move(onError)),
          observer(std::move(onAnswer)),
          acceptor(asio::make_strand(context)),
          graceTimer(asio::make_strand(context)),
          retryTimer(acceptor.get_executor()) {
        if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
        options.networkThreads = std::max(1u, options.networkThreads);
        workers.emplace(options.threads);
    }
    ~Impl() {
        stop();
        wait();
        std::lock_guard lock(mutex);
        finished = true;  // the sessions left in the context now end without a word
    }

    uint16_t bind(const std::string& address, uint16_t port);
    void start();
    void stop();
    void wait();

    void accept();
    void enter(Session* session, std::weak_ptr<Session> weak);
    void leave(Session* session);
    bool stopping() const { return stopFlag.load(std::memory_order_acquire); }

    Options options;
    Handler handler;
    ErrorAnswer errorAnswer;
    Observer observer;

    // Declared before the context: sessions destroyed with it still report here.
    std::mutex mutex;
    bool stopRequested = false;
    std::atomic<bool> stopFlag{false};  // stopRequested, for the hot path
    bool started = false;
    bool finished = false;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

    asio::io_context context;
    tcp::acceptor acceptor;
    asio::steady_timer graceTimer;
    asio::steady_timer retryTimer;
    std::vector<std::thread> threads;
    std::optional<asio::thread_pool> workers;  // after the context: its tasks hold sessions
};

// One connection: reads requests one after the other and answers each in turn.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Impl* owner) : stream(std::move(socket)), server(owner) {
        beast::error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
        auto remote = stream.socket().remote_endpoint(ignored);
        if (!ignored) peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    ~Session() { server->leave(this); }

    void begin() {
        server->enter(this, weak_from_this());
        asio::dispatch(stream.get_executor(), beast::bind_front_handler(&Session::readRequest, shared_from_this()));
    }

    auto get_executor() { return stream.get_executor(); }

    // Runs on the session's strand.
    void closeIfIdle() {
        if (!busy) close();
    }

private:
    void readRequest() {
        if (server->stopping()) return close();
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(server->options.maxHeaderBytes));
        parser->body_limit(server->options.maxBodyBytes);
        stream.expires_after(server->options.idleTimeout);
        http::async_read(stream, buffer, *parser, beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code error, size_t) {
        arrived = Clock::now();
        if (error == http::error::end_of_stream || error == http::error::partial_message ||
            error == asio::error::operation_aborted || error == beast::error::timeout) {
            return close();
        }
        if (error == http::error::header_limit) {
            return answerAndClose(414, "request line or header fields are too long");
        }
        if (error == http::error::body_limit) return answerAndClose(413, "request body is too large");
        if (error.category() == http::make_error_code(http::error::bad_target).category()) {
            return answerAndClose(400, "malformed request: " + error.message());
        }
        if (error) return close();

        auto& message = parser->get();
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.peer = peer;
        if (request.target.size() > server->options.maxTargetBytes) {
            return answerAndClose(414, "request line is too long");
        }
        busy = true;
        asio::post(*server->workers, [self = shared_from_this(), keepAlive = message.keep_alive()] {
            auto answer = std::make_shared<HttpResponse>();
            try {
                *answer = self->server->handler(self->request);
            } catch (const std::exception& failure) {
                Log::line("request failed: %s", failure.what());
                *answer = self->server->errorAnswer(500, "internal error");
            }
            asio::post(self->stream.get_executor(), [self, answer, keepAlive] {
                self->send(std::move(*answer), keepAlive && !self->server->stopping());
            });
        });
    }

    void answerAndClose(int status, const std::string& text) {
        busy = true;
        if (request.method.empty()) request.method = "-";
        if (request.target.empty()) request.target = "-";
        request.peer = peer;
        send(server->errorAnswer(status, text), false);
    }

    void send(HttpResponse answer, bool keepAlive) {
        response.emplace();
        response->version(11);
        response->result(static_cast<unsigned>(answer.status));
        response->set(http::field::server, "kestrel");
        response->set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) response->set(name, value);
        response->keep_alive(keepAlive);
        response->body() = std::move(answer.body);
        response->prepare_payload();
        if (server->observer) {
            answer.body.clear();
            server->observer(request, answer, Clock::now() - arrived);
        }
        request = {};
        stream.expires_after(server->options.idleTimeout);
        http::async_write(stream, *response,
                          beast::bind_front_handler(&Session::onWrite, shared_from_this(), keepAlive));
    }

    void onWrite(bool keepAlive, beast::error_code error, size_t) {
        busy = false;
        response.reset();
        if (error || !keepAlive) return close();
        readRequest();
    }

    void close() {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.cancel();
        stream.socket().close(ignored);
    }

    beast::tcp_stream stream;
    Impl* server;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<http::response<http::string_body>> response;
    HttpRequest request;
    std::string peer = "-";
    Clock::time_point arrived;
    bool busy = false;
};

uint16_t HttpServer::Impl::bind(const std::string& address, uint16_t port) {
    beast::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) throw std::runtime_error("\"" + address + "\" is no IP address");
    const tcp::endpoint endpoint(ip, port);
    auto fail = [&](const char* what) {
        return std::runtime_error(std::string("cannot ") + what + " " + address + ":" + std::to_string(port) + ": " +
                                  error.message());
    };
    acceptor.open(endpoint.protocol(), error);
    if (error) throw fail("listen on");
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    acceptor.bind(endpoint, error);
    if (error) throw fail("listen on");
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw fail("listen on");
    return acceptor.local_endpoint().port();
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(context), [self = this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (error) {
            // Out of file descriptors and the like: wait a moment instead of spinning.
            Log::line("cannot accept a connection: %s", error.message().c_str());
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](beast::error_code waitError) {
                if (!waitError) self->accept();
            });
            return;
        }
        if (!self->stopping()) std::make_shared<Session>(std::move(socket), self)->begin();
        self->accept();
    });
}

void HttpServer::Impl::enter(Session* session, std::weak_ptr<Session> weak) {
    std::lock_guard lock(mutex);
    sessions.emplace(session, std::move(weak));
}

void HttpServer::Impl::leave(Session* session) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    if (stopRequested && sessions.empty() && !finished) {
        asio::post(graceTimer.get_executor(), [this] { graceTimer.cancel(); });
    }
}

void HttpServer::Impl::start() {
    if (!acceptor.is_open()) throw std::logic_error("HttpServer::start before bind");
    {
        std::lock_guard lock(mutex);
        if (started) return;
        started = true;
    }
    asio::dispatch(acceptor.get_executor(), [this] { accept(); });
    for (unsigned i = 0; i < options.networkThreads; ++i) {
        threads.emplace_back([this] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (const std::exception& failure) {
                    Log::line("HTTP server: %s", failure.what());
                }
            }
        });
    }
}

void HttpServer::Impl::stop() {
    // The sessions are collected under the lock but released after it: dropping the last
    // reference to one runs its destructor, which takes the lock to leave.
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex);
        if (stopRequested) return;
        stopRequested = true;
        stopFlag = true;
        for (auto& [raw, weak] : sessions) {
            if (auto session = weak.lock()) open.push_back(std::move(session));
        }
    }
    // The grace timer is armed first: while it waits it keeps the network threads running
    // for the answers still being made, which have no other work pending on them.
    if (!open.empty()) {
        asio::post(graceTimer.get_executor(), [this] {
            // Every session may have left already; their cancel runs on this strand too.
            {
                std::lock_guard lock(mutex);
                if (sessions.empty()) return;
            }
            graceTimer.expires_after(options.stopGrace);
            graceTimer.async_wait([this](beast::error_code error) {
                if (!error) context.stop();
            });
        });
    }
    asio::post(acceptor.get_executor(), [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
    });
    for (const auto& session : open) {
        asio::post(session->get_executor(), [session] { session->closeIfIdle(); });
    }
}

void HttpServer::Impl::wait() {
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    // Requests still queued have lost their connection by now.
    workers->stop();
    workers->join();
}

HttpServer::HttpServer(Options options, Handler handler, ErrorAnswer errorAnswer, Observer observer)
    : impl(std::make_unique<Impl>(options, std::move(handler), std::move(errorAnswer), std::move(observer))) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::bind(const std::string& address, uint16_t port) { return impl->bind(address, port); }
void HttpServer::start() { impl->start(); }
void HttpServer::stop() { impl->stop(); }
void HttpServer::wait() { impl->wait(); }
const HttpServer::Options& HttpServer::options() const { return impl->options; }

}  // namespace kestrel
