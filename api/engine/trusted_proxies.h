#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "comm/error.h"

namespace api::engine {

// The peers whose forwarding headers are believed: single addresses and
// CIDR ranges, IPv4 and IPv6.
class TrustedProxies {
 public:
  // "10.0.0.0/8, 192.168.1.7 ::1" (commas or spaces between entries); an
  // entry that is neither an address nor a range, or a list without any
  // entry, is an error. IPv4-mapped IPv6 addresses and ranges stand for
  // their IPv4 form.
  static comm::Result<std::shared_ptr<const TrustedProxies>> Parse(std::string_view list);

  bool Trusts(const boost::asio::ip::address& ip) const;
  // An address as text, an IPv6 one maybe with a scope; false when it is none.
  bool Trusts(std::string_view ip) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

}  // namespace api::engine
