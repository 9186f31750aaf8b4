#pragma once
// `Outbound` over cpp-httplib: HTTPS with the certificate and host name checked against the
// system's trust store (or a CA file of the deployment's), plain HTTP only where the operator
// configured an http:// URL (a stand-in on loopback, a proxy inside the host).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/core/outbound.hpp"

namespace tessaryn::server::http {

struct OutboundSettings {
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds read_timeout{15'000};
  std::size_t answer_cap = 1024 * 1024;
};

std::unique_ptr<Outbound> make_outbound_client(OutboundSettings settings = {});

}  // namespace tessaryn::server::http
