// The HTTP side of plain connections.
#include "tools/dxsim/server_http.hpp"

namespace ambrel::dxsim {

template net::awaitable<void> Server::Impl::http_loop<PlainStream>(PlainStream, std::uint64_t, bool, bool);

}  // namespace ambrel::dxsim
