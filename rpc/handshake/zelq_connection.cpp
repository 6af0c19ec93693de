#include "rpc/handshake/zelq_connection.hpp"

#include "core/base/log.hpp"

namespace dravolumen::rpc {

boost::asio::awaitable<NewlineResult> serve_zelq_connection(UnixStream& stream, std::string already_read,
                                                            std::optional<PeerCredentials> peer,
                                                            const UdsConnectionShared& shared) {
  (void)already_read;
  (void)peer;
  (void)shared;
  core::log::warn("ZELQ required \u2014 rejecting connection");
  boost::system::error_code ignored;
  stream.close(ignored);
  co_return std::unexpected(std::string{"ZELQ: handshake not available"});
}

}  // namespace dravolumen::rpc
