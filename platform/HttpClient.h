#pragma once
// One synchronous HTTP GET. Connections stay open for later requests of the process
// (from any thread; two threads may send at once), cookies live in a cookie file in the
// data folder (shared by every request of every kestrel process), redirects are
// followed and a lost connection is retried once. Ten seconds of silence or 30 seconds
// in all end the exchange, so that no service can hold a client for ever.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HttpCancellation.h"

namespace kestrel {

class HttpClient {
public:
    static constexpr int kIdleTimeoutSeconds = 10;  // without any data sent or received
    static constexpr int kMaxRedirects = 5;
    static constexpr int kDeadlineSeconds = 30;     // the whole exchange
    static constexpr size_t kMaxBodyBytes = 64u << 20;  // also after inflating

    // A GET request for the URL; nothing is sent before sendAndWait.
    explicit HttpClient(std::string url);

    // On by default: "Accept-Encoding: gzip" is sent. Off: no Accept-Encoding header.
    // Either way a gzip body is handed over inflated.
    void setCompressedAnswersAllowed(bool allowed);
    // A lower cap on the (inflated) body, for answers known to be small.
    void setMaxBodyBytes(size_t bytes);
    // Another limit for the whole exchange than kDeadlineSeconds.
    void setDeadline(std::chrono::milliseconds deadline);

    // Lets another thread abandon the request; with one already cancelled nothing is sent.
    void setCancellation(std::shared_ptr<HttpCancellation> cancellation);

    // Returns when the request has completed, failed or been cancelled.
    void sendAndWait();

    // Nothing when a complete answer arrived, whatever its status; else what went wrong.
    const std::optional<std::string>& failure() const { return failureText; }
    // The failure was silence or the deadline.
    bool timedOut() const { return timedOutFlag; }
    // The failure was the cancellation.
    bool cancelled() const { return cancelledFlag; }
    const std::string& body() const { return bodyBytes; }
    long statusCode() const { return status; }
    // The answer's header of that name (case-insensitive), the last one when repeated.
    std::optional<std::string> header(const std::string& name) const;

    // $XDG_DATA_HOME/kestrel/cookies.txt, readable by the user only.
    static std::filesystem::path cookieFile();

private:
    std::string url;
    bool compressedAnswersAllowed = true;
    size_t maxBodyBytes = kMaxBodyBytes;
    std::chrono::milliseconds deadline{kDeadlineSeconds * 1000};
    std::optional<std::string> failureText;
    bool timedOutFlag = false;
    bool cancelledFlag = false;
    std::shared_ptr<HttpCancellation> cancellation;
    std::string bodyBytes;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace kestrel
