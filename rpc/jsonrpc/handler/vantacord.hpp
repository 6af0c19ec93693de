#pragma once

// "vantacord.record_build" files a software build as a genesis vertex of the session of its
// name and target; "vantacord.dehydrate_state" dehydrates a session and answers its root under
// two names. Keys are upper case, the lower-case key accepted when the upper-case one is
// absent. Asio: include from handler sources only.

#include <string_view>

#include "core/model/ids.hpp"
#include "rpc/jsonrpc/handler/handler_context.hpp"

namespace dravolumen::rpc {

// The first 16 bytes of BLAKE3("vantacord:build:{tarvel_name}:{target_triple}") with the
// version 7 and RFC 9562 variant bits set: the same build session on every call.
core::SessionId vantacord_build_session_id(std::string_view tarvel_name, std::string_view target_triple);

// {"dag_ref": "{session id}:{vertex id hex}"}. The build session (Custom "vantacord_build",
// described by the text hashed above) is created while its id is absent; a call that finds it
// goes on with it, so concurrent first calls share one session.
HandlerTask handle_record_build(const HandlerContext& context, boost::json::value params);
// {"content_hash", "dehydrated_blob"}, both the root as hex text.
HandlerTask handle_dehydrate_state(const HandlerContext& context, boost::json::value params);

}  // namespace dravolumen::rpc
