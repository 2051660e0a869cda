// The real twsim binary over loopback, driven by a raw-socket client written for these tests:
// framing on the wire, strict parsing, a duplicate client id, and every injected fault.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim_process.hpp"
#include "tools/twsim/wire.hpp"

namespace ambrel::twsim {
namespace {

using Clock = std::chrono::steady_clock;

// A minimal client: whole frames in, whole frames out, every wait bounded.
class RawClient {
public:
    // A failed connect is kept in m_connected instead of being reported here, so a test can assert
    // on it. If socket() fails, m_fd is -1 and the connect fails as well.
    explicit RawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would lead to the same number being closed
    // twice.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // kill the test process. The result is dropped because the tests learn about a closed
    // connection from their reads.
    void send_raw(const std::string& bytes) { (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void send_fields(const Fields& fields) { send_raw(encode_frame(fields)); }
    // The prefix goes out bare, and the version range follows it as a length-prefixed frame.
    void hello(std::string_view range = "v100..178") { send_raw(std::string(kApiPrefix) + encode_raw_frame(range)); }

    // The next frame, or nothing when the peer closed or the time ran out (see closed()).
    std::optional<Fields> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        // The deadline is fixed once, so a frame that trickles in piece by piece can't extend the
        // wait.
        const auto deadline = Clock::now() + within;
        for (;;) {
            std::string payload;
            // Buffered bytes are tried before the socket. One recv may bring several frames, and
            // those that arrived ahead of a close are still handed out before m_closed ends the
            // loop.
            const auto status = m_reader.next(payload);
            if (status == FrameReader::Status::Frame) return split_fields(payload);
            if (status == FrameReader::Status::TooLong) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || m_closed) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            // A timeout or a failed poll goes back to the top, where the deadline check decides
            // whether to give up.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_closed = true;
                // Zero from recv is an orderly end and leaves m_reset false; a connection reset is
                // told apart by errno, which has to be read before another call can change it.
                m_reset = n < 0 && errno == ECONNRESET;
                continue;
            }
            // Counts successful recv calls, not frames, so a test can see how finely the stream
            // was split.
            ++m_reads;
            m_reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    // The first frame whose message id is `id`.
    std::optional<Fields> next_with_id(const std::string& id) {
        // Frames with other ids are discarded, so callers must ask for ids in arrival order. Each
        // pass gets its own five-second wait. The empty() check matters because a frame can carry
        // no fields at all.
        while (auto f = next()) {
            if (!f->empty() && (*f)[0] == id) return f;
        }
        return std::nullopt;
    }
    // Reads until the peer closes; false if it is still open after the bound.
    bool wait_closed(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        // m_closed changes only inside next(), so this keeps reading in slices of up to 100 ms and
        // throws away the frames it gets.
        const auto deadline = Clock::now() + within;
        while (!m_closed && Clock::now() < deadline) next(std::chrono::milliseconds(100));
        return m_closed;
    }
    // Handshake and startApi, up to nextValidId.
    std::optional<int> start(std::int64_t client_id, std::string_view range = "v100..178") {
        // Returns the version from the first field of the two-field reply, or nothing if the reply
        // has another shape or id 9 never comes. Frames sent before id 9, such as the account list
        // with id 15, are consumed here and can't be read afterwards.
        hello(range);
        const auto reply = next();
        if (!reply || reply->size() != 2) return std::nullopt;
        send_fields({"71", "2", std::to_string(client_id), ""});
        if (!next_with_id("9")) return std::nullopt;
        return std::atoi((*reply)[0].c_str());
    }
    bool closed() const { return m_closed; }
    bool reset() const { return m_reset; }
    int reads() const { return m_reads; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    bool m_reset = false;
    int m_reads = 0;
    FrameReader m_reader;
};

class TwsimSocket : public ::testing::Test {
protected:
    // Launches a simulator with an empty log. Table-driven tests call it once per case, and
    // deleting the old log keeps earlier events out of the counts from logged(). The process id in
    // the file name keeps parallel test processes apart.
    void start(std::vector<std::string> extra = {}) {
        m_log = ::testing::TempDir() + "twsim-socket-" + std::to_string(::getpid()) + ".log";
        std::remove(m_log.c_str());
        std::vector<std::string> argv = {TWSIM_BINARY, "--port",       "0", "--log", m_log, "--tick-ms",
                                         "0",          "--lifetime-s", "60"};
        // The extra arguments come after the defaults, so a repeated option overrides them: the
        // lifetime test passes --lifetime-s 1 after the 60 given here.
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_sim = std::make_unique<test::SimProcess>(argv);
        ASSERT_GT(m_sim->port(), 0);
    }
    void TearDown() override {
        m_sim.reset();
        std::remove(m_log.c_str());
    }
    // Log lines of an event kind, e.g. "protocol-fault".
    std::vector<std::string> logged(const std::string& event) const {
        // Reads the file afresh on each call, so it sees what has been written up to now; a file
        // that can't be opened gives an empty list. The closing quote in the pattern makes the
        // match cover the whole event name.
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
        }
        return out;
    }
    int port() const { return m_sim->port(); }

    std::string m_log;
    std::unique_ptr<test::SimProcess> m_sim;
};

TEST_F(TwsimSocket, HandshakeByteByByteAndASession) {
    start();
    RawClient c(port());
    ASSERT_TRUE(c.connected());
    // The prefix and the version frame trickle in one byte per write.
    for (const char ch : std::string(kApiPrefix) + encode_raw_frame("v100..178 +PACEAPI")) {
        c.send_raw(std::string(1, ch));
        ::usleep(1000);
    }
    const auto reply = c.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 2u);
    EXPECT_EQ((*reply)[0], "178");
    c.send_fields({"71", "2", "5", ""});
    // Id 15 is awaited first and the nextValidId behind it is left unread; the wait for id 62
    // skips over it.
    EXPECT_EQ(c.next_with_id("15"), (Fields{"15", "1", "DU1234567,U7654321"}));
    c.send_fields({"61", "1"});
    EXPECT_TRUE(c.next_with_id("62"));
    c.send_fields({"49", "1"});
    EXPECT_TRUE(c.next_with_id("49"));
    // The answer to request 49 has just been read, so the connection outlived the whole exchange.
    EXPECT_FALSE(c.closed());
    EXPECT_TRUE(logged("protocol-fault").empty());
    // The frame log has both directions field by field.
    std::ifstream in(m_log);
    // The simulator is still running at this point, so these checks also need log lines to reach
    // the file as they happen, not at exit.
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find(R"("kind":"handshake","text":"v100..178 +PACEAPI")"), std::string::npos);
    EXPECT_NE(log.find(R"("kind":"in","fields":["71","2","5",""])"), std::string::npos);
    EXPECT_NE(log.find(R"("kind":"out","fields":["15","1","DU1234567,U7654321"])"), std::string::npos);
}

TEST_F(TwsimSocket, MalformedRequestsAreLoggedAndCloseTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* logged;
    };
    // A valid 178 market order in the community clients' style, one field short.
    Fields short_order(114, "");
    // Pairs of field index and value; the other fields of the 114 stay empty.
    for (const auto& [i, v] : std::vector<std::pair<int, const char*>>{{0, "3"},
                                                                       {1, "1"},
                                                                       {3, "ACME"},
                                                                       {4, "STK"},
                                                                       {9, "SMART"},
                                                                       {11, "USD"},
                                                                       {16, "BUY"},
                                                                       {17, "1"},
                                                                       {18, "MKT"},
                                                                       {21, "DAY"},
                                                                       {27, "1"},
                                                                       {81, "0"},
                                                                       {89, "0"}}) {
        short_order[static_cast<std::size_t>(i)] = v;
    }
    // Leaves 113 fields. The frame is still encoded correctly, so the fault must come from parsing
    // the order and not from the framing.
    short_order.pop_back();
    // Byte strings with embedded NULs need an explicit length. In the no-NUL case the prefix says
    // 4 and the payload is 6, 1, NUL, 1, which makes 8 bytes; the literal is split because \0
    // followed directly by 1 would be read as a single octal escape. The last prefix is
    // 0x01000001, or 16777217, one more than 16 MiB, and it must be refused without a payload.
    const Case cases[] = {
        {"extra field", encode_frame({"61", "1", ""}), "left over"},
        {"missing field", encode_frame({"4", "1"}), "missing field orderId"},
        {"placeOrder a field short", encode_frame(short_order), "placeOrder: missing field"},
        {"unknown message", encode_frame({"999", "1"}), "unsupported message id 999"},
        {"reqId not a number", encode_frame({"63", "1", "x9"}), "reqId is not a whole number"},
        {"no final NUL",
         std::string("\x00\x00\x00\x04"
                     "61\0"
                     "1",
                     8),
         "does not end with a NUL"},
        {"frame over 16 MiB", std::string("\x01\x00\x00\x01", 4), "longer than 16 MiB"},
    };
    for (const auto& c : cases) {
        // A new simulator and log per case is what lets the check below expect exactly one fault.
        start();
        RawClient client(port());
        ASSERT_TRUE(client.start(3)) << c.what;
        client.send_raw(c.bytes);
        // Waiting for the close first gives the simulator time to write the fault before the log
        // is read.
        EXPECT_TRUE(client.wait_closed()) << c.what;
        const auto faults = logged("protocol-fault");
        ASSERT_EQ(faults.size(), 1u) << c.what;
        EXPECT_NE(faults[0].find(c.logged), std::string::npos) << faults[0];
    }
}

TEST_F(TwsimSocket, HandshakeFaultsClose) {
    // In turn: a wrong third letter in the prefix, a range that starts above the highest supported
    // version of 178, and a range without its leading v.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("APX\0", 4) + encode_raw_frame("v100..178"), "API"},
        {std::string(kApiPrefix) + encode_raw_frame("v179..190"), "no common version"},
        {std::string(kApiPrefix) + encode_raw_frame("100..178"), "does not start with v"},
    };
    for (const auto& [bytes, text] : cases) {
        start();
        RawClient c(port());
        c.send_raw(bytes);
        // No version reply may arrive before the close.
        EXPECT_FALSE(c.next());
        EXPECT_TRUE(c.wait_closed()) << text;
        const auto faults = logged("protocol-fault");
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(text), std::string::npos) << faults[0];
    }
}

TEST_F(TwsimSocket, SecondConnectionWithTheSameClientIdGets326AndIsClosed) {
    start();
    RawClient first(port());
    ASSERT_TRUE(first.start(42));
    RawClient second(port());
    second.hello();
    // The second handshake still succeeds, since the client id is first sent in startApi; the
    // refusal can come only after that.
    ASSERT_TRUE(second.next());
    second.send_fields({"71", "2", "42", ""});
    const auto error = second.next();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[0], "4");
    // The error belongs to no request, so -1 stands where a request id would be.
    EXPECT_EQ((*error)[2], "-1");
    EXPECT_EQ((*error)[3], "326");
    EXPECT_TRUE(second.wait_closed());
    // The first one is untouched.
    first.send_fields({"49", "1"});
    EXPECT_TRUE(first.next_with_id("49"));
}

TEST_F(TwsimSocket, DropCutsTheConnectionAfterNFrames) {
    start({"--drop-after", "2"});
    RawClient c(port());
    c.hello();
    ASSERT_TRUE(c.next());  // the version reply is not counted
    c.send_fields({"71", "2", "1", ""});
    EXPECT_EQ((*c.next())[0], "15");
    EXPECT_EQ((*c.next())[0], "9");
    EXPECT_FALSE(c.next());
    EXPECT_TRUE(c.wait_closed());
    // The drop must reach the client as a connection reset, not as an orderly end of stream.
    EXPECT_TRUE(c.reset());
    EXPECT_EQ(logged("drop").size(), 1u);
}

TEST_F(TwsimSocket, CutInsideAFrame) {
    start({"--cut-inside", "1"});
    RawClient c(port());
    c.hello();
    ASSERT_TRUE(c.next());
    c.send_fields({"71", "2", "1", ""});
    EXPECT_EQ((*c.next())[0], "15");
    // The partial frame stays in the reader and never becomes complete, so next() reads on until
    // it finds the connection closed.
    EXPECT_FALSE(c.next());  // half of nextValidId, then the end
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(logged("drop").size(), 1u);
}

TEST_F(TwsimSocket, GarbageFramesCycleThroughTheirKinds) {
    start({"--garbage-every", "1"});
    RawClient c(port());
    c.hello();
    ASSERT_TRUE(c.next());
    // The startApi request and the two requests with id 49 together bring out the seven real
    // frames.
    c.send_fields({"71", "2", "1", ""});
    c.send_fields({"49", "1"});
    c.send_fields({"49", "1"});
    std::vector<Fields> frames;
    while (auto f = c.next(std::chrono::milliseconds(2000))) frames.push_back(*f);
    // Seven real frames, each followed by garbage; the seventh garbage frame's length is over the
    // limit, after which nothing can be read.
    ASSERT_EQ(frames.size(), 13u);
    EXPECT_EQ(frames[0][0], "15");
    EXPECT_EQ(frames[1], (Fields{"9999", "1", "unknown message"}));
    EXPECT_EQ(frames[2][0], "9");
    // A reply with id 49 is spoiled in three ways: here its time is missing, at index 5 it has a
    // field too many, and at index 7 the time isn't a number.
    EXPECT_EQ(frames[3], (Fields{"49", "1"}));
    EXPECT_EQ(frames[5], (Fields{"49", "1", "1700000000", "extra"}));
    EXPECT_EQ(frames[7], (Fields{"49", "1", "1.7e9x"}));
    // A frame without fields, the case that next_with_id() guards against before it looks at the
    // first field.
    EXPECT_TRUE(frames[9].empty());
    // The bytes 0xff and 0xfe can't occur in valid UTF-8, so this frame is well formed but its
    // text is not.
    EXPECT_EQ(frames[11][4], "API client \xff\xfe text");
    EXPECT_EQ(frames[12][0], "49");
    const auto kinds = logged("garbage");
    ASSERT_EQ(kinds.size(), 7u);
    EXPECT_NE(kinds[6].find("length-over-limit"), std::string::npos);
}

TEST_F(TwsimSocket, ChunkedWritesSplitLengthPrefixes) {
    start({"--chunk-bytes", "1"});
    RawClient c(port());
    ASSERT_TRUE(c.start(1));
    c.send_fields({"62", "1", "7", "All", "NetLiquidation"});
    const auto line = c.next_with_id("63");
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)[4], "NetLiquidation");
    EXPECT_TRUE(c.next_with_id("64"));
    // Dozens of frames came one byte per write: far more reads than frames.
    EXPECT_GT(c.reads(), 50);
}

TEST_F(TwsimSocket, StallHoldsFramesBackThenDeliversThem) {
    start({"--stall-after", "1", "--stall-ms", "800"});
    RawClient c(port());
    c.hello();
    ASSERT_TRUE(c.next());
    c.send_fields({"71", "2", "1", ""});
    EXPECT_EQ((*c.next())[0], "15");
    // 300 ms is well inside the 800 ms stall, so nothing may arrive yet. The closed() check then
    // shows that this was silence and not a lost connection, and the next wait of five seconds
    // covers the rest of the stall.
    EXPECT_FALSE(c.next(std::chrono::milliseconds(300)));
    EXPECT_FALSE(c.closed());
    const auto late = c.next();
    ASSERT_TRUE(late);
    EXPECT_EQ((*late)[0], "9");
}

TEST_F(TwsimSocket, GatewayThatNeverSendsNextValidId) {
    start({"--no-next-valid-id"});
    RawClient c(port());
    c.hello();
    ASSERT_TRUE(c.next());
    c.send_fields({"71", "2", "1", ""});
    EXPECT_EQ((*c.next())[0], "15");
    // Runs until 500 ms pass without a frame, checking that none of the others is nextValidId. A
    // close would end the loop too, which is why closed() is checked afterwards.
    while (auto f = c.next(std::chrono::milliseconds(500))) {
        EXPECT_NE((*f)[0], "9");
    }
    EXPECT_FALSE(c.closed());
}

TEST_F(TwsimSocket, CloseAfterTheVersionReply) {
    start({"--close-after-version"});
    RawClient c(port());
    c.hello();
    const auto reply = c.next();
    ASSERT_TRUE(reply);
    // The reply must arrive whole before the close, although the client never sends startApi.
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(TwsimSocket, ConfiguredMaximumVersion) {
    start({"--max-version", "145"});
    RawClient c(port());
    // The client offers up to 178 and the simulator stops at 145, so the lower maximum is the
    // agreed version.
    EXPECT_EQ(c.start(1), 145);
    // At 145 cancelOrder has no manual cancel time: the 169 form is a field too many.
    c.send_fields({"4", "1", "77", ""});
    EXPECT_TRUE(c.wait_closed());
}

TEST_F(TwsimSocket, LifetimeEndsTheSimulator) {
    start({"--lifetime-s", "1"});
    RawClient c(port());
    ASSERT_TRUE(c.start(1));
    // Ten seconds leaves room for a slow machine yet stays far below the fixture's default
    // lifetime of 60, so a close in time shows that the one-second setting took effect.
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10)));
    EXPECT_EQ(logged("lifetime-over").size(), 1u);
}

}  // namespace
}  // namespace ambrel::twsim
