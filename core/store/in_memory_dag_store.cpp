#include "core/store/in_memory_dag_store.hpp"

#include "core/store/dag_walk.hpp"

namespace dravolumen::core {

void InMemoryDagStore::SessionGraph::insert(const VertexId& id, Vertex&& vertex) {
  auto [slot, added] = vertices.try_emplace(id);
  if (!added) return;
  for (const VertexId& parent : vertex.parents) {
    std::vector<VertexId>& kids = children[parent];
    // A parent named twice lists the child once: nothing else is appended in between.
    if (kids.empty() || kids.back() != id) kids.push_back(id);
  }
  if (vertex.parents.empty()) genesis.push_back(id);
  slot->second = std::move(vertex);
}

std::shared_ptr<InMemoryDagStore::SessionGraph> InMemoryDagStore::find(const SessionId& session) const {
  return sessions_.get(session).value_or(nullptr);
}

std::shared_ptr<InMemoryDagStore::SessionGraph> InMemoryDagStore::find_or_create(const SessionId& session) {
  return sessions_.get_or_insert(session, [] { return std::make_shared<SessionGraph>(); });
}

std::expected<void, CoreError> InMemoryDagStore::put_vertex(const SessionId& session, Vertex vertex) {
  auto id = vertex.compute_id();
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto failure = write_hook_.ask(std::span<const VertexId>(&*id, 1))) return std::unexpected(std::move(*failure));
  std::shared_ptr<SessionGraph> graph = find_or_create(session);
  std::unique_lock lock(graph->mutex);
  graph->insert(*id, std::move(vertex));
  return {};
}

std::expected<void, CoreError> InMemoryDagStore::put_vertices(const SessionId& session,
                                                              std::vector<Vertex> vertices) {
  std::vector<VertexId> ids;
  ids.reserve(vertices.size());
  for (Vertex& vertex : vertices) {
    auto id = vertex.compute_id();
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  if (auto failure = write_hook_.ask(ids)) return std::unexpected(std::move(*failure));
  if (vertices.empty()) return {};
  std::shared_ptr<SessionGraph> graph = find_or_create(session);
  std::unique_lock lock(graph->mutex);
  for (std::size_t i = 0; i < vertices.size(); ++i) graph->insert(ids[i], std::move(vertices[i]));
  return {};
}

std::optional<Vertex> InMemoryDagStore::get_vertex(const SessionId& session, const VertexId& id) const {
  auto graph = find(session);
  if (!graph) return std::nullopt;
  std::shared_lock lock(graph->mutex);
  auto it = graph->vertices.find(id);
  if (it == graph->vertices.end()) return std::nullopt;
  return it->second;
}

bool InMemoryDagStore::vertex_exists(const SessionId& session, const VertexId& id) const {
  auto graph = find(session);
  if (!graph) return false;
  std::shared_lock lock(graph->mutex);
  return graph->vertices.contains(id);
}

std::vector<VertexId> InMemoryDagStore::get_children(const SessionId& session, const VertexId& parent) const {
  auto graph = find(session);
  if (!graph) return {};
  std::shared_lock lock(graph->mutex);
  auto it = graph->children.find(parent);
  if (it == graph->children.end()) return {};
  return it->second;
}

std::vector<VertexId> InMemoryDagStore::get_genesis(const SessionId& session) const {
  auto graph = find(session);
  if (!graph) return {};
  std::shared_lock lock(graph->mutex);
  return graph->genesis;
}

namespace {

// Runs the shared walk over a locked graph; `visit(const Vertex&)` sees each reached vertex.
template <typename Graph, typename Visit>
void walk_graph(const Graph& graph, Visit&& visit) {
  auto walked = walk_breadth_first(
      graph.genesis,
      [&](const VertexId& id) -> std::expected<void, CoreError> {
        auto it = graph.vertices.find(id);
        if (it != graph.vertices.end()) visit(it->second);
        return {};
      },
      [&](const VertexId& id, std::vector<VertexId>& out) -> std::expected<void, CoreError> {
        auto it = graph.children.find(id);
        if (it != graph.children.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return {};
      });
  (void)walked;  // the in-memory callbacks cannot fail
}

}  // namespace

std::vector<Vertex> InMemoryDagStore::get_session_vertices(const SessionId& session) const {
  std::vector<Vertex> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  out.reserve(graph->vertices.size());
  walk_graph(*graph, [&](const Vertex& vertex) { out.push_back(vertex); });
  return out;
}

std::vector<VertexId> InMemoryDagStore::get_session_vertex_ids(const SessionId& session) const {
  std::vector<VertexId> out;
  auto graph = find(session);
  if (!graph) return out;
  std::shared_lock lock(graph->mutex);
  out.reserve(graph->vertices.size());
  walk_graph(*graph, [&](const Vertex& vertex) { out.push_back(*vertex.cached_id()); });
  return out;
}

std::expected<void, CoreError> InMemoryDagStore::delete_session(const SessionId& session) {
  if (auto failure = write_hook_.ask({})) return std::unexpected(std::move(*failure));
  // A walk still holding the graph finishes on it; the graph is freed with its last holder.
  sessions_.erase(session);
  return {};
}

}  // namespace dravolumen::core
