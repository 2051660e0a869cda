#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/net/peer_process.hpp"
#include "tests/process.hpp"
#include "tests/test_util.hpp"

namespace ambrel::test {

// The Debian interpreter, which has python3-websockets, -brotli and -zstandard.
inline const std::string kPython = AMBREL_PYTHON;

inline std::string net_script(const std::string& name) { return std::string(AMBREL_SOURCE_DIR) + "/tests/net/" + name; }

// Throw-away certificates made with the openssl tool for one test.
class TestPki {
public:
    TestPki() {
        const auto r = run_process({"/bin/sh", net_script("make_test_pki.sh"), m_dir.path().string()});
        m_ok = r.exit_code == 0;
        if (!m_ok) ADD_FAILURE() << "making test certificates failed: " << r.err;
    }
    bool ok() const { return m_ok; }
    std::string ca() const { return m_dir.file("ca.pem"); }
    std::string other_ca() const { return m_dir.file("other-ca.pem"); }
    std::string cert(const std::string& name) const { return m_dir.file(name + ".pem"); }
    std::string key(const std::string& name) const { return m_dir.file(name + ".key"); }

private:
    TempDir m_dir;
    bool m_ok = false;
};

// Starts one of the python peers; `tls_name` picks a certificate of `pki` to serve with.
inline std::unique_ptr<PeerProcess> start_peer(const std::string& script, std::vector<std::string> args = {},
                                               const TestPki* pki = nullptr, const std::string& tls_name = "server") {
    std::vector<std::string> argv = {kPython, net_script(script)};
    if (pki != nullptr) {
        argv.insert(argv.end(), {"--cert", pki->cert(tls_name), "--key", pki->key(tls_name)});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto peer = std::make_unique<PeerProcess>(argv);
    if (peer->port() == 0) ADD_FAILURE() << script << " did not start";
    return peer;
}

}  // namespace ambrel::test
