// Market-data ticks decoded per second: our TWS client's frame reader and decoder against the
// decoder of @stoqey/ib, the independent npm client, on the same recorded stream. The stream is
// what twsim sends a line at server version 178 (a tickPrice with its size for bid and ask, a
// size alone, the last with its size and time), written to a file that both decode whole:
// length prefixes, fields, and each message into its record.
//
//   tick_decode_bench [MESSAGES] [NODE SCRIPT]
// With NODE and SCRIPT (bench/tws/npm_tick_decode.js, NODE_PATH set to a node_modules that
// holds @stoqey/ib) the npm client decodes the same file and the ratio is printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tws/decode.hpp"
#include "core/tws/wire.hpp"

namespace {

using namespace ambrel::tws;

std::string frame(const std::vector<std::string>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += f;
        body.push_back('\0');
    }
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    return out + body;
}

// A line's ticks as a moving market sends them.
std::string recorded_stream(std::size_t messages) {
    std::string out;
    const std::string id = "1000000001";
    for (std::size_t i = 0; i < messages; ++i) {
        const std::string cents = std::to_string(18000 + static_cast<int>(i % 400));
        const std::string price = cents.substr(0, cents.size() - 2) + "." + cents.substr(cents.size() - 2);
        const std::string size = std::to_string(100 + (i * 7) % 900);
        switch (i % 5) {
            case 0:
                out += frame({"1", "6", id, "1", price, size, "1"});
                break;
            case 1:
                out += frame({"1", "6", id, "2", price, size, "1"});
                break;
            case 2:
                out += frame({"2", "6", id, "0", size});
                break;
            case 3:
                out += frame({"1", "6", id, "4", price, size, "0"});
                break;
            case 4:
                out += frame({"46", "6", id, "45", std::to_string(1767225600 + i)});
                break;
        }
    }
    return out;
}

// Every message of the stream through the frame reader and the decoder; how many decoded.
std::size_t decode_all(const std::string& bytes) {
    FrameReader reader;
    reader.feed(bytes);
    std::size_t n = 0;
    while (true) {
        auto next = reader.next();
        if (!next || !*next) break;
        if (auto decoded = decode(**next, 178); decoded) ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500'000;
    const std::string bytes = recorded_stream(messages);
    char path[] = "/tmp/ambrel-ticks-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 2;
    ::close(fd);
    std::ofstream(path, std::ios::binary) << bytes;

    double best = 1e300;
    std::size_t decoded = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        decoded = decode_all(bytes);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double ours = static_cast<double>(decoded) / best;
    std::printf("%zu messages, %zu bytes\n", decoded, bytes.size());
    std::printf("%-34s %12.0f messages/s\n", "ours (FrameReader + decode)", ours);
    int status = decoded == messages ? 0 : 1;
    if (argc > 3) {
        const std::string command = std::string(argv[2]) + " " + argv[3] + " " + path;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buf[256];
        while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
        const int rc = pipe != nullptr ? ::pclose(pipe) : -1;
        const double theirs = std::strtod(out.c_str(), nullptr);
        if (rc != 0 || theirs <= 0) {
            std::fprintf(stderr, "the npm decoder did not run: %s\n", out.c_str());
            status = 1;
        } else {
            std::printf("%-34s %12.0f messages/s\n", "@stoqey/ib (Decoder)", theirs);
            std::printf("ratio ours / npm: %.1f\n", ours / theirs);
        }
    }
    ::unlink(path);
    return status;
}
