#pragma once
// One synchronous HTTP GET. Connections stay open for later requests of the process
// (from any thread; two threads may send at once), cookies live in a cookie file in the
// data folder (shared by every request of every kestrel process), redirects are
// followed and a lost connection is retried once.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

class HttpClient {
public:
    static constexpr int kIdleTimeoutSeconds = 10;  // without any data sent or received
    static constexpr int kMaxRedirects = 5;
    static constexpr size_t kMaxBodyBytes = 64u << 20;  // also after inflating

    // A GET request for the URL; nothing is sent before sendAndWait.
    explicit HttpClient(std::string url);

    // On by default: "Accept-Encoding: gzip" is sent. Off: no Accept-Encoding header.
    // Either way a gzip body is handed over inflated.
    void setCompressedAnswersAllowed(bool allowed);

    // Returns when the request has completed or failed.
    void sendAndWait();

    // Nothing when a complete answer arrived, whatever its status; else what went wrong.
    const std::optional<std::string>& failure() const { return failureText; }
    const std::string& body() const { return bodyBytes; }
    long statusCode() const { return status; }
    // The answer's header of that name (case-insensitive), the last one when repeated.
    std::optional<std::string> header(const std::string& name) const;

    // $XDG_DATA_HOME/kestrel/cookies.txt, readable by the user only.
    static std::filesystem::path cookieFile();

private:
    std::string url;
    bool compressedAnswersAllowed = true;
    std::optional<std::string> failureText;
    std::string bodyBytes;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace kestrel
