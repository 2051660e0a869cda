#pragma once

#include <cstddef>
#include <string>

namespace ambrel {

// Overwrites memory that held a secret (a password) so that it does not linger in the
// heap, in a swap file or in a dump; the compiler may not drop the writes.
void wipe(void* data, std::size_t size);

// Wipes the whole allocation of the text, its spare capacity included, and empties it.
void wipe(std::string& text);

// Wipes the text when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : m_text(text) {}
    ~WipeOnExit() { wipe(m_text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& m_text;
};

}  // namespace ambrel
