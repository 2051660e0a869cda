// The push WebSocket over TLS.
#include "tools/dxsim/server_push.hpp"

namespace ambrel::dxsim {

template net::awaitable<void> Server::Impl::run_push<TlsStream>(TlsStream, http::request<http::string_body>,
                                                                UpgradeDecision, std::uint64_t);

}  // namespace ambrel::dxsim
