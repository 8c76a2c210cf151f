#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/engine/trusted_proxies.h"

namespace api::engine {

// The caps on what clients may hold of the server: open connections (over
// all and by peer address) and request bytes held while their request lasts
// (parsed headers and bodies, over all and by peer address). Each grant is
// an RAII slot, so that every count is given back where it was taken.
class Admission {
 public:
  struct Limits {
    size_t max_connections = 10000;
    size_t max_connections_per_client = 1000;  // 0: no share, and no fair share either
    // Connections past the whole cap that are kept for operator addresses.
    size_t reserved_connections = 16;
    std::shared_ptr<const TrustedProxies> operators;  // null: none
    // Proxies carry many clients' requests: their connections are bounded
    // by max_connections_per_proxy instead of the per-client share.
    std::shared_ptr<const TrustedProxies> proxies;  // null: none
    size_t max_connections_per_proxy = 5000;
    uint64_t byte_budget = 32 * 1024 * 1024;
    uint64_t byte_budget_per_client = 8 * 1024 * 1024;
    // Connections refused with an answer at the same time.
    size_t max_refusing = 1024;
    // Told once when the open connections fall to a quarter of a peak of at
    // least kTrimPeak, so that the memory of the peak can be given back.
    std::function<void()> on_peak_over;
  };
  static constexpr size_t kTrimPeak = 512;

  explicit Admission(Limits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // An admitted connection; empty when refused.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), peer_(std::move(other.peer_)), refusal_(other.refusal_) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void Release();

   private:
    friend class Admission;
    Slot(Admission* owner, std::string peer, bool refusal)
        : owner_(owner), peer_(std::move(peer)), refusal_(refusal) {}
    Admission* owner_ = nullptr;
    std::string peer_;
    bool refusal_ = false;
  };

  // Request bytes one connection holds against the budgets.
  class Bytes {
   public:
    Bytes(Admission& owner, std::string peer) : owner_(&owner), peer_(std::move(peer)) {}
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { Release(); }
    // Counts n more; false (nothing counted) when a budget would be passed.
    bool Add(uint64_t n);
    void Release();
    uint64_t Held() const { return held_; }
    // Counts against `peer` from now on; only while nothing is held.
    void CountFor(std::string peer) {
      if (held_ == 0) peer_ = std::move(peer);
    }

   private:
    Admission* owner_;
    std::string peer_;
    uint64_t held_ = 0;
  };

  // A connection from `peer` (its address as text), counted until the slot goes.
  Slot Admit(const std::string& peer);
  // A place among the connections answered 503 before their close.
  Slot Refusal();

  // Connections open, the refused ones included.
  size_t Open() const { return open_.load() + refusing_.load(); }
  bool IsOperator(const std::string& peer) const;
  // The peer's kind, from its address as text.
  struct Kind {
    bool op = false;
    bool proxy = false;
  };
  Kind KindOf(const std::string& peer) const;

 private:
  void ReleaseConnection(const std::string& peer);
  bool AddBytes(const std::string& peer, uint64_t n);
  void DropBytes(const std::string& peer, uint64_t n);

  struct Peer {
    size_t connections = 0;
    uint64_t bytes = 0;
  };

  const Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;
  size_t connections_ = 0;
  uint64_t bytes_ = 0;
  size_t peak_ = 0;
  std::atomic<size_t> open_{0};
  std::atomic<size_t> refusing_{0};
};

}  // namespace api::engine
