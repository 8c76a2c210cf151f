#include "api/engine/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/engine/request_framing.h"
#include "api/engine/response_head.h"
#include "comm/output.h"

namespace api::engine {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Sockets bound to one event loop's executor type, so that no operation
// goes through a type-erased executor.
using Socket = tcp::socket::rebind_executor<net::io_context::executor_type>::other;
using Clock = std::chrono::steady_clock;

namespace {

// Refused connections answered 503 and drained at the same time; past it a
// refused one is answered without waiting (RefuseNow).
constexpr size_t kMaxRefusing = 1024;

// Parts of an answer sent while it is written that may wait to be written,
// the one being written included; the handler thread waits beyond that
// (for kMostPartsWait at the most).
constexpr size_t kPartsInFlight = 2;
// A handler thread waits this long in all for one client to take the parts
// of its answer; past it the rest waits in memory, as a whole answer does,
// so that clients that read slowly cannot hold the handler pool.
constexpr auto kMostPartsWait = std::chrono::seconds(2);

// A read buffer larger than this is given back once the header is parsed.
constexpr size_t kKeptBuffer = 8 * 1024;

// The peer's address as text (an IPv4-mapped one as IPv4); empty when unknown.
std::string PeerAddress(const Socket& socket) {
  error_code ec;
  net::ip::address peer = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = net::ip::make_address_v4(net::ip::v4_mapped, peer.to_v6());
  return peer.to_string();
}

// Where a refused connection's remaining bytes are read and dropped: one
// buffer per event loop thread, as nothing read there is kept.
net::mutable_buffer DrainSink() {
  thread_local std::array<char, 16384> sink;
  return net::buffer(sink);
}

// The 503 when too many are being answered already: written without
// waiting, with what the client has sent read first so that closing does
// not reset the connection under the answer.
void RefuseNow(Socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  char sink[16384];
  for (int i = 0; i < 4 && !ec; ++i) socket.read_some(net::buffer(sink), ec);
  ec = {};
  socket.write_some(net::buffer(BusyBytes()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Lets the process hold as many descriptors as the connection caps need,
// up to the hard limit.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

class Connection;

// Every connection of one event loop, checked a few times a second against
// its deadline; the loop's thread alone touches it.
class Sweeper {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(100);

  explicit Sweeper(net::io_context& ioc) : timer_(ioc) {}
  void Add(const std::shared_ptr<Connection>& connection) { connections_.push_back(connection); }
  // The orderly stop: the connections that wait for a request go.
  void CloseIdle();
  // The orderly stop's end: the requests not yet answered are refused.
  void CutShort();
  void Start() {
    timer_.expires_after(kEvery);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      Sweep();
      Start();
    });
  }

 private:
  void Sweep();

  net::steady_timer timer_;
  std::vector<std::weak_ptr<Connection>> connections_;
};

// One client connection: reads a request, runs its chain (on the network
// thread for inline routes, else on the handler pool), writes the answer,
// and goes on with the next request while kept alive.
// Its states, each an asynchronous step with its own deadline:
//   WaitRequest (idle timeout) -> ReadHeader (header timeout) -> OnHeader
//   [-> "100 Continue"] -> ReadBody (body timeout) -> Dispatch (inline, or on
//   the handler pool, no deadline) -> Write/Send (write timeout) -> WaitRequest
//   again when kept alive, else Close.
// An answer sent while it is written (chains on the handler pool only) goes
// out in chunks from the handler thread through SendPart -> WritePart, the
// last one from Write; the handler thread waits while parts pile up.
// A broken or oversized request goes SendError -> Drain (what the client
// still sends is read and dropped, at most 4 MiB for 2 s) -> Close. A read
// or write error or an expired deadline goes straight to Close.
class Connection final : public std::enable_shared_from_this<Connection>, public AnswerSink {
 public:
  // The connection counts against the caps while it holds its slot.
  Connection(Socket socket, Server& server, std::string peer_ip, Admission::Slot slot)
      : socket_(std::move(socket)),
        buffer_(BufferLimit(server.options_.header_limit)),
        server_(server),
        peer_ip_(std::move(peer_ip)),
        slot_(std::move(slot)),
        held_(server.admission_, peer_ip_) {}

  void Start(Sweeper& sweeper) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), &sweeper] {
      sweeper.Add(self);
      // The first request's header deadline runs from the accept.
      self->ExpiresAfter(self->Options().header_timeout);
      self->WaitRequest();
    });
  }

  // Answers 503 without reading a request, then closes.
  void Refuse(Sweeper& sweeper) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), &sweeper] {
      sweeper.Add(self);
      self->SendError(http::status::service_unavailable);
    });
  }

  // Called by the sweeper of the connection's event loop: closes the socket
  // once the deadline has passed, which ends the pending operation.
  bool Expired(Clock::time_point now) {
    if (now < deadline_) return false;
    Close();
    return true;
  }

  // The orderly stop, on the connection's event loop: closed when it waits
  // for its next request; given a short time when it waits for its first.
  void CloseIfIdle() {
    if (phase_ != Phase::kWaiting) return;
    if (served_) return Close();
    FirstRequestGrace();
  }

  // The end of the orderly stop, on the connection's event loop: a request
  // not answered yet is answered 503 with Retry-After now, or, when its
  // answer has begun to go out in parts, ended without its last part.
  void CutShort() {
    error_code ec;
    switch (phase_) {
      case Phase::kWaiting:
        return Close();
      case Phase::kReading:
        // The pending read ends aborted, and answers then.
        cut_ = true;
        socket_.cancel(ec);
        return;
      case Phase::kRunning:
        break;
      case Phase::kWriting:
      case Phase::kRefusing:
        return;
    }
    bool begun = false;
    {
      std::lock_guard lock(parts_mu_);
      if (!ctx_->CutShort()) return;  // the chain has its answer: on its way
      parts_failed_ = true;
      begun = head_sent_;
    }
    parts_cv_.notify_all();
    cut_ = true;
    cancel_->Cancel();
    EndWatch();
    if (begun) return Close();
    phase_ = Phase::kRefusing;
    auto msg = Refusal(http::status::service_unavailable, ctx_->Req().version(), true);
    Send(*msg, msg, After::kClose);
  }

 private:
  enum class After { kNext, kClose, kDrain };
  // What the connection is doing, on its event loop.
  enum class Phase {
    kWaiting,   // for a request's first bytes
    kReading,   // a request's header or body
    kRunning,   // its chain, on the handler pool
    kWriting,   // its answer
    kRefusing,  // a refusal, then the drain
  };

  const ServerOptions& Options() const { return server_.options_; }

  // The deadline of the operations that follow, as a stream with timeouts
  // has, but one clock reading instead of a timer per operation.
  template <class Duration>
  void ExpiresAfter(Duration d) {
    const Clock::time_point now = Clock::now();
    deadline_ = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }
  void FirstRequestGrace() { deadline_ = std::min(deadline_, Clock::now() + Server::kFirstRequestGrace); }

  void WaitRequest() {
    ctx_.reset();
    DropBody();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(Options().header_limit));
    parser_->body_limit(Options().body_limit);
    if (buffer_.size() > 0) {
      ExpiresAfter(Options().header_timeout);
      return ReadHeader();
    }
    if (served_) ExpiresAfter(Options().idle_timeout);
    if (server_.Closing()) {
      if (served_) return Close();
      FirstRequestGrace();
    }
    phase_ = Phase::kWaiting;
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->Close();
      self->phase_ = Phase::kReading;
      self->buffer_.commit(n);
      if (self->served_) self->ExpiresAfter(self->Options().header_timeout);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    phase_ = Phase::kReading;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) { self->OnHeader(ec); });
  }

  // Answers a broken request; false when there was none.
  bool Refused(error_code ec) {
    if (cut_) {
      SendError(http::status::service_unavailable, true);
    } else if (std::optional<http::status> status = ReadRefusal(ec, over_budget_)) {
      SendError(*status);
    } else {
      Close();
    }
    return true;
  }

  void OnHeader(error_code ec) {
    if (ec) {
      Refused(ec);
      return;
    }
    auto& req = parser_->get();
    if (auto status = HeaderRefusal(req, Options().max_header_fields)) return SendError(*status);
    if (!held_.Add(HeaderCost(req)) || !HoldAnnouncedBody()) return SendError(http::status::service_unavailable);
    // The read of a large header leaves a large buffer: not kept while the
    // body or the chain takes its time.
    if (buffer_.capacity() > kKeptBuffer && buffer_.size() < kKeptBuffer) buffer_.shrink_to_fit();
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
      auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      ExpiresAfter(Options().write_timeout);
      http::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    ExpiresAfter(Options().body_timeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->Refused(ec);
        return;
      }
      self->Dispatch();
    });
  }

  // The body budgets: a body with a length counts it before it is read; a
  // chunked one counts each chunk as its size comes.
  bool HoldAnnouncedBody() {
    if (parser_->is_done()) return true;
    if (parser_->chunked()) {
      chunk_header_ = [this](uint64_t size, beast::string_view, error_code& ec) {
        if (!held_.Add(size)) {
          over_budget_ = true;
          ec = http::error::body_limit;
        }
      };
      parser_->on_chunk_header(chunk_header_);
      return true;
    }
    auto length = parser_->content_length();
    return !length || *length > Options().body_limit || held_.Add(*length);
  }

  void DropBody() {
    over_budget_ = false;
    held_.Release();
  }

  // While a chain runs on the pool the socket is not read: this notices a
  // client that closes or resets its connection meanwhile and cancels the
  // request's context. Bytes of a next request end the watch, as the client
  // is then plainly there.
  void WatchGone() {
    const uint64_t watch = ++watch_;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch](error_code ec) {
      if (watch != self->watch_ || ec == net::error::operation_aborted) return;
      if (!ec) {
        char byte = 0;
        ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchGone();
      }
      self->cancel_->Cancel();
    });
  }

  // Ends the watch of the chain that has returned.
  void EndWatch() { ++watch_; }

  // The handler pool's queue is full: 503, try again in a second.
  void RefuseBusy() {
    phase_ = Phase::kRefusing;
    auto msg = Refusal(http::status::service_unavailable, ctx_->Req().version(), true);
    Send(*msg, msg, After::kDrain);
  }

  void Dispatch() {
    served_ = true;
    ExpiresNever();
    ctx_.emplace(parser_->release(), peer_ip_);
    Runs runs = Runs::kInline;
    try {
      runs = server_.engine_.Prepare(*ctx_);
    } catch (...) {
      Failed();
    }
    if (runs == Runs::kInline) {
      {
        comm::PrintBatch lines;
        RunChain();
      }
      return Write();
    }
    parts_.clear();
    parts_failed_ = false;
    parts_waited_ = {};
    head_sent_ = false;
    if (ctx_->Req().version() >= 11 && ctx_->Req().method() != http::verb::head) ctx_->AllowParts(this);
    cancel_ = comm::Context::Make();
    ctx_->SetCancellation(cancel_);
    // Bytes of a next request already read show that the client is there.
    const bool watch = buffer_.size() == 0;
    const bool queued = server_.Enqueue(peer_ip_, [self = shared_from_this(), queued = Clock::now()] {
      self->server_.Dequeued(Clock::now() - queued);
      self->RunChain();
      net::post(self->socket_.get_executor(), [self] { self->Write(); });
    });
    if (!queued) return RefuseBusy();
    phase_ = Phase::kRunning;
    if (watch) WatchGone();
  }

  void RunChain() {
    try {
      Engine::Run(*ctx_);
    } catch (...) {
      Failed();
    }
  }

  void Failed() {
    ctx_->Abort();
    ctx_->ResetBody();
    ctx_->Status(500);
  }

  // Whether the connection serves another request after this answer.
  bool KeepAlive() const {
    const Request& req = ctx_->Req();
    // An HTTP/1.0 message with a transfer coding has doubtful framing: no next request on it.
    bool doubtful = req.version() < 11 && req.count(http::field::transfer_encoding) > 0;
    return req.keep_alive() && !server_.Closing() && !doubtful;
  }

  void Write() {
    Context& ctx = *ctx_;
    Response& res = ctx.Res();
    // Answered already, in the chain's place, by the orderly stop.
    if (cut_) return;
    phase_ = Phase::kWriting;
    EndWatch();
    // The client went while the chain ran: nobody to answer.
    if (ctx.ClientGone()) return Close();
    if (ctx.PartsSent()) return WriteLastPart();
    bool keep = KeepAlive();
    res.keep_alive(keep);
    After after = keep ? After::kNext : After::kClose;
    auto& file = ctx.FileBody();
    uint64_t length = file ? file->size() : res.body().size();
    if (ctx.Req().method() == http::verb::head) {
      auto msg = std::make_shared<http::response<http::empty_body>>(std::move(res.base()));
      msg->content_length(length);
      return Send(*msg, msg, after);
    }
    if (file) {
      auto msg = std::make_shared<http::response<http::file_body>>(std::move(res.base()));
      msg->body() = std::move(*file);
      msg->prepare_payload();
      return Send(*msg, msg, after);
    }
    // The answer stays in the context until the next request begins; its
    // head is written here, as the serializer would, into a buffer the
    // connection keeps.
    res.prepare_payload();
    RenderHead(res, head_);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(res.body())};
    ExpiresAfter(Options().write_timeout);
    net::async_write(socket_, buffers, [self = shared_from_this(), after](error_code ec, size_t) {
      self->Sent(ec, after);
    });
  }

  // On the handler thread, while the chain runs.
  bool SendPart(const Response& res, std::string piece) override {
    std::unique_lock lock(parts_mu_);
    if (cancel_->Done()) parts_failed_ = true;
    // A stopped server runs no more writes and wakes nobody: looked at now and then.
    while (parts_.size() >= kPartsInFlight && !parts_failed_ && parts_waited_ < kMostPartsWait) {
      if (server_.stopped_.load()) {
        parts_failed_ = true;
        break;
      }
      const Clock::time_point began = Clock::now();
      parts_cv_.wait_for(lock, std::chrono::milliseconds(100));
      parts_waited_ += Clock::now() - began;
    }
    if (parts_failed_) return false;
    Part& part = parts_.emplace_back();
    if (!head_sent_) {
      head_sent_ = true;
      Response head(res.base());
      bool keep = KeepAlive();
      head.keep_alive(keep);
      head.erase(http::field::content_length);
      head.chunked(true);
      RenderHead(head, part.head);
      parts_after_ = keep ? After::kNext : After::kClose;
    }
    part.data = std::move(piece);
    lock.unlock();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->WritePart(); });
    return true;
  }

  // After the chain: the rest of an answer sent in parts, and its end; a
  // broken answer is left unfinished.
  void WriteLastPart() {
    bool whole = false;
    {
      std::lock_guard lock(parts_mu_);
      whole = !ctx_->Broken() && !parts_failed_;
      if (whole) {
        Part& part = parts_.emplace_back();
        part.data = std::move(ctx_->Res().body());
        part.last = true;
      }
      parts_failed_ = !whole;
    }
    if (!whole) return Close();
    WritePart();
  }

  // Writes the first waiting part unless one is being written.
  void WritePart() {
    if (writing_part_) return;
    Part* part = nullptr;
    {
      std::lock_guard lock(parts_mu_);
      if (parts_failed_ || parts_.empty()) return;
      part = &parts_.front();  // stays put while others are added behind it
    }
    writing_part_ = true;
    part_buffers_.clear();
    if (!part->head.empty()) part_buffers_.push_back(net::buffer(part->head));
    if (!part->data.empty()) {
      part_chunk_.emplace(http::make_chunk(net::const_buffer(net::buffer(part->data))));
      for (net::const_buffer b : beast::buffers_range_ref(*part_chunk_)) part_buffers_.push_back(b);
    }
    if (part->last) {
      for (net::const_buffer b : beast::buffers_range_ref(last_chunk_)) part_buffers_.push_back(b);
    }
    ExpiresAfter(Options().write_timeout);
    net::async_write(socket_, part_buffers_, [self = shared_from_this()](error_code ec, size_t) {
      self->writing_part_ = false;
      // Between parts the handler thread has the time: no deadline then.
      self->ExpiresNever();
      bool last = false;
      After after = After::kClose;
      {
        std::lock_guard lock(self->parts_mu_);
        last = self->parts_.front().last;
        after = self->parts_after_;
        self->parts_.pop_front();
        if (ec) self->parts_failed_ = true;
      }
      self->parts_cv_.notify_all();
      if (ec) return self->Close();
      if (!last) return self->WritePart();
      self->Sent(ec, self->server_.Closing() ? After::kClose : after);
    });
  }

  // Refuses the request being read, then drains; what was read of it goes.
  void SendError(http::status status, bool retry_after = false) {
    phase_ = Phase::kRefusing;
    auto msg = Refusal(status, parser_ ? parser_->get().version() : 11, retry_after);
    parser_.reset();
    DropBody();
    Send(*msg, msg, After::kDrain);
  }

  // Writes msg, which keep (when given) holds alive until the write is done.
  template <class Message>
  void Send(Message& msg, std::shared_ptr<void> keep, After after) {
    ExpiresAfter(Options().write_timeout);
    http::async_write(socket_, msg,
                      [self = shared_from_this(), keep, after](error_code ec, size_t) { self->Sent(ec, after); });
  }

  void Sent(error_code ec, After after) {
    if (ec || after == After::kClose) return Close();
    if (after == After::kDrain) return Drain(0);
    WaitRequest();
  }

  // After a refusal the client may still be sending; reading a little of it
  // before closing lets the answer reach the client instead of a reset.
  void Drain(size_t total) {
    if (total == 0) {
      error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      ExpiresAfter(std::chrono::seconds(2));
    }
    if (buffer_.capacity() > 0) {
      buffer_.consume(buffer_.size());
      buffer_.shrink_to_fit();
    }
    socket_.async_read_some(DrainSink(), [self = shared_from_this(), total](error_code ec, size_t n) {
      if (ec || total + n > 4 * 1024 * 1024) return self->Close();
      self->Drain(total + n);
    });
  }

  void Close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;  // bounded: BufferLimit
  std::string head_;  // the status line and fields of the answer being written
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Context> ctx_;
  Server& server_;
  std::string peer_ip_;
  Admission::Slot slot_;
  Admission::Bytes held_;     // the request's parsed header and body
  Phase phase_ = Phase::kWaiting;
  bool served_ = false;  // a request has been read whole
  bool cut_ = false;     // answered 503 by the orderly stop's end
  bool over_budget_ = false;  // the body being read passed a budget
  std::function<void(uint64_t, beast::string_view, error_code&)> chunk_header_;
  comm::ContextPtr cancel_;  // of the chain on the pool; cancelled when the client goes
  uint64_t watch_ = 0;       // the current watch for a client gone; a later one ends it

  // An answer sent in parts: added by the handler thread, written by the
  // network thread.
  struct Part {
    std::string head;  // the status line and headers, with the first part
    std::string data;
    bool last = false;  // ends the answer
  };
  std::mutex parts_mu_;
  std::condition_variable parts_cv_;
  std::deque<Part> parts_;  // the first one is being written
  bool parts_failed_ = false;
  Clock::duration parts_waited_{};  // by the handler thread, for this answer
  bool head_sent_ = false;
  After parts_after_ = After::kClose;
  // Network thread only.
  bool writing_part_ = false;
  std::vector<net::const_buffer> part_buffers_;
  std::optional<http::chunk_body<net::const_buffer>> part_chunk_;
  const http::chunk_last<http::chunk_crlf> last_chunk_ = http::make_chunk_last();
};

// Forgets the connections that have gone, closes those past their deadline.
void Sweeper::Sweep() {
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < connections_.size();) {
    std::shared_ptr<Connection> connection = connections_[i].lock();
    if (!connection || connection->Expired(now)) {
      connections_[i] = std::move(connections_.back());
      connections_.pop_back();
      continue;
    }
    ++i;
  }
}

void Sweeper::CutShort() {
  for (const auto& weak : connections_) {
    if (std::shared_ptr<Connection> connection = weak.lock()) connection->CutShort();
  }
}

void Sweeper::CloseIdle() {
  for (const auto& weak : connections_) {
    if (std::shared_ptr<Connection> connection = weak.lock()) connection->CloseIfIdle();
  }
}

namespace {

std::vector<std::unique_ptr<net::io_context>> MakeContexts(int threads) {
  std::vector<std::unique_ptr<net::io_context>> out;
  for (int i = 0; i < std::max(threads, 1); ++i) out.push_back(std::make_unique<net::io_context>(1));
  return out;
}

Admission::Limits AdmissionLimits(const ServerOptions& options, Server& server) {
  Admission::Limits limits;
  limits.max_connections = options.max_connections;
  limits.max_connections_per_client = options.max_connections_per_client;
  limits.operators = options.operators;
  if (!limits.operators) limits.operators = TrustedProxies::Parse("127.0.0.1 ::1").value;
  limits.byte_budget = options.body_budget;
  limits.byte_budget_per_client = options.body_budget_per_client;
  limits.max_refusing = kMaxRefusing;
  limits.on_peak_over = [&server] { server.TrimAfterPeak(); };
  return limits;
}

}  // namespace

Server::Server(const Engine& engine, const ServerOptions& options)
    : engine_(engine),
      options_(options),
      admission_(AdmissionLimits(options, *this)),
      iocs_(MakeContexts(options.network_threads)),
      acceptor_(*iocs_.front()),
      pool_(static_cast<size_t>(options.handler_threads > 0 ? options.handler_threads : 1), options.max_queued,
            options.max_queued_per_client > 0 ? options.max_queued_per_client : options.max_queued / 4) {
  for (auto& ioc : iocs_) {
    work_.push_back(net::make_work_guard(*ioc));
    sweepers_.push_back(std::make_unique<Sweeper>(*ioc));
  }
}

size_t Server::NextContext() { return next_context_.fetch_add(1) % iocs_.size(); }

Server::~Server() {
  Stop();
  pool_.Join();
}

comm::Error Server::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return comm::Error("missing port in address " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(address.substr(colon + 1), &used);
    if (used != address.size() - colon - 1 || port < 0 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return comm::Error("invalid port in address " + address);
  }
  error_code ec;
  auto open = [&](const tcp::endpoint& ep, bool dual) {
    acceptor_.close(ec);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return;
    if (dual) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (ec) return;
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
  };
  if (host.empty()) {
    open(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), true);
    if (ec) open(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port)), false);
  } else {
    net::ip::address ip = net::ip::make_address(host, ec);
    if (ec) return comm::Error("invalid host in address " + address);
    open(tcp::endpoint(ip, static_cast<uint16_t>(port)), false);
  }
  if (ec) {
    acceptor_.close();
    return comm::Error(ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

void Server::Accept() {
  const size_t loop = NextContext();
  acceptor_.async_accept(*iocs_[loop], [this, loop](error_code ec, Socket socket) {
    if (stopped_.load() || ec == net::error::operation_aborted) return;
    if (ec && !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(*iocs_.front(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](error_code) { Accept(); });
      return;
    }
    Adopt(std::move(socket), loop);
    if (acceptor_.is_open()) Accept();
  });
}

void Server::Adopt(Socket socket, size_t loop) {
  error_code ec;
  // Answers go out at once instead of waiting for the client's delayed
  // acknowledgement of a previous segment.
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = PeerAddress(socket);
  if (Admission::Slot slot = admission_.Admit(peer)) {
    std::make_shared<Connection>(std::move(socket), *this, std::move(peer), std::move(slot))->Start(*sweepers_[loop]);
  } else if (Admission::Slot refusal = admission_.Refusal()) {
    std::make_shared<Connection>(std::move(socket), *this, std::move(peer), std::move(refusal))
        ->Refuse(*sweepers_[loop]);
  } else {
    RefuseNow(socket);
  }
}

bool Server::Enqueue(const std::string& client, std::function<void()> task) {
  if (pool_.Post(client, std::move(task))) return true;
  if (options_.on_queue_full) options_.on_queue_full();
  return false;
}

void Server::Dequeued(Clock::duration waited) {
  if (options_.on_queue_wait) options_.on_queue_wait(waited);
}

void Server::TrimAfterPeak() {
  if (trimming_.exchange(true)) return;
  malloc_trim(0);
  trimming_.store(false);
}

void Server::Run() {
  if (!acceptor_.is_open() || accepting_.exchange(true)) return;
  RaiseDescriptorLimit(static_cast<rlim_t>(options_.max_connections + kMaxRefusing + 1024));
  for (size_t i = 0; i < iocs_.size(); ++i) net::post(*iocs_[i], [sweeper = sweepers_[i].get()] { sweeper->Start(); });
  Accept();
  // Network threads never wait for standard output: a line that finds no room is dropped.
  std::vector<std::thread> threads;
  for (size_t i = 1; i < iocs_.size(); ++i) {
    threads.emplace_back([ioc = iocs_[i].get()] {
      comm::SetThreadOutputWait(std::chrono::milliseconds(0));
      ioc->run();
    });
  }
  comm::SetThreadOutputWait(std::chrono::milliseconds(0));
  iocs_.front()->run();
  comm::SetThreadOutputWait(comm::kDefaultOutputWait);
  for (auto& t : threads) t.join();
  pool_.Join();
}

void Server::StopAccepting() {
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  net::post(*iocs_.front(), [this, closed] {
    // Connections the system has completed but nobody has accepted yet
    // would be reset by the close: they are taken and served first.
    error_code ec;
    acceptor_.cancel(ec);
    acceptor_.non_blocking(true, ec);
    while (acceptor_.is_open()) {
      const size_t loop = NextContext();
      Socket socket = acceptor_.accept(*iocs_[loop], ec);
      if (ec) break;
      Adopt(std::move(socket), loop);
    }
    acceptor_.close(ec);
    closed->set_value();
  });
  // Bounded: the event loop may not run (any more).
  done.wait_for(std::chrono::seconds(1));
}

void Server::CloseIdle() {
  draining_.store(true);
  for (size_t i = 0; i < iocs_.size(); ++i) net::post(*iocs_[i], [sweeper = sweepers_[i].get()] { sweeper->CloseIdle(); });
}

bool Server::WaitForConnections(Clock::time_point deadline) {
  for (;;) {
    if (admission_.Open() == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Server::CutShort() {
  draining_.store(true);
  for (size_t i = 0; i < iocs_.size(); ++i) net::post(*iocs_[i], [sweeper = sweepers_[i].get()] { sweeper->CutShort(); });
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  net::post(*iocs_.front(), [this] {
    error_code ec;
    acceptor_.close(ec);
  });
  for (auto& guard : work_) guard.reset();
  for (auto& ioc : iocs_) ioc->stop();
}

}  // namespace api::engine
