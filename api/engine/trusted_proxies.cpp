#include "api/engine/trusted_proxies.h"

#include <string>

namespace api::engine {

namespace ip = boost::asio::ip;

namespace {

// The address without an IPv6 scope, IPv4-mapped IPv6 as IPv4.
bool ParseAddress(std::string_view text, ip::address& out) {
  text = text.substr(0, text.find('%'));
  boost::system::error_code ec;
  out = ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (out.is_v6() && out.to_v6().is_v4_mapped()) out = ip::make_address_v4(ip::v4_mapped, out.to_v6());
  return true;
}

}  // namespace

comm::Result<std::shared_ptr<const TrustedProxies>> TrustedProxies::Parse(std::string_view list) {
  auto out = std::make_shared<TrustedProxies>();
  const ip::network_v6 mapped(ip::make_address_v6(ip::v4_mapped, ip::address_v4::any()), 96);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string entry(list.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    boost::system::error_code ec;
    size_t slash = entry.find('/');
    ip::address addr = ip::make_address(entry.substr(0, slash), ec);
    if (ec) return {nullptr, comm::Error("not an address or a CIDR range: \"" + entry + "\"")};
    if (slash != std::string::npos && addr.is_v4()) {
      out->v4_.push_back(ip::make_network_v4(entry, ec).canonical());
    } else if (slash != std::string::npos) {
      ip::network_v6 net = ip::make_network_v6(entry, ec);
      if (!ec) net = net.canonical();
      // Peers are compared in IPv4 form when they are IPv4-mapped, so the
      // mapped part of a range is kept as an IPv4 range.
      if (!ec && net.prefix_length() >= 96 && net.network().is_v4_mapped()) {
        out->v4_.emplace_back(ip::make_address_v4(ip::v4_mapped, net.network()), net.prefix_length() - 96);
      } else if (!ec) {
        out->v6_.push_back(net);
        if (mapped.is_subnet_of(net)) out->v4_.emplace_back(ip::address_v4::any(), 0);
      }
    } else if (addr.is_v4() || addr.to_v6().is_v4_mapped()) {
      out->v4_.emplace_back(addr.is_v4() ? addr.to_v4() : ip::make_address_v4(ip::v4_mapped, addr.to_v6()), 32);
    } else {
      out->v6_.emplace_back(addr.to_v6(), 128);
    }
    if (ec) return {nullptr, comm::Error("not an address or a CIDR range: \"" + entry + "\"")};
  }
  if (out->v4_.empty() && out->v6_.empty()) return {nullptr, comm::Error("the list names no address or range")};
  return {std::move(out), {}};
}

bool TrustedProxies::Trusts(const ip::address& given) const {
  ip::address addr = given;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  if (addr.is_v4()) {
    for (const auto& net : v4_)
      if (ip::network_v4(addr.to_v4(), net.prefix_length()).canonical() == net) return true;
    return false;
  }
  ip::address_v6 v6 = addr.to_v6();
  v6.scope_id(0);
  for (const auto& net : v6_)
    if (ip::network_v6(v6, net.prefix_length()).canonical() == net) return true;
  return false;
}

bool TrustedProxies::Trusts(std::string_view text) const {
  ip::address addr;
  return ParseAddress(text, addr) && Trusts(addr);
}

}  // namespace api::engine
