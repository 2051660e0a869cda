#include "core/config/credentials.hpp"

#include <keyutils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/util/secret.hpp"

namespace ambrel {

namespace {

// The kernel refuses an empty payload, and an empty password is a value we must keep, so
// every stored secret carries one marker byte in front of the text.
constexpr char payload_marker = '=';

std::string store_error(int err) {
    if (err == ENOKEY) return "no such entry in the kernel keyring";
    if (err == ENOSYS) return "the kernel keyring is not available on this system";
    return fmt::format("kernel keyring: {}", std::strerror(err));
}

// Readable and writable by the owner's other processes, not only by the process that
// possesses the key, so that a later run of the program finds it.
constexpr key_perm_t entry_perms =
    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;

}  // namespace

CredentialEntry::CredentialEntry(std::string service, std::string name)
    : m_description(fmt::format("{}:{}", service, name)) {}

std::expected<std::string, std::string> CredentialEntry::get_password() const {
    const long found = keyctl_search(KEY_SPEC_USER_KEYRING, "user", m_description.c_str(), 0);
    if (found < 0) return std::unexpected(store_error(errno));
    const auto key = static_cast<key_serial_t>(found);
    void* data = nullptr;
    long n = keyctl_read_alloc(key, &data);
    if (n < 0) return std::unexpected(store_error(errno));
    std::string payload(static_cast<const char*>(data), static_cast<std::size_t>(n));
    // The buffer held a secret: clear it before giving it back.
    wipe(data, static_cast<std::size_t>(n));
    std::free(data);
    if (payload.empty() || payload.front() != payload_marker) {
        return std::unexpected(std::string("the stored entry is not in the expected format"));
    }
    payload.erase(0, 1);
    return payload;
}

namespace {

std::string payload_of(const std::string& secret) {
    std::string payload;
    payload.reserve(secret.size() + 1);
    payload += payload_marker;
    payload += secret;
    return payload;
}

// Adds the secret as a key to `keyring` (replacing one of the same name there) with the
// permissions every entry carries.
std::expected<key_serial_t, std::string> add_secret(const std::string& description, const std::string& secret,
                                                    key_serial_t keyring) {
    std::string payload = payload_of(secret);
    const key_serial_t key = add_key("user", description.c_str(), payload.data(), payload.size(), keyring);
    const int err = errno;
    wipe(payload);
    if (key < 0) return std::unexpected(store_error(err));
    if (keyctl_setperm(key, entry_perms) < 0) return std::unexpected(store_error(errno));
    return key;
}

}  // namespace

std::expected<void, std::string> CredentialEntry::set_password(const std::string& secret) const {
    auto key = add_secret(m_description, secret, KEY_SPEC_USER_KEYRING);
    if (!key) return std::unexpected(key.error());
    return {};
}

std::expected<CredentialEntry, std::string> get_entry(const std::string& name) {
    if (name.empty()) return std::unexpected(std::string("an entry needs a name"));
    return CredentialEntry(credential_service, name);
}

std::string credential_platform(std::string_view base_url) {
    std::string url(base_url);
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!url.empty() && space(static_cast<unsigned char>(url.back()))) url.pop_back();
    std::size_t lead = 0;
    while (lead < url.size() && space(static_cast<unsigned char>(url[lead]))) ++lead;
    url.erase(0, lead);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Scheme and host name are case-blind; the path is not.
    const std::size_t scheme_end = url.find("://");
    const std::size_t host_end = scheme_end == std::string::npos ? url.size() : url.find('/', scheme_end + 3);
    for (std::size_t i = 0; i < std::min(host_end, url.size()); ++i) {
        url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
    }
    return url;
}

namespace {

std::expected<std::string, std::string> read_entry(const std::string& name) {
    auto entry = get_entry(name);
    if (!entry) return std::unexpected(entry.error());
    return entry->get_password();
}

std::string user_entry(const std::string& platform) { return fmt::format("username {}", platform); }
std::string password_entry(const std::string& platform, const std::string& user) {
    return fmt::format("password {} {}", platform, user);
}

// The entries of earlier versions, one pair for every platform.
constexpr const char* kSharedUser = "username";
constexpr const char* kSharedPassword = "password";

void unlink_entry(const std::string& name) {
    const std::string description = fmt::format("{}:{}", credential_service, name);
    const long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", description.c_str(), 0);
    if (key >= 0) (void)keyctl_unlink(static_cast<key_serial_t>(key), KEY_SPEC_USER_KEYRING);
}

// Moves the shared pair of an earlier version to `platform`, once: they go from the store
// when the platform's own entries are in place.
void move_shared_entries(const std::string& platform) {
    auto user = read_entry(kSharedUser);
    if (!user) return;
    auto pass = read_entry(kSharedPassword);
    if (pass && save_credentials(platform, *user, *pass)) {
        unlink_entry(kSharedUser);
        unlink_entry(kSharedPassword);
    }
    wipe(*user);
    if (pass) wipe(*pass);
}

constexpr std::string_view kLoadUserFailed = "Failed to load username from keyring: ";
constexpr std::string_view kLoadPasswordFailed = "Failed to load password from keyring: ";

std::expected<std::string, std::string> read_user(const std::string& platform) {
    auto user = read_entry(user_entry(platform));
    if (user) return user;
    move_shared_entries(platform);
    return read_entry(user_entry(platform));
}

}  // namespace

std::optional<std::string> stored_user(const std::string& platform) {
    auto user = read_user(platform);
    if (!user) return std::nullopt;
    return std::move(*user);
}

Result<std::pair<std::string, std::string>> load_credentials(const std::string& platform,
                                                             const std::optional<std::string>& user) {
    auto name = user ? std::expected<std::string, std::string>(*user) : read_user(platform);
    if (!name) return std::unexpected(Error::config(fmt::format("{}{}", kLoadUserFailed, name.error())));
    auto pass = read_entry(password_entry(platform, *name));
    if (!pass) return std::unexpected(Error::config(fmt::format("{}{}", kLoadPasswordFailed, pass.error())));
    return std::pair{std::move(*name), std::move(*pass)};
}

bool is_missing_credentials(const Error& error) {
    return error.kind() == ErrorKind::Config &&
           (error.message().starts_with(kLoadUserFailed) || error.message().starts_with(kLoadPasswordFailed));
}

namespace {

// A keyring of this thread's own, unlinked (and so released) when the object goes.
class ScratchKeyring {
public:
    explicit ScratchKeyring(const char* name)
        : m_id(add_key("keyring", name, nullptr, 0, KEY_SPEC_THREAD_KEYRING)), m_error(errno) {}
    ~ScratchKeyring() {
        if (m_id >= 0) keyctl_unlink(m_id, KEY_SPEC_THREAD_KEYRING);
    }
    ScratchKeyring(const ScratchKeyring&) = delete;
    ScratchKeyring& operator=(const ScratchKeyring&) = delete;

    key_serial_t id() const { return m_id; }
    int error() const { return m_error; }

private:
    key_serial_t m_id;
    int m_error;
};

Error save_error(const char* what, const std::string& why) {
    return Error::config(fmt::format("Failed to save {} to keyring: {}", what, why));
}

}  // namespace

// All or nothing: both new keys are made in a keyring of this thread first, where a full
// quota or any other refusal stops the move before the user's keyring changes. Only then
// are they linked into the user keyring, each replacing the entry of its name; the entries
// they replace are kept alive meanwhile, so that a failing second link can put the first
// one back.
Status save_credentials(const std::string& platform, const std::string& username, const std::string& password) {
    const std::string user_desc = fmt::format("{}:{}", credential_service, user_entry(platform));
    const std::string pass_desc = fmt::format("{}:{}", credential_service, password_entry(platform, username));

    ScratchKeyring staged("ambrel:staged");
    if (staged.id() < 0) return std::unexpected(save_error("username", store_error(staged.error())));
    auto new_user = add_secret(user_desc, username, staged.id());
    if (!new_user) return std::unexpected(save_error("username", new_user.error()));
    auto new_pass = add_secret(pass_desc, password, staged.id());
    if (!new_pass) return std::unexpected(save_error("password", new_pass.error()));

    // The user name it replaces, held by a second keyring (the first already has a key of
    // that name).
    ScratchKeyring kept("ambrel:kept");
    const long old_user = keyctl_search(KEY_SPEC_USER_KEYRING, "user", user_desc.c_str(), 0);
    if (old_user >= 0) {
        if (kept.id() < 0) return std::unexpected(save_error("username", store_error(kept.error())));
        if (keyctl_link(static_cast<key_serial_t>(old_user), kept.id()) < 0) {
            return std::unexpected(save_error("username", store_error(errno)));
        }
    }

    if (keyctl_link(*new_user, KEY_SPEC_USER_KEYRING) < 0) {
        return std::unexpected(save_error("username", store_error(errno)));
    }
    if (keyctl_link(*new_pass, KEY_SPEC_USER_KEYRING) < 0) {
        std::string why = store_error(errno);
        const long undone = old_user >= 0 ? keyctl_link(static_cast<key_serial_t>(old_user), KEY_SPEC_USER_KEYRING)
                                          : keyctl_unlink(*new_user, KEY_SPEC_USER_KEYRING);
        if (undone < 0) why += fmt::format(" (and the user name could not be put back: {})", store_error(errno));
        return std::unexpected(save_error("password", why));
    }
    return {};
}

}  // namespace ambrel
