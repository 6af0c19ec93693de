#include "core/store/dag_store.hpp"

#include "core/base/overloaded.hpp"

namespace dravolumen::core {

DagStore DagStore::memory() { return DagStore(std::make_shared<InMemoryDagStore>()); }

std::string_view DagStore::backend_name() const { return backend_.index() == 0 ? "Memory" : "Kvdb"; }

std::expected<std::vector<Vertex>, CoreError> DagStore::get_session_vertices(const SessionId& session) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) -> std::expected<std::vector<Vertex>, CoreError> {
            return m->get_session_vertices(session);
          },
          [&](const std::shared_ptr<FileDagStore>& f) { return f->get_session_vertices(session); },
      },
      backend_);
}

std::expected<std::vector<VertexId>, CoreError> DagStore::get_session_vertex_ids(const SessionId& session) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) -> std::expected<std::vector<VertexId>, CoreError> {
            return m->get_session_vertex_ids(session);
          },
          [&](const std::shared_ptr<FileDagStore>& f) -> std::expected<std::vector<VertexId>, CoreError> {
            // The file backend has no id-only walk; its vertices come back with their ids cached.
            auto vertices = f->get_session_vertices(session);
            if (!vertices) return std::unexpected(std::move(vertices.error()));
            std::vector<VertexId> ids;
            ids.reserve(vertices->size());
            for (const Vertex& vertex : *vertices) {
              auto id = vertex.id();
              if (!id) return std::unexpected(std::move(id.error()));
              ids.push_back(*id);
            }
            return ids;
          },
      },
      backend_);
}

std::expected<void, CoreError> DagStore::put_vertex(const SessionId& session, Vertex vertex) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) { return m->put_vertex(session, std::move(vertex)); },
          [&](const std::shared_ptr<FileDagStore>& f) { return f->put_vertex(session, vertex); },
      },
      backend_);
}

std::expected<void, CoreError> DagStore::put_vertices(const SessionId& session, std::vector<Vertex> vertices) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) { return m->put_vertices(session, std::move(vertices)); },
          [&](const std::shared_ptr<FileDagStore>& f) {
            return f->put_vertices(session, std::span<const Vertex>(vertices));
          },
      },
      backend_);
}

std::expected<std::optional<Vertex>, CoreError> DagStore::get_vertex(const SessionId& session,
                                                                     const VertexId& id) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) -> std::expected<std::optional<Vertex>, CoreError> {
            return m->get_vertex(session, id);
          },
          [&](const std::shared_ptr<FileDagStore>& f) { return f->get_vertex(session, id); },
      },
      backend_);
}

std::expected<bool, CoreError> DagStore::vertex_exists(const SessionId& session, const VertexId& id) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) -> std::expected<bool, CoreError> {
            return m->vertex_exists(session, id);
          },
          [&](const std::shared_ptr<FileDagStore>& f) { return f->vertex_exists(session, id); },
      },
      backend_);
}

std::expected<std::vector<VertexId>, CoreError> DagStore::get_children(const SessionId& session,
                                                                       const VertexId& parent) const {
  return std::visit(
      Overloaded{
          [&](const std::shared_ptr<InMemoryDagStore>& m) -> std::expected<std::vector<VertexId>, CoreError> {
            return m->get_children(session, parent);
          },
          [&](const std::shared_ptr<FileDagStore>& f) { return f->get_children(session, parent); },
      },
      backend_);
}

std::expected<void, CoreError> DagStore::delete_session(const SessionId& session) const {
  return std::visit([&](const auto& backend) { return backend->delete_session(session); }, backend_);
}

}  // namespace dravolumen::core
