#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/dxsim/http_types.hpp"

namespace ambrel::dxsim {

// The JSON-lines log: one object per line for every request, answer and push frame, written
// and flushed as it happens so that a test can read it while the simulator runs.
class RequestLog {
public:
    RequestLog() = default;
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    bool open(const std::string& path);
    bool enabled() const { return m_file != nullptr; }

    void request(std::uint64_t connection, const HttpRequest& request, std::int64_t now_ms);
    void response(std::uint64_t connection, const HttpResponse& response, std::int64_t delay_ms, std::int64_t now_ms);
    void frame(std::uint64_t connection, std::string_view tracking_id, std::string_view text, std::string_view kind,
               std::int64_t now_ms);
    void received(std::uint64_t connection, std::string_view text, std::int64_t now_ms);
    void event(std::uint64_t connection, std::string_view what, std::string_view detail, std::int64_t now_ms);

private:
    void write(const std::string& line);

    std::FILE* m_file = nullptr;
};

}  // namespace ambrel::dxsim
