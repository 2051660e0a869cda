/*
 * Both overloads end in one explicit_bzero call; the string one passes its whole buffer, then
 * empties the text.
 */
#include "core/util/secret.hpp"

#include <string.h>

namespace ambrel {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void wipe(std::string& text) {
    wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace ambrel
