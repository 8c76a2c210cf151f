#include "api/engine/admission.h"

#include <algorithm>

namespace api::engine {

namespace {

// Connections an address may always open while the whole cap has room,
// however few places are left.
constexpr size_t kFairFloor = 8;

}  // namespace

Admission::Admission(Limits limits) : limits_(std::move(limits)) {}

Admission::Slot& Admission::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    peer_ = std::move(other.peer_);
    refusal_ = other.refusal_;
    other.owner_ = nullptr;
  }
  return *this;
}

void Admission::Slot::Release() {
  if (!owner_) return;
  if (refusal_) {
    owner_->refusing_.fetch_sub(1);
  } else {
    owner_->ReleaseConnection(peer_);
  }
  owner_ = nullptr;
}

bool Admission::IsOperator(const std::string& peer) const {
  return limits_.operators && !peer.empty() && limits_.operators->Trusts(std::string_view(peer));
}

Admission::Kind Admission::KindOf(const std::string& peer) const {
  Kind kind;
  if (peer.empty() || (!limits_.operators && !limits_.proxies)) return kind;
  boost::system::error_code ec;
  const boost::asio::ip::address addr = boost::asio::ip::make_address(peer.substr(0, peer.find('%')), ec);
  if (ec) return kind;
  kind.op = limits_.operators && limits_.operators->Trusts(addr);
  kind.proxy = limits_.proxies && limits_.proxies->Trusts(addr);
  return kind;
}

// An address may hold no more than the places left to the others, so that
// a few addresses cannot take the whole cap between them.
Admission::Slot Admission::Admit(const std::string& peer) {
  const size_t reserve = std::min(limits_.reserved_connections, limits_.max_connections / 10);
  const Kind kind = KindOf(peer);
  const size_t cap = limits_.max_connections - (kind.op ? 0 : reserve);
  const size_t most = kind.proxy ? limits_.max_connections_per_proxy : limits_.max_connections_per_client;
  std::lock_guard lock(mu_);
  if (connections_ >= cap) return {};
  Peer& mine = peers_[peer];
  if (limits_.max_connections_per_client > 0) {
    const size_t left = cap - connections_;
    if (mine.connections >= most ||
        (mine.connections >= kFairFloor && mine.connections >= left)) {
      if (mine.connections == 0 && mine.bytes == 0) peers_.erase(peer);
      return {};
    }
  }
  ++mine.connections;
  ++connections_;
  peak_ = std::max(peak_, connections_);
  open_.store(connections_);
  return Slot(this, peer, false);
}

Admission::Slot Admission::Refusal() {
  if (refusing_.fetch_add(1) < limits_.max_refusing) return Slot(this, {}, true);
  refusing_.fetch_sub(1);
  return {};
}

void Admission::ReleaseConnection(const std::string& peer) {
  bool peak_over = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second.connections == 0 && it->second.bytes == 0) peers_.erase(it);
    --connections_;
    open_.store(connections_);
    if (peak_ >= kTrimPeak && connections_ <= peak_ / 4) {
      peak_ = connections_;
      peak_over = true;
    }
  }
  if (peak_over && limits_.on_peak_over) limits_.on_peak_over();
}

bool Admission::AddBytes(const std::string& peer, uint64_t n) {
  std::lock_guard lock(mu_);
  if (n > limits_.byte_budget - std::min(bytes_, limits_.byte_budget)) return false;
  auto it = peers_.find(peer);
  const uint64_t mine = it == peers_.end() ? 0 : it->second.bytes;
  if (n > limits_.byte_budget_per_client - std::min(mine, limits_.byte_budget_per_client)) return false;
  if (it == peers_.end()) it = peers_.emplace(peer, Peer{}).first;
  it->second.bytes += n;
  bytes_ += n;
  return true;
}

void Admission::DropBytes(const std::string& peer, uint64_t n) {
  std::lock_guard lock(mu_);
  bytes_ -= std::min(n, bytes_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  it->second.bytes -= std::min(n, it->second.bytes);
  if (it->second.bytes == 0 && it->second.connections == 0) peers_.erase(it);
}

bool Admission::Bytes::Add(uint64_t n) {
  if (n == 0) return true;
  if (!owner_->AddBytes(peer_, n)) return false;
  held_ += n;
  return true;
}

void Admission::Bytes::Release() {
  if (held_ == 0) return;
  owner_->DropBytes(peer_, held_);
  held_ = 0;
}

}  // namespace api::engine
