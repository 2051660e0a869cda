/*
 * Appends events to a file as JSON, one object per line. The logging methods share one path:
 * return if no file is open, let start() write the common members, add their own, close the object
 * and pass the text to write(). Until open() succeeds, these calls do nothing.
 */
#include "tools/dxsim/request_log.hpp"

#include <chrono>

#include "tools/dxsim/json_writer.hpp"

namespace ambrel::dxsim {

namespace {

// "ts" is the platform's clock of the event in milliseconds; "tsUs" is the wall clock in
// microseconds at the moment the line is made, fine enough to time a request's arrival
// against a key written into a terminal by another process on this machine.
JsonWriter start(std::string_view kind, std::uint64_t connection, std::int64_t now_ms) {
    const auto now_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    JsonWriter w;
    w.begin_object()
        .member("ts", now_ms)
        .member("tsUs", static_cast<std::int64_t>(now_us.count()))
        .member("conn", static_cast<std::int64_t>(connection))
        .member("kind", kind);
    // The object is still open here: the caller must call end_object() before take().
    return w;
}

void headers(JsonWriter& w, const HeaderList& list) {
    // Headers are written as [name, value] pairs, not as object members, so repeated names such as
    // two Set-Cookie lines both survive, in order.
    w.key("headers").begin_array();
    for (const auto& [name, value] : list) w.begin_array().value(name).value(value).end_array();
    w.end_array();
}

}  // namespace

RequestLog::~RequestLog() {
    if (m_file != nullptr) std::fclose(m_file);
}

bool RequestLog::open(const std::string& path) {
    // "a" keeps the lines of earlier runs; "e" closes the descriptor on exec, so a child program
    // does not inherit it.
    m_file = std::fopen(path.c_str(), "ae");
    return m_file != nullptr;
}

void RequestLog::write(const std::string& line) {
    if (m_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
}

void RequestLog::request(std::uint64_t connection, const HttpRequest& r, std::int64_t now_ms) {
    // write() makes the same check, but testing here avoids building the line when logging is off.
    if (m_file == nullptr) return;
    auto w = start("request", connection, now_ms);
    w.member("method", r.method).member("target", r.target).member("path", r.path).member("query", r.query);
    w.member("tls", r.tls);
    headers(w, r.headers);
    w.member("body", r.body).end_object();
    write(w.take());
}

void RequestLog::response(std::uint64_t connection, const HttpResponse& r, std::int64_t delay_ms, std::int64_t now_ms) {
    if (m_file == nullptr) return;
    auto w = start("response", connection, now_ms);
    w.member("status", r.status).member("delayMs", delay_ms);
    // The content type has its own field in the response, so it is added to a copy of the headers;
    // otherwise the logged list would lack it.
    HeaderList all = r.headers;
    all.emplace_back("Content-Type", r.content_type);
    headers(w, all);
    w.member("body", r.body).end_object();
    write(w.take());
}

void RequestLog::frame(std::uint64_t connection, std::string_view tracking_id, std::string_view text,
                       std::string_view kind, std::int64_t now_ms) {
    if (m_file == nullptr) return;
    auto w = start("frame", connection, now_ms);
    w.member("trackingId", tracking_id).member("frameKind", kind).member("text", text).end_object();
    write(w.take());
}

void RequestLog::received(std::uint64_t connection, std::string_view text, std::int64_t now_ms) {
    if (m_file == nullptr) return;
    auto w = start("frame-in", connection, now_ms);
    w.member("text", text).end_object();
    write(w.take());
}

void RequestLog::event(std::uint64_t connection, std::string_view what, std::string_view detail, std::int64_t now_ms) {
    if (m_file == nullptr) return;
    auto w = start("event", connection, now_ms);
    w.member("event", what).member("detail", detail).end_object();
    write(w.take());
}

}  // namespace ambrel::dxsim
