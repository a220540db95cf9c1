#include "platform/HttpServer.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/FairWorkQueue.h"
#include "platform/Log.h"

namespace kestrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Reads a request's head without keeping its header fields: the handler needs the method
// and the target only, so a field of any size within the header limit costs nothing.
class RequestHead : public http::basic_parser<true> {
public:
    explicit RequestHead(size_t maxTarget) : maxTargetBytes(maxTarget) {}
    std::string method;
    std::string target;
    bool requestLineRead = false;
    bool targetTooLong = false;

private:
    void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText, int,
                         beast::error_code& error) override {
        requestLineRead = true;
        if (targetText.size() > maxTargetBytes) {
            targetTooLong = true;
            error = http::error::bad_target;
            return;
        }
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    size_t maxTargetBytes;
};

// The answer the server gives by itself to a request it could not read: its status and
// message, or 0 for an error that only ends the connection (the client went away, the
// time ran out, the stream broke).
int refusalFor(const beast::error_code& error, const RequestHead& head, std::string& message) {
    if (head.targetTooLong) return message = "request line is too long", 414;
    if (error == http::error::header_limit) {
        if (head.requestLineRead) return message = "request header fields are too long", 431;
        return message = "request line is too long", 414;
    }
    if (error == http::error::body_limit) return message = "request body is too large", 413;
    if (error == http::error::end_of_stream || error == http::error::partial_message) return 0;
    if (error.category() == http::make_error_code(http::error::bad_target).category()) {
        return message = "malformed request: " + error.message(), 400;
    }
    return 0;
}

// Refusals come in floods: each kind is logged once per interval, with how many there were.
class RefusalLog {
public:
    explicit RefusalLog(std::chrono::milliseconds every) : interval(every) {}
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        ++counts[what];
        const Clock::time_point now = Clock::now();
        if (logged && now - last < interval) return;
        for (const auto& [text, count] : counts) {
            if (count == 1) Log::line("refused: %s", text.c_str());
            else Log::line("refused %zu times in %.0f s: %s", count,
                           std::chrono::duration<double>(logged ? now - last : interval).count(), text.c_str());
        }
        counts.clear();
        last = now;
        logged = true;
    }

private:
    std::chrono::milliseconds interval;
    std::mutex mutex;
    std::map<std::string, size_t> counts;
    Clock::time_point last;
    bool logged = false;
};

// The open-file limit now, less what the rest of the process needs.
size_t connectionsTheFileLimitAllows() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 20000;
    constexpr rlim_t kReserve = 64;  // the catalog, key files, logs, the refusals in flight
    return static_cast<size_t>(std::max<rlim_t>(16, std::min<rlim_t>(limit.rlim_cur, 1 << 20) - kReserve));
}

std::string addressOf(const tcp::endpoint& endpoint) { return endpoint.address().to_string(); }

class HttpServer::Impl {
public:
    class Session;
    class Refusal;

    Impl(Options settings, Handler onRequest, ErrorAnswer onError, Observer onAnswer)
        : options(settings),
          handler(std::move(onRequest)),
          errorAnswer(std::move(onError)),
          observer(std::move(onAnswer)),
          refusals(settings.refusalLogInterval),
          acceptor(asio::make_strand(context)),
          graceTimer(asio::make_strand(context)),
          retryTimer(acceptor.get_executor()) {
        if (options.threads == 0) options.threads = std::max(1u, std::thread::hardware_concurrency());
        options.networkThreads = std::max(1u, options.networkThreads);
        if (options.maxConnections == 0) options.maxConnections = connectionsTheFileLimitAllows();
        options.maxConnectionsPerAddress = std::max<size_t>(1, options.maxConnectionsPerAddress);
        FairWorkQueue::Options queue;
        queue.threads = options.threads;
        queue.maxQueued = options.maxQueued;
        queue.maxQueuedPerClient = options.maxQueuedPerAddress;
        workers.emplace(queue);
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
    // Counts a new connection of `address` in; false when a cap refuses it (and why). At
    // the cap of all connections, `giveWay` may receive an idle session to close for it.
    bool admit(const std::string& address, std::string& why, std::shared_ptr<Session>& giveWay);
    void enter(Session* session, std::weak_ptr<Session> weak);
    void leave(Session* session, const std::string& address);
    bool stopping() const { return stopFlag.load(std::memory_order_acquire); }
    // The answer of a refusal that asks the client to come back a moment later.
    HttpResponse busyAnswer(const std::string& message) const {
        HttpResponse answer = errorAnswer(503, message);
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    }

    Options options;
    Handler handler;
    ErrorAnswer errorAnswer;
    Observer observer;
    RefusalLog refusals;

    // Declared before the context: sessions destroyed with it still report here.
    std::mutex mutex;
    bool stopRequested = false;
    std::atomic<bool> stopFlag{false};  // stopRequested, for the hot path
    bool started = false;
    bool finished = false;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::unordered_map<std::string, size_t> perAddress;  // open connections of each address
    size_t connections = 0;
    std::atomic<size_t> refusalsInFlight{0};

    asio::io_context context;
    tcp::acceptor acceptor;
    asio::steady_timer graceTimer;
    asio::steady_timer retryTimer;
    std::vector<std::thread> threads;
    std::optional<FairWorkQueue> workers;  // after the context: its tasks hold sessions
};

// A connection past a cap: it gets its 503 and is closed, after what the client sent
// has been read (closing on unread data would reset the connection before the answer
// is read). Two seconds at most.
class HttpServer::Impl::Refusal : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket&& socket, Impl* owner, HttpResponse answer) : stream(std::move(socket)), server(owner) {
        ++server->refusalsInFlight;
        response.version(11);
        response.result(static_cast<unsigned>(answer.status));
        response.set(http::field::server, "kestrel");
        response.set(http::field::content_type, answer.contentType);
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        response.keep_alive(false);
        response.body() = std::move(answer.body);
        response.prepare_payload();
    }
    ~Refusal() { --server->refusalsInFlight; }

    void begin() {
        stream.expires_after(std::chrono::seconds(2));
        http::async_write(stream, response, [self = shared_from_this()](beast::error_code error, size_t) {
            beast::error_code ignored;
            if (error) {
                self->stream.socket().close(ignored);
                return;
            }
            self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain();
        });
    }

private:
    void drain() {
        stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code error, size_t) {
            if (!error) return self->drain();
            beast::error_code ignored;
            self->stream.socket().close(ignored);
        });
    }

    beast::tcp_stream stream;
    Impl* server;
    http::response<http::string_body> response;
    char sink[4096];
};

// One connection: reads requests one after the other and answers each in turn.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Impl* owner, std::string from)
        : stream(std::move(socket)), server(owner), address(std::move(from)) {
        beast::error_code ignored;
        stream.socket().set_option(tcp::no_delay(true), ignored);
        auto remote = stream.socket().remote_endpoint(ignored);
        if (!ignored) peer = remote.address().to_string() + ":" + std::to_string(remote.port());
    }
    ~Session() { server->leave(this, address); }

    void begin() {
        server->enter(this, weak_from_this());
        asio::dispatch(stream.get_executor(), beast::bind_front_handler(&Session::readRequest, shared_from_this()));
    }

    auto get_executor() { return stream.get_executor(); }

    // Runs on the session's strand.
    void closeIfIdle() {
        if (!busy) close();
    }

    const std::string& clientAddress() const { return address; }
    // From any thread: not making or sending an answer, and not yet asked to give way.
    bool takeForEviction() { return !busy && !evicted.exchange(true); }

private:
    void readRequest() {
        if (server->stopping()) return close();
        head.emplace(server->options.maxTargetBytes);
        head->header_limit(static_cast<std::uint32_t>(server->options.maxHeaderBytes));
        head->body_limit(server->options.maxBodyBytes);
        // Between requests a connection may wait for the idle timeout; once a request
        // has begun (and on a new connection) it must be whole within the request timeout.
        if (answered && buffer.size() == 0) {
            stream.expires_after(server->options.idleTimeout);
            stream.async_read_some(buffer.prepare(16384),
                                   beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
            return;
        }
        readRest();
    }

    void onFirstBytes(beast::error_code error, size_t bytes) {
        if (error) return close();
        buffer.commit(bytes);
        readRest();
    }

    void readRest() {
        stream.expires_after(std::min(server->options.requestTimeout, server->options.idleTimeout));
        http::async_read(stream, buffer, *head, beast::bind_front_handler(&Session::onRead, shared_from_this()));
    }

    void onRead(beast::error_code error, size_t) {
        arrived = Clock::now();
        if (error || head->targetTooLong) {
            std::string message;
            const int status = refusalFor(error, *head, message);
            return status ? answerAndClose(status, message) : close();
        }

        request.method = std::move(head->method);
        request.target = std::move(head->target);
        request.peer = peer;
        busy = true;
        const bool keepAlive = head->keep_alive();
        const bool queued = server->workers->push(address, [self = shared_from_this(), keepAlive] {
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
        if (!queued) {
            server->refusals.note("requests waiting for the service are at their limit (of " + address +
                                  " or in all): answered 503");
            send(server->busyAnswer("the service is busy; try again in a moment"), keepAlive && !server->stopping());
        }
    }

    void answerAndClose(int status, const std::string& text) {
        busy = true;
        request.method = head && !head->method.empty() ? head->method : "-";
        request.target = "-";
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
        answered = true;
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
    std::string address;  // the client's, without the port: the unit of the caps
    beast::flat_buffer buffer;
    std::optional<RequestHead> head;
    std::optional<http::response<http::string_body>> response;
    HttpRequest request;
    std::string peer = "-";
    Clock::time_point arrived;
    std::atomic<bool> busy{false};
    std::atomic<bool> evicted{false};
    bool answered = false;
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
            self->refusals.note("cannot accept a connection: " + error.message());
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](beast::error_code waitError) {
                if (!waitError) self->accept();
            });
            return;
        }
        if (!self->stopping()) {
            beast::error_code ignored;
            const std::string address = addressOf(socket.remote_endpoint(ignored));
            std::string why;
            std::shared_ptr<Session> giveWay;
            if (self->admit(address, why, giveWay)) {
                if (giveWay) {
                    self->refusals.note("at the cap of all connections an idle one of " + giveWay->clientAddress() +
                                        " was closed for a newcomer");
                    asio::post(giveWay->get_executor(), [giveWay] { giveWay->closeIfIdle(); });
                }
                std::make_shared<Session>(std::move(socket), self, address)->begin();
            } else {
                self->refusals.note(why + ": answered 503");
                // Refusals hold descriptors too: past a few, a connection is closed unanswered.
                constexpr size_t kMostRefusalsAnswered = 64;
                if (self->refusalsInFlight < kMostRefusalsAnswered) {
                    std::make_shared<Refusal>(std::move(socket), self, self->busyAnswer(why))->begin();
                }
            }
        }
        self->accept();
    });
}

bool HttpServer::Impl::admit(const std::string& address, std::string& why, std::shared_ptr<Session>& giveWay) {
    std::lock_guard lock(mutex);
    const auto mine = perAddress.find(address);
    const size_t held = mine == perAddress.end() ? 0 : mine->second;
    if (held >= options.maxConnectionsPerAddress) {
        why = "too many connections from " + address + " (" + std::to_string(options.maxConnectionsPerAddress) + ")";
        return false;
    }
    if (connections >= options.maxConnections) {
        // At the cap the most crowded address gives way to one that holds fewer: an idle
        // connection of it is closed, so that a few addresses cannot keep all others out.
        const auto crowded = std::max_element(perAddress.begin(), perAddress.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        if (crowded != perAddress.end() && crowded->second > held + 1) {
            for (auto& [raw, weak] : sessions) {
                std::shared_ptr<Session> session = weak.lock();
                if (session && session->clientAddress() == crowded->first && session->takeForEviction()) {
                    giveWay = std::move(session);  // released by the caller, outside the lock
                    break;
                }
            }
        }
        if (!giveWay) {
            why = "too many connections (" + std::to_string(options.maxConnections) + ")";
            return false;
        }
    }
    ++perAddress[address];
    ++connections;
    return true;
}

void HttpServer::Impl::enter(Session* session, std::weak_ptr<Session> weak) {
    std::lock_guard lock(mutex);
    sessions.emplace(session, std::move(weak));
}

void HttpServer::Impl::leave(Session* session, const std::string& address) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    --connections;
    if (const auto found = perAddress.find(address); found != perAddress.end() && --found->second == 0) {
        perAddress.erase(found);
    }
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
}

HttpServer::ParsedRequest HttpServer::parseRequest(std::string_view bytes, const Options& options) {
    RequestHead head(options.maxTargetBytes);
    head.header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes));
    head.body_limit(options.maxBodyBytes);
    head.eager(true);
    ParsedRequest parsed;
    beast::error_code error;
    // The parser keeps nothing it has not used: what is left is offered again, and a
    // pass that uses nothing means the bytes end before the request does.
    while (!head.is_done() && !bytes.empty()) {
        const size_t used = head.put(asio::buffer(bytes.data(), bytes.size()), error);
        bytes.remove_prefix(used);
        if (error == http::error::need_more) error = {};
        if (error || used == 0) break;
    }
    if (!head.is_done() || head.targetTooLong) {
        if (!error) error = http::error::partial_message;
        parsed.refusal = refusalFor(error, head, parsed.message);
        return parsed;
    }
    parsed.complete = true;
    parsed.request.method = head.method;
    parsed.request.target = head.target;
    parsed.keepAlive = head.keep_alive();
    return parsed;
}

size_t HttpServer::raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(limit.rlim_cur);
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
