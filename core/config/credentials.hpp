#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/error.hpp"

namespace ambrel {

// One secret of service "ambrel" in the user's kernel keyring. Creating an entry touches
// nothing; the store is read or written only by get_password / set_password.
class CredentialEntry {
public:
    CredentialEntry(std::string service, std::string name);

    // The store's own error text on failure.
    std::expected<std::string, std::string> get_password() const;
    std::expected<void, std::string> set_password(const std::string& secret) const;

    const std::string& description() const { return m_description; }

private:
    std::string m_description;
};

inline constexpr const char* credential_service = "ambrel";

std::expected<CredentialEntry, std::string> get_entry(const std::string& name);

// Credentials belong to a platform and a user: two configurations, or two running
// instances, never read or replace each other's. The entries of service "ambrel" are
// "username PLATFORM" (the user name last saved for the platform) and
// "password PLATFORM USER". PLATFORM is the base URL as credential_platform() writes it.
std::string credential_platform(std::string_view base_url);

// The user name last saved for the platform. Entries an earlier version kept for every
// platform at once ("username", "password") are moved to this platform the first time one
// is looked for and none is there.
std::optional<std::string> stored_user(const std::string& platform);

// The user name and password for the platform: those of `user` when given (the one this
// process uses), else of the user last saved for the platform.
Result<std::pair<std::string, std::string>> load_credentials(const std::string& platform,
                                                             const std::optional<std::string>& user = std::nullopt);
// Whether an error of load_credentials says an entry could not be read: the kernel keyring
// forgets its entries at reboot, and the user has to enter them again.
bool is_missing_credentials(const Error& error);
Status save_credentials(const std::string& platform, const std::string& username, const std::string& password);

}  // namespace ambrel
