#pragma once

#include <string>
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

Result<std::pair<std::string, std::string>> load_credentials();
// Whether an error of load_credentials says an entry could not be read: the kernel keyring
// forgets its entries at reboot, and the user has to enter them again.
bool is_missing_credentials(const Error& error);
Status save_credentials(const std::string& username, const std::string& password);

}  // namespace ambrel
