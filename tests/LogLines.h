#pragma once
// Collects the log's lines (bare texts) for the object's life, keeping standard error
// quiet. Lines may arrive from any thread; all() returns a copy.
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace kestrel::test {

class LogLines {
public:
    LogLines() {
        Log::setStderrEnabled(false);
        Log::setSink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(_Mutex);
            _Lines.push_back(text);
        });
    }
    ~LogLines() {
        Log::setSink({});
        Log::setStderrEnabled(true);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(_Mutex);
        return _Lines;
    }

private:
    mutable std::mutex _Mutex;
    std::vector<std::string> _Lines;
};

}  // namespace kestrel::test
