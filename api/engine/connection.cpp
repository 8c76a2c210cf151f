#include "api/engine/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "api/engine/request_framing.h"
#include "api/engine/response_head.h"
#include "comm/output.h"

namespace api::engine {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A read buffer larger than this is given back once the header is parsed.
constexpr size_t kKeptBuffer = 8 * 1024;
// What a parsed header may cost without being counted against the budgets.
constexpr uint64_t kUncountedHeader = 4 * 1024;

// Where a refused connection's remaining bytes are read and dropped: one
// buffer per event loop thread, as nothing read there is kept.
net::mutable_buffer DiscardSink() {
  thread_local std::array<char, 16384> sink;
  return net::buffer(sink);
}

const http::chunk_last<http::chunk_crlf>& LastChunk() {
  static const http::chunk_last<http::chunk_crlf> last = http::make_chunk_last();
  return last;
}

}  // namespace

Connection::Connection(Socket socket, ConnectionHost& host, std::string peer_ip, Admission::Slot slot)
    : socket_(std::move(socket)),
      buffer_(BufferLimit(host.Options().header_limit)),
      host_(host),
      peer_ip_(std::move(peer_ip)),
      via_proxy_(host.Options().trusted_proxies && host.Options().trusted_proxies->Trusts(std::string_view(peer_ip_))),
      slot_(std::move(slot)),
      held_(host.Caps(), peer_ip_) {}

const ServerOptions& Connection::Options() const { return host_.Options(); }

void Connection::DirectIo() {
  error_code ec;
  if (Options().direct_io) socket_.non_blocking(true, ec);
}

void Connection::Start(DeadlineSweeper& sweeper) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), &sweeper] {
    sweeper.Add(self);
    self->DirectIo();
    // The first request's header deadline runs from the accept.
    self->ExpiresAfter(self->Options().header_timeout);
    self->WaitRequest();
  });
}

void Connection::Refuse(DeadlineSweeper& sweeper) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), &sweeper] {
    sweeper.Add(self);
    self->SendError(http::status::service_unavailable);
  });
}

void Connection::Probe(DeadlineSweeper& sweeper) {
  net::dispatch(socket_.get_executor(), [self = shared_from_this(), &sweeper] {
    sweeper.Add(self);
    self->DirectIo();
    self->probe_ = true;
    self->ExpiresAfter(kProbeGrace);
    self->WaitRequest();
  });
}

// Closing the socket ends the pending operation. A probe still waiting for
// its request is told 503 instead: the pending read ends aborted, and
// answers then.
bool Connection::Expired(Clock::time_point now) {
  if (now < deadline_) return false;
  if (probe_ && !probe_late_ && (phase_ == Phase::kWaiting || phase_ == Phase::kReading)) {
    probe_late_ = true;
    ExpiresAfter(Options().write_timeout);
    error_code ec;
    socket_.cancel(ec);
    return false;
  }
  Close();
  return true;
}

void Connection::CloseIfIdle() {
  if (phase_ != Phase::kWaiting) return;
  if (served_) return Close();
  FirstRequestGrace();
}

void Connection::FirstRequestGrace() { deadline_ = std::min(deadline_, Clock::now() + ConnectionHost::kFirstRequestGrace); }

void Connection::CutShort() {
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
  const StreamedAnswer::Cut cut = answer_->Fail([this] { return ctx_->CutShort(); });
  if (cut == StreamedAnswer::Cut::kChainHasIt) return;  // its answer is on its way
  cut_ = true;
  cancel_->Cancel();
  EndWatch();
  if (cut == StreamedAnswer::Cut::kBegun) return Close();
  phase_ = Phase::kRefusing;
  auto msg = Refusal(http::status::service_unavailable, ctx_->Req().version(), true);
  Send(*msg, msg, After::kClose);
}

// ---- reading ----

void Connection::WaitRequest() {
  ctx_.reset();
  DropBody();
  parser_.emplace();
  header_lines_.Reset();
  parser_->header_limit(static_cast<uint32_t>(Options().header_limit));
  parser_->body_limit(Options().body_limit);
  if (buffer_.size() > 0) {
    ExpiresAfter(Options().header_timeout);
    return ReadHeader();
  }
  if (served_) ExpiresAfter(Options().idle_timeout);
  if (host_.Closing()) {
    if (served_) return Close();
    FirstRequestGrace();
  }
  phase_ = Phase::kWaiting;
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
    self->OnFirstBytes(ec, n);
  });
}

void Connection::OnFirstBytes(error_code ec, size_t n) {
  if (ec && probe_late_) {
    // Nothing of a request came: nothing to drain either.
    phase_ = Phase::kRefusing;
    auto msg = Refusal(http::status::service_unavailable, 11);
    return Send(*msg, msg, After::kClose);
  }
  if (ec) return Close();
  phase_ = Phase::kReading;
  buffer_.commit(n);
  if (served_) ExpiresAfter(Options().header_timeout);
  ReadHeader();
}

void Connection::ReadHeader() {
  phase_ = Phase::kReading;
  // The parser takes nothing before the header is whole: what has come of
  // it stays at the start of the buffer.
  const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (header_lines_.Scan(seen) > Options().max_header_fields + 1)
    return SendError(http::status::request_header_fields_too_large);
  error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec != http::error::need_more) return OnHeader(ec);
  // As much as fits, as a stream read of the header would take.
  const size_t room = buffer_.max_size() - buffer_.size();
  const size_t size = std::min({room, std::max<size_t>(512, buffer_.capacity() - buffer_.size()), size_t{65536}});
  if (size == 0) return OnHeader(http::error::buffer_overflow);
  socket_.async_read_some(buffer_.prepare(size),
                          [self = shared_from_this()](error_code ec, size_t n) { self->OnHeaderBytes(ec, n); });
}

void Connection::OnHeaderBytes(error_code ec, size_t n) {
  buffer_.commit(n);
  if (ec == net::error::eof) {
    if (!parser_->got_some()) return OnHeader(http::error::end_of_stream);
    ec = {};
    parser_->put_eof(ec);
    return OnHeader(ec ? ec : make_error_code(http::error::partial_message));
  }
  if (ec) return OnHeader(ec);
  ReadHeader();
}

void Connection::Refused(error_code ec) {
  if (cut_) return SendError(http::status::service_unavailable, true);
  if (probe_late_) return SendError(http::status::service_unavailable);
  if (std::optional<http::status> status = ReadRefusal(ec, over_budget_)) return SendError(*status);
  Close();
}

void Connection::OnHeader(error_code ec) {
  if (ec) return Refused(ec);
  auto& req = parser_->get();
  if (auto status = HeaderRefusal(req, Options().max_header_fields)) return SendError(*status);
  if (via_proxy_) {
    client_ = ForwardedClient(req, peer_ip_, *Options().trusted_proxies);
    held_.CountFor(client_);
  }
  // An ordinary header is the connection's own cost, which the connection
  // caps bound; a larger one counts against the budgets.
  const uint64_t cost = HeaderCost(req);
  if ((cost > kUncountedHeader && !held_.Add(cost)) || !HoldAnnouncedBody())
    return SendError(http::status::service_unavailable);
  // The read of a large header leaves a large buffer: not kept while the
  // body or the chain takes its time.
  if (buffer_.capacity() > kKeptBuffer && buffer_.size() < kKeptBuffer) buffer_.shrink_to_fit();
  auto expect = req.find(http::field::expect);
  if (expect != req.end() && beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
    ExpiresAfter(Options().write_timeout);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](error_code ec, size_t) { self->OnContinueSent(ec); });
    return;
  }
  ReadBody();
}

void Connection::OnContinueSent(error_code ec) {
  if (ec) return Close();
  ReadBody();
}

void Connection::ReadBody() {
  if (parser_->is_done()) return Dispatch();
  ExpiresAfter(Options().body_timeout);
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) { self->OnBody(ec); });
}

void Connection::OnBody(error_code ec) {
  if (ec) return Refused(ec);
  Dispatch();
}

bool Connection::HoldAnnouncedBody() {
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

void Connection::DropBody() {
  over_budget_ = false;
  held_.Release();
}

// ---- running ----

void Connection::Dispatch() {
  served_ = true;
  ExpiresNever();
  ctx_.emplace(parser_->release(), peer_ip_);
  Runs runs = Runs::kInline;
  try {
    runs = host_.Prepare(*ctx_);
  } catch (...) {
    Failed();
  }
  if (probe_ && (runs != Runs::kInline || !ForOperators())) return RefuseProbe();
  if (runs == Runs::kInline) {
    {
      comm::PrintBatch lines;
      RunChain();
    }
    return Write();
  }
  if (answer_) {
    answer_->Reset();
  } else {
    answer_ = std::make_unique<StreamedAnswer>();
  }
  if (ctx_->Req().version() >= 11 && ctx_->Req().method() != http::verb::head) ctx_->AllowParts(this);
  cancel_ = comm::Context::Make();
  ctx_->SetCancellation(cancel_);
  // Bytes of a next request already read show that the client is there.
  const bool watch = buffer_.size() == 0;
  const bool queued = host_.Enqueue(via_proxy_ ? client_ : peer_ip_, [self = shared_from_this(), queued = Clock::now()] {
    self->host_.Dequeued(Clock::now() - queued);
    self->RunChain();
    net::post(self->socket_.get_executor(), [self] { self->Write(); });
  });
  if (!queued) return RefuseBusy();
  phase_ = Phase::kRunning;
  if (watch) WatchGone();
}

void Connection::RunChain() {
  try {
    Engine::Run(*ctx_);
  } catch (...) {
    Failed();
  }
}

void Connection::Failed() {
  ctx_->Abort();
  ctx_->ResetBody();
  ctx_->Status(500);
}

// While a chain runs on the pool the socket is not read: this notices a
// client that closes or resets its connection meanwhile and cancels the
// request's context. Bytes of a next request end the watch, as the client
// is then plainly there.
void Connection::WatchGone() {
  const uint64_t watch = ++watch_;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), watch](error_code ec) { self->OnReadable(ec, watch); });
}

void Connection::OnReadable(error_code ec, uint64_t watch) {
  if (watch != watch_ || ec == net::error::operation_aborted) return;
  if (!ec) {
    char byte = 0;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WatchGone();
  }
  cancel_->Cancel();
}

void Connection::RefuseBusy() {
  phase_ = Phase::kRefusing;
  ctx_->Status(503);
  if (Options().on_refused) Options().on_refused(*ctx_);
  auto msg = Refusal(http::status::service_unavailable, ctx_->Req().version(), true);
  Send(*msg, msg, After::kDiscardRest);
}

void Connection::RefuseProbe() {
  phase_ = Phase::kRefusing;
  ctx_->Status(503);
  if (Options().on_refused) Options().on_refused(*ctx_);
  auto msg = Refusal(http::status::service_unavailable, ctx_->Req().version());
  Send(*msg, msg, After::kDiscardRest);
}

bool Connection::ForOperators() const {
  const auto& routes = Options().operator_routes;
  return std::find(routes.begin(), routes.end(), ctx_->RoutePattern()) != routes.end();
}

bool Connection::KeepAlive() const {
  if (probe_) return false;
  const Request& req = ctx_->Req();
  // An HTTP/1.0 message with a transfer coding has doubtful framing: no next request on it.
  bool doubtful = req.version() < 11 && req.count(http::field::transfer_encoding) > 0;
  return req.keep_alive() && !host_.Closing() && !doubtful;
}

// ---- writing ----

void Connection::Write() {
  RequestContext& ctx = *ctx_;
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
  if (!Direct() || !RenderHeadWithLength(res, head_)) {
    res.prepare_payload();
    RenderHead(res, head_);
  }
  std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(res.body())};
  if (Direct() && WriteNow(buffers, after)) return;
  ExpiresAfter(Options().write_timeout);
  net::async_write(socket_, buffers,
                   [self = shared_from_this(), after](error_code ec, size_t) { self->Sent(ec, after); });
}

bool Connection::WriteNow(std::array<net::const_buffer, 2>& buffers, After after) {
  error_code ec;
  const size_t total = net::buffer_size(buffers);
  const size_t n = socket_.write_some(buffers, ec);
  if (ec == net::error::would_block) ec = {};
  if (ec) {
    Sent(ec, after);
    return true;
  }
  if (n < total) {
    // The rest waits for room through the event loop.
    size_t skip = n;
    for (auto& b : buffers) {
      const size_t cut = std::min(skip, b.size());
      b += cut;
      skip -= cut;
    }
    return false;
  }
  if (buffer_.size() == 0) {
    Sent(ec, after);
  } else {
    // A next request read already: served from the event loop, so that a
    // run of them does not deepen this stack.
    net::post(socket_.get_executor(), [self = shared_from_this(), after] { self->Sent({}, after); });
  }
  return true;
}

bool Connection::SendPart(const Response& res, std::string piece) {
  std::optional<std::string> head;
  bool keep = false;
  if (!answer_->HeadAdded()) {
    Response first(res.base());
    keep = KeepAlive();
    first.keep_alive(keep);
    first.erase(http::field::content_length);
    first.chunked(true);
    RenderHead(first, head.emplace());
  }
  if (!answer_->Add(std::move(piece), std::move(head), keep, cancel_->Done(), [this] { return host_.Stopped(); }))
    return false;
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->WritePart(); });
  return true;
}

// After the chain: the rest of an answer sent in parts, and its end; a
// broken answer is left unfinished once the parts added before the break
// have gone.
void Connection::WriteLastPart() {
  if (!answer_->AddLast(std::move(ctx_->Res().body()), ctx_->Broken())) return Close();
  WritePart();
}

// Writes the first waiting part unless one is being written.
void Connection::WritePart() {
  const StreamedAnswer::Part* part = answer_->NextToWrite();
  if (!part) return;
  if (part->cut) return Close();
  part_buffers_.clear();
  if (!part->head.empty()) part_buffers_.push_back(net::buffer(part->head));
  if (!part->data.empty()) {
    part_chunk_.emplace(http::make_chunk(net::const_buffer(net::buffer(part->data))));
    for (net::const_buffer b : beast::buffers_range_ref(*part_chunk_)) part_buffers_.push_back(b);
  }
  if (part->last) {
    for (net::const_buffer b : beast::buffers_range_ref(LastChunk())) part_buffers_.push_back(b);
  }
  ExpiresAfter(Options().write_timeout);
  net::async_write(socket_, part_buffers_,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnPartWritten(ec); });
}

void Connection::OnPartWritten(error_code ec) {
  // Between parts the handler thread has the time: no deadline then.
  ExpiresNever();
  const StreamedAnswer::Written written = answer_->Done(static_cast<bool>(ec));
  if (ec) return Close();
  if (!written.last) return WritePart();
  Sent(ec, written.keep && !host_.Closing() ? After::kNext : After::kClose);
}

void Connection::SendError(http::status status, bool retry_after) {
  phase_ = Phase::kRefusing;
  auto msg = Refusal(status, parser_ ? parser_->get().version() : 11, retry_after);
  parser_.reset();
  DropBody();
  Send(*msg, msg, After::kDiscardRest);
}

template <class Message>
void Connection::Send(Message& msg, std::shared_ptr<void> keep, After after) {
  ExpiresAfter(Options().write_timeout);
  http::async_write(socket_, msg,
                    [self = shared_from_this(), keep, after](error_code ec, size_t) { self->Sent(ec, after); });
}

void Connection::Sent(error_code ec, After after) {
  if (ec || after == After::kClose) return Close();
  if (after == After::kDiscardRest) return DiscardRest(0);
  WaitRequest();
}

// ---- closing ----

// After a refusal the client may still be sending; reading a little of it
// before closing lets the answer reach the client instead of a reset.
void Connection::DiscardRest(size_t total) {
  if (total == 0) {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    ExpiresAfter(std::chrono::seconds(2));
    if (buffer_.capacity() > 0) {
      buffer_.consume(buffer_.size());
      buffer_.shrink_to_fit();
    }
  }
  socket_.async_read_some(DiscardSink(), [self = shared_from_this(), total](error_code ec, size_t n) {
    if (ec || total + n > 4 * 1024 * 1024) return self->Close();
    self->DiscardRest(total + n);
  });
}

void Connection::Close() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace api::engine
