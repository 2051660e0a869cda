#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ambrel::test {

// True inside a user namespace of our own (ctest starts these binaries under unshare -Ur).
// The initial namespace maps the whole id range; ours maps one id.
inline bool in_private_user_namespace() {
    std::ifstream in("/proc/self/uid_map");
    long inside = -1, outside = -1, count = -1;
    in >> inside >> outside >> count;
    return count != 4294967295L;
}

// Refuses to run keyring tests where they could touch a real user's entries.
class UserNamespaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!in_private_user_namespace()) {
            GTEST_FAIL() << "run this binary under `unshare -Ur` so it gets a private kernel keyring";
        }
    }
};

// main() of a test binary that must run in a private user namespace.
inline int run_tests_in_private_user_namespace(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new UserNamespaceEnvironment);
    return RUN_ALL_TESTS();
}

}  // namespace ambrel::test
