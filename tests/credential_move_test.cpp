// Moving user name and password into the kernel keyring is all or nothing. The store is
// made to refuse the second entry the real way: the user's key quota is filled until only
// the user name still fits. Runs as a user id of its own in a private user namespace
// (scratch_user.sh), so the quota it fills is nobody else's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/config/credentials.hpp"
#include "tests/process.hpp"
#include "tests/test_util.hpp"
#include "tests/userns_guard.hpp"

namespace ambrel {
namespace {

using ::testing::HasSubstr;

// Fills the user's key quota with keys in a keyring of its own until about `room` bytes
// are left; gives everything back when it goes (shrinking first, which returns the quota at
// once, where dropping a key returns it only when the kernel collects it).
class KeyQuotaFiller {
public:
    explicit KeyQuotaFiller(std::size_t room) {
        m_ring = add_key("keyring", "test:quota-filler", nullptr, 0, KEY_SPEC_USER_KEYRING);
        if (m_ring < 0) return;
        const key_serial_t spare = add(room);
        // Keys dropped earlier give their quota back when the kernel collects them, which
        // may be after a first pass: fill again until a pause frees nothing more.
        for (int round = 0; round < 50; ++round) {
            const std::size_t before = m_keys.size();
            for (std::size_t size = 16384; size >= 1; size /= 2) {
                while (add(size) >= 0) {
                }
            }
            if (round > 0 && m_keys.size() == before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (spare >= 0) keyctl_update(spare, "x", 1);
    }
    ~KeyQuotaFiller() {
        for (key_serial_t k : m_keys) keyctl_update(k, "x", 1);
        if (m_ring >= 0) {
            keyctl_clear(m_ring);
            keyctl_unlink(m_ring, KEY_SPEC_USER_KEYRING);
        }
    }
    KeyQuotaFiller(const KeyQuotaFiller&) = delete;
    KeyQuotaFiller& operator=(const KeyQuotaFiller&) = delete;

    bool filled() const { return m_ring >= 0 && m_refused_by_quota; }

private:
    key_serial_t add(std::size_t size) {
        const std::string payload(size, 'f');
        const std::string desc = fmt::format("test:filler:{}", m_keys.size());
        const key_serial_t k = add_key("user", desc.c_str(), payload.data(), payload.size(), m_ring);
        if (k >= 0) {
            m_keys.push_back(k);
        } else if (errno == EDQUOT) {
            m_refused_by_quota = true;
        }
        return k;
    }

    key_serial_t m_ring = -1;
    std::vector<key_serial_t> m_keys;
    bool m_refused_by_quota = false;
};

const std::string kPlatform = credential_platform("https://dx.test");

// The room left: enough for the user name and the keyring it is staged in, not for a
// password of this size.
constexpr std::size_t room = 1500;
const std::string long_password(6000, 'p');

// Each test starts from an empty user keyring whose keys gave their quota back at once.
class CredentialMove : public ::testing::Test {
protected:
    void SetUp() override {
        void* listing = nullptr;
        const long n = keyctl_read_alloc(KEY_SPEC_USER_KEYRING, &listing);
        for (long i = 0; i < n / static_cast<long>(sizeof(key_serial_t)); ++i) {
            keyctl_update(static_cast<key_serial_t*>(listing)[i], "x", 1);  // fails harmlessly on keyrings
        }
        free(listing);
        keyctl_clear(KEY_SPEC_USER_KEYRING);
    }
};

TEST_F(CredentialMove, ARefusedPasswordLeavesTheEarlierEntriesInPlace) {
    ASSERT_TRUE(save_credentials(kPlatform, "olduser", "oldpass"));
    {
        KeyQuotaFiller filler(room);
        ASSERT_TRUE(filler.filled());
        auto r = save_credentials(kPlatform, "newuser", long_password);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "config error: Failed to save password to keyring: kernel keyring: Disk quota exceeded");
        auto creds = load_credentials(kPlatform);
        ASSERT_TRUE(creds) << creds.error().text();
        EXPECT_EQ(creds->first, "olduser");
        EXPECT_EQ(creds->second, "oldpass");
    }
    // With room again the same move goes through whole.
    ASSERT_TRUE(save_credentials(kPlatform, "newuser", long_password));
    auto creds = load_credentials(kPlatform);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->first, "newuser");
    EXPECT_EQ(creds->second, long_password);
}

TEST_F(CredentialMove, ARefusedPasswordLeavesAnEmptyStoreEmpty) {
    KeyQuotaFiller filler(room);
    ASSERT_TRUE(filler.filled());
    ASSERT_FALSE(save_credentials(kPlatform, "newuser", long_password));
    for (const std::string& name : {"ambrel:username " + kPlatform, "ambrel:password " + kPlatform + " newuser"}) {
        EXPECT_LT(keyctl_search(KEY_SPEC_USER_KEYRING, "user", name.c_str(), 0), 0) << name;
    }
}

long user_keyring_entries() {
    void* listing = nullptr;
    const long n = keyctl_read_alloc(KEY_SPEC_USER_KEYRING, &listing);
    free(listing);
    return n < 0 ? -1 : n / static_cast<long>(sizeof(key_serial_t));
}

// Nothing of a move stays behind outside the entries it saved: no staging keyring in the
// user keyring, no copy of a secret in this thread's own keyring. A new password replaces
// the user's entry; another user of the platform gets one of its own.
TEST_F(CredentialMove, LeavesOnlyTheEntriesItSaved) {
    ASSERT_TRUE(save_credentials(kPlatform, "olduser", "oldpass"));
    ASSERT_TRUE(save_credentials(kPlatform, "olduser", "newpass"));
    EXPECT_EQ(keyctl_search(KEY_SPEC_USER_KEYRING, "keyring", "ambrel:staged", 0), -1);
    EXPECT_EQ(keyctl_search(KEY_SPEC_USER_KEYRING, "keyring", "ambrel:kept", 0), -1);
    const std::string password = "ambrel:password " + kPlatform + " olduser";
    EXPECT_LT(keyctl_search(KEY_SPEC_THREAD_KEYRING, "user", password.c_str(), 0), 0);
    EXPECT_EQ(user_keyring_entries(), 2);
    ASSERT_TRUE(save_credentials(kPlatform, "newuser", "pass"));
    EXPECT_EQ(user_keyring_entries(), 3);
}

// The program's start-up: the store refuses the password, the file keeps both credentials,
// the store keeps what it had, and the failure is said.
TEST_F(CredentialMove, AFailedMoveAtStartUpKeepsTheFileAndSaysSo) {
    ASSERT_TRUE(save_credentials(kPlatform, "olduser", "oldpass"));
    test::TempDir dir;
    const std::string path = dir.file("c.toml");
    const std::string text =
        "[broker]\nbase_url = \"https://dx.test\"\nusername = \"newuser\"\npassword = \"" + long_password + "\"\n";
    test::write_file(path, text);
    test::ProcessResult r;
    {
        KeyQuotaFiller filler(room);
        ASSERT_TRUE(filler.filled());
        r = test::run_process({AMBREL_BINARY, "-c", path});
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Keyring error: config error: Failed to save password to keyring: kernel keyring: Disk quota "
              "exceeded — the credentials stay in " +
                  path + "\nTUI error: standard output is not a terminal\n");
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ppppp")));
    EXPECT_EQ(test::read_file(path), text);
    auto creds = load_credentials(kPlatform);
    ASSERT_TRUE(creds);
    EXPECT_EQ(creds->first, "olduser");
    EXPECT_EQ(creds->second, "oldpass");
}

}  // namespace
}  // namespace ambrel

int main(int argc, char** argv) { return ambrel::test::run_tests_in_private_user_namespace(argc, argv); }
