/*
 * Makes session configurations and session records with their starting values, and copies a record
 * into the view shown to clients. from_session builds on without_frontier, so a member added to
 * the view is filled in one place.
 */
#include "core/records/session.hpp"

#include <utility>

namespace dravolumen::core {

const Did& SessionConfig::default_agent() {
  // Made on first use and never changed, so every configuration shares the one text.
  static const Did agent{std::string(kAnonymousAgent)};
  return agent;
}

SessionConfig SessionConfig::make(SessionType type) {
  // Members other than session_type keep the initializers of the declaration.
  SessionConfig config;
  config.session_type = std::move(type);
  return config;
}

Session Session::make(SessionConfig config) {
  Session session;
  session.id = SessionId::generate();
  session.config = std::move(config);
  session.created_at = Timestamp::now();
  session.state = session_state::Active{};
  return session;
}

SessionInfo SessionInfo::from_session(const Session& session) {
  SessionInfo info = without_frontier(session);
  info.frontier = session.frontier.to_vector();
  return info;
}

SessionInfo SessionInfo::without_frontier(const Session& session) {
  // Designators must follow SessionInfo's declaration order, or this does not compile.
  // payload_bytes has no member in the view and stays behind.
  return SessionInfo{
      .id = session.id,
      .session_type = session.config.session_type,
      .state = session.state,
      .vertex_count = session.vertex_count,
      .created_at = session.created_at,
      .description = session.config.description,
      .agents = session.agents.to_vector(),
      .genesis = session.genesis.to_vector(),
      .frontier = {},
  };
}

}  // namespace dravolumen::core
