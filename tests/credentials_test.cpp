/*
 * Checks how user name and password pairs are saved in and loaded from the kernel keyring under a
 * platform string. Saving writes a username entry for the platform and a password entry that also
 * carries the user's name; loading without a user reads the first to find the second. The tests go
 * through the credential functions and also look at the keys directly with keyctl calls, so both
 * the round trip and the stored form are pinned. They share the user keyring, which the fixture
 * empties before each test.
 */
#include "core/config/credentials.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include "tests/userns_guard.hpp"

namespace ambrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPlatform = credential_platform("https://dx.test");

// Each test starts from an empty user keyring.
class Credentials : public ::testing::Test {
protected:
    // Keys outlive the test that made them, so without this a login saved by one test would be
    // found by the next, and the tests that expect missing entries would fail.
    void SetUp() override { keyctl_clear(KEY_SPEC_USER_KEYRING); }
};

// With both entries absent the error names the username, because that entry is needed before the
// password entry can be named. text() puts the error kind in front of message().
TEST_F(Credentials, MissingEntriesFailWithTheUsernameMessage) {
    auto r = load_credentials(kPlatform);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_THAT(r.error().message(), StartsWith("Failed to load username from keyring: "));
    EXPECT_THAT(r.error().text(), StartsWith("config error: Failed to load username from keyring: "));
}

TEST_F(Credentials, MissingPasswordAloneFailsWithThePasswordMessage) {
    // set_password stores the secret of whichever entry it is called on; here that secret is the
    // user name. No password entry is written for alice.
    ASSERT_TRUE(get_entry("username " + kPlatform)->set_password("alice"));
    auto r = load_credentials(kPlatform);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("Failed to load password from keyring: "));
}

TEST_F(Credentials, SavedTextsComeBackExactly) {
    // The kernel refuses an empty payload for a "user" key, so the empty texts come back only
    // because an encoded form is stored. Blanks at the ends, control characters, non-ASCII letters
    // and a leading equals sign must survive that encoding too.
    const std::pair<std::string, std::string> cases[] = {
        {"alice", "pa55"}, {"  spaced user  ", " pass with spaces "}, {"bob", ""},
        {"", ""},          {"ünïcødé", "line1\nline2\t\x01"},         {std::string(3000, 'u'), std::string(5000, 'p')},
        {"=marker", "=="},
    };
    // The keyring is not cleared between cases: each save has to replace the platform's username
    // entry, or the load would return an earlier user.
    for (const auto& [user, pass] : cases) {
        ASSERT_TRUE(save_credentials(kPlatform, user, pass));
        auto r = load_credentials(kPlatform);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->first, user);
        EXPECT_EQ(r->second, pass);
    }
}

TEST_F(Credentials, EntriesAreUserReadableKeysOfServiceAmbrel) {
    ASSERT_TRUE(save_credentials(kPlatform, "alice", "pw"));
    for (const std::string& name : {"ambrel:username " + kPlatform, "ambrel:password " + kPlatform + " alice"}) {
        // The last argument 0 means that the key found is not linked into another keyring.
        const long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0);
        ASSERT_GT(key, 0) << name;
        char* desc = nullptr;
        ASSERT_GT(keyctl_describe_alloc(static_cast<key_serial_t>(key), &desc), 0);
        // "type;uid;gid;perm;description", perm in hex: user bits must allow view, read, search.
        std::string d(desc);
        free(desc);
        // The innermost find gives the first semicolon and the outermost the third; the field
        // starts just after it. In "user;1000;1000;3f010000;name" they stand at 4, 9 and 14, so
        // substr(15, 8) is "3f010000". That value would fail below, as its user bits grant view
        // alone.
        const auto perm_field = d.substr(d.find(';', d.find(';', d.find(';') + 1) + 1) + 1, 8);
        const unsigned long perm = std::stoul(perm_field, nullptr, 16);
        EXPECT_EQ(perm & (KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH), KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH)
            << d;
    }
}

TEST_F(Credentials, OverwritingReplacesTheSecret) {
    ASSERT_TRUE(save_credentials(kPlatform, "alice", "old"));
    ASSERT_TRUE(save_credentials(kPlatform, "alice", "new"));
    EXPECT_EQ(load_credentials(kPlatform)->second, "new");
}

TEST_F(Credentials, ForeignPayloadIsReportedNotReturned) {
    // A key written by another tool without our encoding.
    const std::string name = "ambrel:username " + kPlatform;
    // Three bytes are stored without a terminator. The error may say that the entry is unusable
    // but must not quote the payload, which could be a secret.
    ASSERT_GT(add_key("user", name.c_str(), "raw", 3, KEY_SPEC_USER_KEYRING), 0);
    auto r = load_credentials(kPlatform);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("Failed to load username from keyring: "));
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("raw")));
}

TEST_F(Credentials, GetEntryDoesNotTouchTheStore) {
    auto e = get_entry("username");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->description(), "ambrel:username");
    // The handle knows its description, yet no key exists until a secret is set. An empty name
    // gives no handle at all.
    EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", "ambrel:username", 0), 0);
    EXPECT_FALSE(get_entry(""));
}

// Two configurations on two platforms, and two instances on one platform with two users:
// none reads or replaces the other's login.
TEST_F(Credentials, EachPlatformAndUserKeepsItsOwn) {
    const std::string x = credential_platform("https://x.test");
    const std::string y = credential_platform("https://y.test");
    ASSERT_TRUE(save_credentials(x, "alice", "a-pass"));
    ASSERT_TRUE(save_credentials(y, "bob", "b-pass"));
    EXPECT_EQ(load_credentials(x), (std::pair<std::string, std::string>{"alice", "a-pass"}));
    EXPECT_EQ(load_credentials(y), (std::pair<std::string, std::string>{"bob", "b-pass"}));
    // Another instance saves carol for x: the last user saved is what a new start finds,
    // while the instance that logs in as alice still gets alice's password.
    ASSERT_TRUE(save_credentials(x, "carol", "c-pass"));
    EXPECT_EQ(stored_user(x), "carol");
    EXPECT_EQ(load_credentials(x), (std::pair<std::string, std::string>{"carol", "c-pass"}));
    // Naming the user bypasses the stored user name, which is carol by now. For the same reason
    // dave below fails on the password and not on the username.
    EXPECT_EQ(load_credentials(x, "alice"), (std::pair<std::string, std::string>{"alice", "a-pass"}));
    EXPECT_EQ(load_credentials(y), (std::pair<std::string, std::string>{"bob", "b-pass"}));
    auto nobody = load_credentials(x, "dave");
    ASSERT_FALSE(nobody);
    EXPECT_THAT(nobody.error().message(), StartsWith("Failed to load password from keyring: "));
}

TEST_F(Credentials, OnePlatformHowEverItsUrlIsWritten) {
    const std::string platform = credential_platform("https://dx.example.com");
    // Case of scheme and host, blanks around the URL and trailing slashes do not matter; the case
    // of a path and an explicit port do.
    for (const char* same : {"https://DX.Example.COM", " https://dx.example.com/ ", "HTTPS://dx.example.com//"}) {
        EXPECT_EQ(credential_platform(same), platform) << same;
    }
    EXPECT_NE(credential_platform("https://dx.example.com/Tenant"),
              credential_platform("https://dx.example.com/tenant"));
    EXPECT_NE(credential_platform("https://dx.example.com:8443"), platform);
}

// The entries an earlier version kept for every platform go to the first platform that
// looks for its own, and only there.
TEST_F(Credentials, EntriesOfAnEarlierVersionMoveOnce) {
    ASSERT_TRUE(get_entry("username")->set_password("legacy"));
    ASSERT_TRUE(get_entry("password")->set_password("legacy-pass"));
    // The load itself does the move: afterwards the two general entries are gone, so the other
    // platform finds nothing, while a second load here reads the platform's own entries.
    EXPECT_EQ(load_credentials(kPlatform), (std::pair<std::string, std::string>{"legacy", "legacy-pass"}));
    EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", "ambrel:username", 0), 0);
    EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", "ambrel:password", 0), 0);
    EXPECT_EQ(stored_user(kPlatform), "legacy");
    EXPECT_FALSE(load_credentials(credential_platform("https://other.test")));
    EXPECT_EQ(load_credentials(kPlatform), (std::pair<std::string, std::string>{"legacy", "legacy-pass"}));
}

}  // namespace
}  // namespace ambrel

// The fixture wipes the user keyring, so the tests go through the namespace runner and not a plain
// main.
int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
