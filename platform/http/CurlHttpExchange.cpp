#include "platform/http/CurlHttpExchange.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/HttpClient.h"
#include "platform/http/GzipBody.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;

// State every request of the process shares: the cookie store (so two threads see each
// other's cookies) and the DNS cache. It lives as long as the process.
struct SharedState {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::mutex cookieMutex;
    std::string cookiePath;  // the file the in-memory store was last filled from
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedState*>(user)->locks[data].lock();
}
void unlockShared(CURL*, curl_lock_data data, void* user) { static_cast<SharedState*>(user)->locks[data].unlock(); }

SharedState& shared() {
    static SharedState* state = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* created = new SharedState;
        created->share = curl_share_init();
        curl_share_setopt(created->share, CURLSHOPT_LOCKFUNC, lockShared);
        curl_share_setopt(created->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
        curl_share_setopt(created->share, CURLSHOPT_USERDATA, created);
        curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return created;
    }();
    return *state;
}

// Easy handles are kept for the process and lent to one request at a time: each keeps
// its connections open, so a later request, from any thread, finds one still open.
// (Sharing the connection cache itself between threads is not safe in libcurl.)
struct PooledHandle {
    CURL* curl = nullptr;
    // The handle's own multi handle, which keeps its connections between requests and
    // whose wait another thread can interrupt (curl_multi_wakeup) to abandon a request.
    CURLM* multi = nullptr;
    // After an answer with "Keep-Alive: timeout=..., max=...": until when its connection
    // may be used again. Without that header curl's idle limit of 60 s applies.
    Clock::time_point reusableUntil = Clock::time_point::max();
};

class HandlePool {
public:
    PooledHandle acquire() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                PooledHandle handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        SharedState& state = shared();
        PooledHandle handle;
        handle.curl = curl_easy_init();
        handle.multi = curl_multi_init();
        if (!handle.curl || !handle.multi) {
            if (handle.curl) curl_easy_cleanup(handle.curl);
            if (handle.multi) curl_multi_cleanup(handle.multi);
            return {};
        }
        curl_easy_setopt(handle.curl, CURLOPT_SHARE, state.share);
        // The empty file name turns the cookie engine on without reading anything.
        curl_easy_setopt(handle.curl, CURLOPT_COOKIEFILE, "");
        return handle;
    }
    void release(const PooledHandle& handle) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(handle);
    }

private:
    std::mutex mutex;
    std::vector<PooledHandle> idle;
};

HandlePool& handlePool() {
    static HandlePool* pool = new HandlePool;  // lives as long as the process
    return *pool;
}

class LentHandle {
public:
    LentHandle() : handle(handlePool().acquire()) {}
    ~LentHandle() {
        if (handle.curl) handlePool().release(handle);
    }
    LentHandle(const LentHandle&) = delete;
    LentHandle& operator=(const LentHandle&) = delete;
    CURL* get() const { return handle.curl; }
    CURLM* multi() const { return handle.multi; }
    Clock::time_point& reusableUntil() { return handle.reusableUntil; }

private:
    PooledHandle handle;
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Header lines of one answer, 1xx answers before it included; far above what any
// service sends, low enough that an endless stream of them ends.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

// What one attempt of the transfer collects.
struct Transfer {
    std::string body;
    size_t maxBodyBytes = HttpClient::kMaxBodyBytes;
    Clock::time_point deadline = Clock::time_point::max();
    bool tooLarge = false;
    bool headersTooLarge = false;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t headerBytes = 0;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool idleTimedOut = false;
    bool deadlinePassed = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->lastActivity = Clock::now();
    if (transfer->body.size() + bytes > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->lastActivity = Clock::now();
    transfer->headerBytes += bytes;
    if (transfer->headerBytes > kMaxHeaderBytes) {
        transfer->headersTooLarge = true;
        return 0;
    }
    const std::string line(data, bytes);
    // A new status line (after a 100 Continue, say) starts a new set of headers.
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->headers.clear();
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0)
        transfer->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    // A service that sends a byte now and then is still held to the whole deadline.
    if (now >= transfer->deadline) {
        transfer->deadlinePassed = true;
        return 1;
    }
    if (downloaded != transfer->lastDown || uploaded != transfer->lastUp) {
        transfer->lastDown = downloaded;
        transfer->lastUp = uploaded;
        transfer->lastActivity = now;
        return 0;
    }
    if (now - transfer->lastActivity >= std::chrono::seconds(HttpClient::kIdleTimeoutSeconds)) {
        transfer->idleTimedOut = true;
        return 1;
    }
    return 0;
}

// A connection that was lost or reset before any answer came back.
bool lostBeforeAnswer(CURLcode code, const Transfer& transfer) {
    const bool lost = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    return lost && transfer.headerBytes == 0;
}

std::optional<std::string> headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& name) {
    const std::string wanted = lowered(name);
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (lowered(key) == wanted) found = value;
    }
    return found;
}

// "Keep-Alive: timeout=5, max=100": the connection is used again within the timeout only
// while more than 5 requests are left on it. Numbers are read with a ceiling, so that no
// value can overflow the count or the clock.
Clock::time_point reusableUntil(const std::vector<std::pair<std::string, std::string>>& headers) {
    const std::optional<std::string> keepAlive = headerOf(headers, "Keep-Alive");
    if (!keepAlive) return Clock::time_point::max();
    constexpr long kCeiling = 24L * 3600;  // a day: longer timeouts count as "no limit"
    auto number = [&](const std::string& name) -> std::optional<long> {
        const std::string text = lowered(*keepAlive);
        for (size_t at = text.find(name + "="); at != std::string::npos; at = text.find(name + "=", at + 1)) {
            if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
            size_t digit = at + name.size() + 1;
            if (digit >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digit]))) return std::nullopt;
            long value = 0;
            for (; digit < text.size() && std::isdigit(static_cast<unsigned char>(text[digit])); ++digit) {
                value = std::min(kCeiling + 1, value * 10 + (text[digit] - '0'));
            }
            return value;
        }
        return std::nullopt;
    };
    const Clock::time_point now = Clock::now();
    const std::optional<long> max = number("max");
    if (!max || *max <= 5) return now;
    const std::optional<long> timeout = number("timeout");
    return timeout && *timeout <= kCeiling ? now + std::chrono::seconds(*timeout) : Clock::time_point::max();
}

// Loopback addresses never go through a proxy (the local service lives there).
std::string noProxyList() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* variable : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(variable); value && *value) return list + "," + value;
    }
    return list;
}

// Before a request: fill the shared store from the cookie file, which other processes
// may have written since. The file is read and written here rather than by curl, so
// that it is always replaced whole and never readable by others.
void loadCookies(CURL* curl, const std::string& path) {
    SharedState& state = shared();
    std::lock_guard<std::mutex> lock(state.cookieMutex);
    // Another data folder (another user setting, a test) must not see this one's cookies.
    if (path != state.cookiePath) {
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
        state.cookiePath = path;
    }
    // Only a regular file of a sane size: a FIFO would block the request, a device or a
    // huge file fill the memory. The cookies of a service fit in far less.
    constexpr off_t kMaxCookieFileBytes = 1 << 20;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxCookieFileBytes) return;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || (line[0] == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
    }
}

// After a request: the whole store goes back to the file, through a private temporary
// file renamed over it.
void saveCookies(CURL* curl) {
    SharedState& state = shared();
    std::lock_guard<std::mutex> lock(state.cookieMutex);
    curl_slist* cookies = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return;
    std::string text = "# Netscape HTTP Cookie File\n# Written by kestrel; cookies of the identification service.\n";
    for (curl_slist* entry = cookies; entry; entry = entry->next) text += std::string(entry->data) + "\n";
    curl_slist_free_all(cookies);

    std::string temporary = state.cookiePath + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put <= 0) break;
        written += static_cast<size_t>(put);
    }
    const bool complete = written == text.size() && fsync(fd) == 0;
    close(fd);
    if (!complete || rename(temporary.c_str(), state.cookiePath.c_str()) != 0) unlink(temporary.c_str());
}

std::string deadlineText(const HttpExchange& exchange) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(exchange.deadlineMilliseconds) / 1000.0);
    return std::string("the request timed out (the whole exchange may take ") + seconds + " seconds)";
}

void wakeMulti(void* multi) { curl_multi_wakeup(static_cast<CURLM*>(multi)); }

// curl_easy_perform on the handle's own multi handle, so that a cancellation from another
// thread ends the wait at once instead of at the next progress call.
CURLcode perform(CURL* curl, CURLM* multi, HttpCancellation* cancellation, bool& cancelled) {
    cancelled = false;
    if (cancellation && !cancellation->attach(wakeMulti, multi)) {
        cancelled = true;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    CURLcode result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) break;
            if (running == 0) {
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
                }
                break;
            }
            if (cancellation && cancellation->cancelled()) {
                cancelled = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // An unfinished transfer's connection is closed here, never reused.
        curl_multi_remove_handle(multi, curl);
    }
    if (cancellation) cancellation->detach();
    return result;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void performHttpGet(HttpExchange& exchange) {
    std::optional<std::string>& failureText = exchange.failure;
    std::string& bodyBytes = exchange.body;
    auto& headers = exchange.headers;
    long& status = exchange.status;
    failureText.reset();
    exchange.timedOut = false;
    exchange.cancelled = false;
    bodyBytes.clear();
    headers.clear();
    status = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(exchange.deadlineMilliseconds);
    constexpr int kIdleTimeoutSeconds = HttpClient::kIdleTimeoutSeconds;
    constexpr int kMaxRedirects = HttpClient::kMaxRedirects;

    LentHandle handle;
    CURL* curl = handle.get();
    if (!curl) {
        failureText = "the HTTP client could not start";
        return;
    }
    std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
    if (exchange.compressedAnswersAllowed) requestHeaders.reset(curl_slist_append(nullptr, "Accept-Encoding: gzip"));
    const std::optional<std::string>& userAgent = exchange.userAgent;
    const std::string noProxy = noProxyList();
    char errorText[CURL_ERROR_SIZE];

    loadCookies(curl, exchange.cookiePath);
    std::string target = exchange.url;
    bool retried = false;
    int redirects = 0;
    Transfer transfer;
    while (true) {
        transfer = Transfer{};
        transfer.maxBodyBytes = exchange.maxBodyBytes;
        transfer.deadline = deadline;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            exchange.timedOut = true;
            failureText = deadlineText(exchange);
            break;
        }
        errorText[0] = '\0';
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
        // Redirects are followed here, so that only 301, 302, 303 and 307 count.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kIdleTimeoutSeconds));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 60L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent ? userAgent->c_str() : nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, requestHeaders.get());
        // Bodies are inflated below, whatever was asked for.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        const bool fresh = retried || Clock::now() >= handle.reusableUntil();
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);

        bool cancelled = false;
        const CURLcode code = perform(curl, handle.multi(), exchange.cancellation, cancelled);
        if (cancelled) {
            exchange.cancelled = true;
            failureText = "the request was abandoned";
            break;
        }
        if (code != CURLE_OK) {
            if (!transfer.idleTimedOut && !transfer.deadlinePassed && !retried && lostBeforeAnswer(code, transfer)) {
                retried = true;
                continue;
            }
            exchange.timedOut = transfer.idleTimedOut || transfer.deadlinePassed || code == CURLE_OPERATION_TIMEDOUT;
            if (transfer.idleTimedOut)
                failureText = "the request timed out (no data for " + std::to_string(kIdleTimeoutSeconds) + " seconds)";
            else if (exchange.timedOut)
                failureText = deadlineText(exchange);
            else if (transfer.tooLarge)
                failureText = "the answer is larger than " + std::to_string(exchange.maxBodyBytes) + " bytes";
            else if (transfer.headersTooLarge)
                failureText = "the answer's header lines are longer than " + std::to_string(kMaxHeaderBytes) + " bytes";
            else
                failureText = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
            break;
        }
        handle.reusableUntil() = reusableUntil(transfer.headers);
        long answerStatus = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answerStatus);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = answerStatus == 301 || answerStatus == 302 || answerStatus == 303 || answerStatus == 307;
        if (redirect && location && *location) {
            if (redirects == kMaxRedirects) {
                failureText = "too many redirects (more than " + std::to_string(kMaxRedirects) + ")";
                break;
            }
            ++redirects;
            target = location;
            continue;
        }
        if ((answerStatus == 401 && headerOf(transfer.headers, "WWW-Authenticate")) ||
            (answerStatus == 407 && headerOf(transfer.headers, "Proxy-Authenticate"))) {
            failureText = "the service asked for an authentication that kestrel cannot give";
            break;
        }
        status = answerStatus;
        headers = std::move(transfer.headers);
        bodyBytes = std::move(transfer.body);
        break;
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    saveCookies(curl);

    if (failureText) {
        headers.clear();
        return;
    }
    const std::optional<std::string> encoding = headerOf(headers, "Content-Encoding");
    if (encoding && lowered(*encoding).find("gzip") != std::string::npos && !bodyBytes.empty()) {
        std::string problem;
        std::optional<std::string> plain = inflateGzipBody(bodyBytes, exchange.maxBodyBytes, problem);
        if (!plain) {
            failureText = problem;
            bodyBytes.clear();
            headers.clear();
            status = 0;
            return;
        }
        bodyBytes = std::move(*plain);
    }
}

}  // namespace kestrel
