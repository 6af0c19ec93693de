#pragma once

// `dravolumen doctor`: nine fixed checks of whether this machine and environment would let the
// service start and be found, printed with a verdict. It never talks to a running server and,
// without --comprehensive, opens no connection at all. Every problem becomes a line's status;
// the doctor itself never fails.

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/clients/discovery_registry.hpp"

namespace dravolumen::service {

enum class CheckStatus : std::uint8_t { Ok, Warn, Fail };

// "[✓]", "[!]", "[✗]".
std::string_view check_status_symbol(CheckStatus status);

struct DoctorCheck {
  std::string name;
  CheckStatus status;
  std::optional<std::string> detail;
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorHooks {
  // Opens and closes a connection to the discovery endpoint; the error is the system's text.
  // Empty: the transport layer's connect, given up after 5 s ("Connection timed out").
  std::function<std::expected<void, std::string>(const core::TransportEndpoint&)> probe;
  // Whether the Unix server would load a family seed. Empty: the handshake's seed reader.
  std::function<bool()> family_seed_present;
};

// The checks in their fixed order.
std::vector<DoctorCheck> run_doctor_checks(bool comprehensive, const DoctorHooks& hooks = {});

// "Unhealthy" with any Fail; else "Healthy (standalone mode)" when "Discovery service" warns
// about standalone mode; else "Healthy".
std::string doctor_verdict(const std::vector<DoctorCheck>& checks);

// The heading, the checks, an empty line and "Overall: {verdict}".
void run_doctor(bool comprehensive, std::ostream& out, const DoctorHooks& hooks = {});

}  // namespace dravolumen::service
