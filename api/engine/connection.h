#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/admission.h"
#include "api/engine/connection_host.h"
#include "api/engine/request_context.h"
#include "api/engine/deadline_sweeper.h"
#include "api/engine/request_framing.h"
#include "api/engine/socket.h"
#include "api/engine/streamed_answer.h"
#include "comm/context.h"

namespace api::engine {

// One client connection: reads a request, runs its chain (on the network
// thread for inline routes, else on the handler pool), writes the answer,
// and goes on with the next request while kept alive.
// Its steps, each asynchronous with its own deadline:
//   WaitRequest (idle timeout) -> ReadHeader (header timeout) -> OnHeader
//   [-> "100 Continue"] -> ReadBody (body timeout) -> Dispatch (inline, or on
//   the handler pool, no deadline) -> Write/Send (write timeout) -> Sent ->
//   WaitRequest again when kept alive, else Close.
// An answer sent while it is written (chains on the handler pool only) goes
// out in chunks from the handler thread through SendPart -> WritePart, the
// last one from Write; the handler thread waits while parts pile up.
// A broken or oversized request goes SendError -> DiscardRest (what the client
// still sends is read and dropped, at most 4 MiB for 2 s) -> Close. A read
// or write error or an expired deadline goes straight to Close.
class Connection final : public std::enable_shared_from_this<Connection>, public AnswerSink, public Swept {
 public:
  // The connection counts against the caps while it holds its slot.
  Connection(Socket socket, ConnectionHost& host, std::string peer_ip, Admission::Slot slot);

  // Serves requests; the sweeper watches its deadlines.
  void Start(DeadlineSweeper& sweeper);
  // Answers 503 without reading a request, then closes.
  void Refuse(DeadlineSweeper& sweeper);
  // A refused connection of an operator address: its one request is read
  // within kProbeGrace and answered when it is for an operator route, else
  // refused with a 503; a request that does not come in time gets the 503.
  void Probe(DeadlineSweeper& sweeper);
  static constexpr std::chrono::seconds kProbeGrace{1};

  bool Expired(Clock::time_point now) override;
  // Closed when it waits for its next request; given a short time when it
  // waits for its first.
  void CloseIfIdle() override;
  // A request not answered yet is answered 503 with Retry-After now, or,
  // when its answer has begun to go out in parts, ended without its last
  // part.
  void CutShort() override;

  // On the handler thread, while the chain runs.
  bool SendPart(const Response& res, std::string piece) override;

  // What the connection is doing, on its event loop.
  enum class Phase {
    kWaiting,   // for a request's first bytes
    kReading,   // a request's header or body
    kRunning,   // its chain, on the handler pool
    kWriting,   // its answer
    kRefusing,  // a refusal, then the drain
  };
  // Read on the connection's event loop.
  Phase CurrentPhase() const { return phase_; }

 private:
  enum class After { kNext, kClose, kDiscardRest };

  const ServerOptions& Options() const;
  // direct_io: the socket does not block and answers are written at once.
  void DirectIo();
  bool Direct() const { return Options().direct_io && socket_.non_blocking(); }

  // The deadline of the operations that follow, as a stream with timeouts
  // has, but one clock reading instead of a timer per operation.
  template <class Duration>
  void ExpiresAfter(Duration d) {
    const Clock::time_point now = Clock::now();
    deadline_ = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  }
  void ExpiresNever() { deadline_ = Clock::time_point::max(); }
  void FirstRequestGrace();

  // Reading.
  void WaitRequest();
  void OnFirstBytes(boost::system::error_code ec, size_t n);
  // Reads until the header is whole, refusing one with too many fields as
  // soon as its lines show it.
  void ReadHeader();
  void OnHeaderBytes(boost::system::error_code ec, size_t n);
  void OnHeader(boost::system::error_code ec);
  void OnContinueSent(boost::system::error_code ec);
  void ReadBody();
  void OnBody(boost::system::error_code ec);
  // Answers a failed read, or closes when there is nobody to answer.
  void Refused(boost::system::error_code ec);
  // The budgets: a body with a length counts it before it is read; a
  // chunked one counts each chunk as its size comes.
  bool HoldAnnouncedBody();
  void DropBody();

  // Running.
  void Dispatch();
  void RunChain();
  void Failed();
  void WatchGone();
  void OnReadable(boost::system::error_code ec, uint64_t watch);
  void EndWatch() { ++watch_; }
  // The handler pool's queue (or the client's share of it) is full: 503,
  // try again in a second; logged with its client.
  void RefuseBusy();
  // A probe's request for another route: 503, logged with its client.
  void RefuseProbe();
  bool ForOperators() const;
  bool KeepAlive() const;

  // Writing.
  void Write();
  // Writes what it can now; false when the rest must go through the event loop.
  bool WriteNow(std::array<boost::asio::const_buffer, 2>& buffers, After after);
  void WriteLastPart();
  void WritePart();
  void OnPartWritten(boost::system::error_code ec);
  // Refuses the request being read, then drains; what was read of it goes.
  void SendError(http::status status, bool retry_after = false);
  // Writes msg, which keep holds alive until the write is done.
  template <class Message>
  void Send(Message& msg, std::shared_ptr<void> keep, After after);
  void Sent(boost::system::error_code ec, After after);

  // Closing.
  void DiscardRest(size_t total);
  void Close();

  Socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::beast::flat_buffer buffer_;  // bounded: BufferLimit
  std::string head_;  // the status line and fields of the answer being written
  std::optional<http::request_parser<http::string_body>> parser_;
  HeaderLines header_lines_;  // of the header being read
  std::optional<RequestContext> ctx_;
  ConnectionHost& host_;
  std::string peer_ip_;
  // The peer is a trusted proxy: each request's client is the one its
  // forwarding headers name, and its body and chain count against that
  // client's shares.
  bool via_proxy_ = false;
  std::string client_;  // of the request being served, when via_proxy_
  Admission::Slot slot_;
  Admission::Bytes held_;  // the request's parsed header and body
  Phase phase_ = Phase::kWaiting;
  bool served_ = false;       // a request has been read whole
  bool cut_ = false;          // answered 503 by the orderly stop's end
  bool over_budget_ = false;  // the body being read passed a budget
  bool probe_ = false;        // see Probe
  bool probe_late_ = false;   // its request did not come within kProbeGrace
  std::function<void(uint64_t, boost::beast::string_view, boost::system::error_code&)> chunk_header_;
  comm::ContextPtr cancel_;  // of the chain on the pool; cancelled when the client goes
  uint64_t watch_ = 0;       // the current watch for a client gone; a later one ends it
  // Made for the first chain on the handler pool.
  std::unique_ptr<StreamedAnswer> answer_;
  // What WritePart writes, the event loop's only.
  std::vector<boost::asio::const_buffer> part_buffers_;
  std::optional<http::chunk_body<boost::asio::const_buffer>> part_chunk_;
};

}  // namespace api::engine
