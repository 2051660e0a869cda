// Push frames from a DXtrade platform: split, decode every envelope, turn the messages into
// events and fold them into a state. Any input must come out as events or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/state.hpp"
#include "core/dxtrade/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = ambrel::dxtrade::parse_atmosphere_frame(text);
    ambrel::AppState state;
    for (auto& m : frame.messages) ambrel::dxtrade::apply_message(state, std::move(m));
    // Orders that reach the state must still encode for the journal.
    for (const auto& o : state.orders) (void)ambrel::encode_order(o);
    return 0;
}
