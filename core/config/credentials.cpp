#include "core/config/credentials.hpp"

#include <keyutils.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
constexpr key_perm_t entry_perms = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH |
                                   KEY_USR_LINK | KEY_USR_SETATTR;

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
    explicit_bzero(data, static_cast<std::size_t>(n));
    std::free(data);
    if (payload.empty() || payload.front() != payload_marker) {
        return std::unexpected(std::string("the stored entry is not in the expected format"));
    }
    payload.erase(0, 1);
    return payload;
}

std::expected<void, std::string> CredentialEntry::set_password(const std::string& secret) const {
    std::string payload;
    payload.reserve(secret.size() + 1);
    payload += payload_marker;
    payload += secret;
    key_serial_t key =
        add_key("user", m_description.c_str(), payload.data(), payload.size(), KEY_SPEC_USER_KEYRING);
    const int err = errno;
    explicit_bzero(payload.data(), payload.size());
    if (key < 0) return std::unexpected(store_error(err));
    if (keyctl_setperm(key, entry_perms) < 0) return std::unexpected(store_error(errno));
    return {};
}

std::expected<CredentialEntry, std::string> get_entry(const std::string& name) {
    if (name.empty()) return std::unexpected(std::string("an entry needs a name"));
    return CredentialEntry(credential_service, name);
}

namespace {

std::expected<std::string, std::string> read_entry(const std::string& name) {
    auto entry = get_entry(name);
    if (!entry) return std::unexpected(entry.error());
    return entry->get_password();
}

std::expected<void, std::string> write_entry(const std::string& name, const std::string& secret) {
    auto entry = get_entry(name);
    if (!entry) return std::unexpected(entry.error());
    return entry->set_password(secret);
}

constexpr std::string_view kLoadUserFailed = "Failed to load username from keyring: ";
constexpr std::string_view kLoadPasswordFailed = "Failed to load password from keyring: ";

}  // namespace

Result<std::pair<std::string, std::string>> load_credentials() {
    auto user = read_entry("username");
    if (!user) return std::unexpected(Error::config(fmt::format("{}{}", kLoadUserFailed, user.error())));
    auto pass = read_entry("password");
    if (!pass) return std::unexpected(Error::config(fmt::format("{}{}", kLoadPasswordFailed, pass.error())));
    return std::pair{std::move(*user), std::move(*pass)};
}

bool is_missing_credentials(const Error& error) {
    return error.kind() == ErrorKind::Config &&
           (error.message().starts_with(kLoadUserFailed) || error.message().starts_with(kLoadPasswordFailed));
}

Status save_credentials(const std::string& username, const std::string& password) {
    if (auto r = write_entry("username", username); !r) {
        return std::unexpected(Error::config(fmt::format("Failed to save username to keyring: {}", r.error())));
    }
    if (auto r = write_entry("password", password); !r) {
        return std::unexpected(Error::config(fmt::format("Failed to save password to keyring: {}", r.error())));
    }
    return {};
}

}  // namespace ambrel
