#pragma once

// twsim started for one test. twsim reads every request strictly, so when it stops, its frame
// log must hold no protocol fault: whatever the client under test sent has passed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/sim_process.hpp"

namespace ambrel::test {

class TwsimRun {
public:
    // Runs `binary --port 0 --lifetime-s 120 --log LOG` and `extra`; the log is named after `name`.
    TwsimRun(const std::string& binary, const std::string& name, const std::vector<std::string>& extra)
        : m_log(fmt::format("{}{}-{}.log", ::testing::TempDir(), name, ::getpid())) {
        std::remove(m_log.c_str());
        std::vector<std::string> argv = {binary, "--port", "0", "--lifetime-s", "120", "--log", m_log};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_sim = std::make_unique<SimProcess>(argv);
    }
    ~TwsimRun() {
        m_sim.reset();
        for (const auto& line : log_lines()) EXPECT_EQ(line.find("\"protocol-fault\""), std::string::npos) << line;
        std::remove(m_log.c_str());
    }
    TwsimRun(const TwsimRun&) = delete;
    TwsimRun& operator=(const TwsimRun&) = delete;

    int port() const { return m_sim->port(); }
    std::string address() const { return fmt::format("127.0.0.1:{}", port()); }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string m_log;
    std::unique_ptr<SimProcess> m_sim;
};

}  // namespace ambrel::test
