/*
 * Checks how the socket path and the TCP addresses are derived from options and environment
 * variables. Each test is a table whose rows pass through table_env, which turns a map into the
 * lookup the functions take, so results do not depend on the machine's own environment. An unset
 * variable and an empty one are distinct inputs and often give different results.
 */
#include "service/uds_paths.hpp"

#include <map>

#include <gtest/gtest.h>

#include "service/tcp_settings.hpp"

namespace dravolumen::service {
namespace uds_paths_test {

// The lambda owns its map, so the lookup stays valid after the argument is gone. A missing name
// gives nullopt, while an empty value is returned as an empty string.
core::EnvLookup table_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DefaultUdsPath, FollowsRuntimeDirAndFamilyId) {
  // An empty runtime directory is used as given and leaves a relative path, while an unset one
  // gives /run. The family id is trimmed, so " beta " becomes the suffix -beta, and the id
  // "default" adds no suffix.
  const struct {
    std::map<std::string, std::string> env;
    std::string_view expected;
  } cases[] = {
      {{}, "/run/quaddex/dravolumen.sock"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/quaddex/dravolumen.sock"},
      {{{"XDG_RUNTIME_DIR", ""}}, "quaddex/dravolumen.sock"},
      {{{"XDG_RUNTIME_DIR", "/r"}, {"DRAVOLUMEN_FAMILY_ID", "alpha"}}, "/r/quaddex/dravolumen-alpha.sock"},
      {{{"XDG_RUNTIME_DIR", "/r"}, {"FAMILY_ID", " beta "}}, "/r/quaddex/dravolumen-beta.sock"},
      {{{"XDG_RUNTIME_DIR", "/r"}, {"DRAVOLUMEN_FAMILY_ID", "default"}}, "/r/quaddex/dravolumen.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_uds_path(table_env(c.env)).string(), c.expected);
}

TEST(TcpSettings, OptInCountsAnySetPortVariable) {
  // Being set is enough, even when the value is empty or no number; a host alone does not opt in.
  const struct {
    std::map<std::string, std::string> env;
    bool on;
  } cases[] = {
      {{}, false},
      {{{"DRAVOLUMEN_PORT", ""}}, true},
      {{{"DRAVOLUMEN_RPC_PORT", "abc"}}, true},
      {{{"DRAVOLUMEN_JSONRPC_PORT", "8000"}}, true},
      {{{"DRAVOLUMEN_HOST", "0.0.0.0"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_opt_in_from_env(table_env(c.env)), c.on);
}

TEST(TcpSettings, PortAndHostFollowOptionsThenEnvironment) {
  // An explicit port wins over the variables. Text that is no port passes the choice on: "x" in
  // DRAVOLUMEN_RPC_PORT leads to 9600 from DRAVOLUMEN_PORT. With no usable port the result is
  // 9400, or 0 when DRAVOLUMEN_ENV is "development" in any case. An empty host still counts as
  // set, so it hides DRAVOLUMEN_HOST and gives ":9400".
  const struct {
    std::optional<std::uint16_t> port;
    std::optional<std::string> host;
    std::map<std::string, std::string> env;
    std::string_view address;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, "127.0.0.1:9400"},
      {7000, "127.0.0.1", {{"DRAVOLUMEN_RPC_PORT", "1"}}, "127.0.0.1:7000"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_RPC_PORT", "+9500"}, {"DRAVOLUMEN_PORT", "1"}}, "127.0.0.1:9500"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_RPC_PORT", "x"}, {"DRAVOLUMEN_PORT", "9600"}}, "127.0.0.1:9600"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_PORT", ""}}, "127.0.0.1:9400"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_PORT", ""}, {"DRAVOLUMEN_ENV", "Development"}}, "127.0.0.1:0"},
      {9401, std::nullopt, {{"DRAVOLUMEN_ENV", "DEVELOPMENT"}}, "127.0.0.1:9401"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_ENV", "developer"}}, "127.0.0.1:9400"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_HOST", "10.0.0.1"}}, "10.0.0.1:9400"},
      {std::nullopt, std::nullopt, {{"DRAVOLUMEN_RPC_HOST", ""}, {"DRAVOLUMEN_HOST", "10.0.0.1"}}, ":9400"},
      {0, "", {}, ":0"},
      {0, "[::1]", {}, "[::1]:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binrpc_tcp_address_text(c.port, c.host, table_env(c.env)), c.address) << c.address;
  }
}

TEST(TcpSettings, JsonRpcPortIsTheVariableOrTheNextPort) {
  // The next port after 9400 is 9401, but 0 stays 0, and 65535 has no successor, so the result is
  // nullopt unless the variable names a port. An out-of-range 70000 is ignored rather than wrapped
  // to 16 bits.
  const struct {
    std::uint16_t binrpc;
    std::map<std::string, std::string> env;
    std::optional<std::uint16_t> jsonrpc;
  } cases[] = {
      {9400, {}, 9401},
      {0, {}, 0},
      {65535, {}, std::nullopt},
      {65535, {{"DRAVOLUMEN_JSONRPC_PORT", "8000"}}, 8000},
      {9400, {{"DRAVOLUMEN_JSONRPC_PORT", "+9500"}}, 9500},
      {9400, {{"DRAVOLUMEN_JSONRPC_PORT", "70000"}}, 9401},
      {9400, {{"DRAVOLUMEN_JSONRPC_PORT", ""}}, 9401},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc_tcp_port(c.binrpc, table_env(c.env)), c.jsonrpc) << c.binrpc;
}

}  // namespace uds_paths_test
}  // namespace dravolumen::service
