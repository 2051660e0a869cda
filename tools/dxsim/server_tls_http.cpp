// The HTTP side of TLS connections.
#include "tools/dxsim/server_http.hpp"

namespace ambrel::dxsim {

template net::awaitable<void> Server::Impl::http_loop<TlsStream>(TlsStream, std::uint64_t, bool, bool);

}  // namespace ambrel::dxsim
