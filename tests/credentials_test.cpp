#include "core/config/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include "tests/userns_guard.hpp"

namespace ambrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test starts from an empty user keyring.
class Credentials : public ::testing::Test {
protected:
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
};

TEST_F(Credentials, MissingEntriesFailWithTheUsernameMessage) {
    auto r = load_credentials();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_THAT(r.error().message(), StartsWith("Failed to load username from keyring: "));
    EXPECT_THAT(r.error().text(), StartsWith("config error: Failed to load username from keyring: "));
}

TEST_F(Credentials, MissingPasswordAloneFailsWithThePasswordMessage) {
    ASSERT_TRUE(get_entry("username")->set_password("alice"));
    auto r = load_credentials();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Failed to load password from keyring: "));
}

TEST_F(Credentials, SavedTextsComeBackExactly) {
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "pa55"}, {"  spaced user  ", " pass with spaces "}, {"bob", ""},
        {"", ""},          {"ünïcødé", "line1\nline2\t\x01"},         {std::string(3000, 'u'), std::string(5000, 'p')},
        {"=marker", "=="},
    };
    for (const auto& [user, pass] : cases) {
        ASSERT_TRUE(save_credentials(user, pass));
        auto r = load_credentials();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->first, user);
        EXPECT_EQ(r->second, pass);
    }
}

TEST_F(Credentials, EntriesAreUserReadableKeysOfServiceAmbrel) {
    ASSERT_TRUE(save_credentials("alice", "pw"));
    for (const char* name : {"ambrel:username", "ambrel:password"}) {
        const long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", name, 0);
        ASSERT_GT(key, 0) << name;
        char* desc = nullptr;
        ASSERT_GT(keyctl_describe_alloc(static_cast<key_serial_t>(key), &desc), 0);
        // "type;uid;gid;perm;description", perm in hex: user bits must allow view, read, search.
        std::string d(desc);
        free(desc);
        const auto perm_field = d.substr(d.find(';', d.find(';', d.find(';') + 1) + 1) + 1, 8);
        const unsigned long perm = std::stoul(perm_field, nullptr, 16);
        EXPECT_EQ(perm & (KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH), KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH)
            << d;
    }
}

TEST_F(Credentials, OverwritingReplacesTheSecret) {
    ASSERT_TRUE(save_credentials("alice", "old"));
    ASSERT_TRUE(save_credentials("alice", "new"));
    EXPECT_EQ(load_credentials()->second, "new");
}

TEST_F(Credentials, ForeignPayloadIsReportedNotReturned) {
    // A key written by another tool without our encoding.
    ASSERT_GT(add_key("user", "ambrel:username", "raw", 3, KEY_SPEC_USER_KEYRING), 0);
    auto r = load_credentials();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to load username from keyring: "));
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("raw")));
}

TEST_F(Credentials, GetEntryDoesNotTouchTheStore) {
    auto e = get_entry("username");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "ambrel:username");
    EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", "ambrel:username", 0), 0);
    EXPECT_FALSE(get_entry(""));
}

}  // namespace
}  // namespace ambrel

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
