// The push WebSocket over plain TCP.
#include "tools/dxsim/server_push.hpp"

namespace ambrel::dxsim {

template net::awaitable<void> Server::Impl::run_push<PlainStream>(PlainStream, http::request<http::string_body>,
                                                                  UpgradeDecision, std::uint64_t);

}  // namespace ambrel::dxsim
