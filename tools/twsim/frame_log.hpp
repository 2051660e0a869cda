#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {

// The JSON-lines frame log: every frame in and out as its list of fields, the handshake, and
// events (connections, protocol faults, injected faults). Flushed per line, so tests can read it
// while the simulator runs.
//   {"ts":…,"conn":3,"kind":"in","fields":["61","1"]}
//   {"ts":…,"conn":3,"kind":"out","fields":["62","1"]}
//   {"ts":…,"conn":3,"kind":"event","event":"protocol-fault","detail":"reqPositions: 1 field(s) left over after 2"}
class FrameLog {
public:
    FrameLog() = default;
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    bool open(const std::string& path);

    void frame(std::uint64_t connection, std::string_view direction, const Fields& fields, std::int64_t now_ms);
    void raw(std::uint64_t connection, std::string_view kind, std::string_view bytes, std::int64_t now_ms);
    void event(std::uint64_t connection, std::string_view what, std::string_view detail, std::int64_t now_ms);

private:
    void write(std::string line);

    std::FILE* m_file = nullptr;
};

}  // namespace ambrel::twsim
