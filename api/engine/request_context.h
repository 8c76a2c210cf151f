#pragma once

#include <any>
#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include "api/engine/runs.h"
#include "comm/context.h"

namespace api::engine {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class RequestContext;
class Session;
class TrustedProxies;

// The connection's side of an answer that goes out while it is written.
class AnswerSink {
 public:
  // Sends the status line and headers of `res` on the first call, then
  // `piece` as the next part of the body; waits while earlier parts are
  // still being written. False when nothing more can be sent.
  virtual bool SendPart(const Response& res, std::string piece) = 0;

 protected:
  ~AnswerSink() = default;
};

struct SessionSource;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The client of a request from `peer`, a trusted proxy: every
// X-Forwarded-For line in order as one list, read from the last entry
// towards the first; the first that is not a trusted proxy is the client.
// An entry that is not an address ends the walk at the proxy that passed it
// on (peer, or the entry after it). Without the header, a valid X-Real-IP.
std::string ForwardedClient(const Request& req, const std::string& peer, const TrustedProxies& trusted);

// Everything one request carries through its handler chain. A handler may
// call Next() to run the rest of the chain and act after it; Abort() stops
// the handlers that have not run yet.
class RequestContext {
 public:
  RequestContext(Request request, std::string peer_ip);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- the request ----
  const Request& Req() const { return req_; }
  std::string_view Method() const { return req_.method_string(); }
  // The percent-decoded path, as routed.
  const std::string& Path() const { return path_; }
  // The path as it came on the wire, still encoded.
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  const std::string& Body() const { return req_.body(); }
  std::string Header(std::string_view name) const;

  // The matched route as registered ("/vorl/asset/info/types/:dbId"); empty
  // when no route matched.
  std::string_view RoutePattern() const {
    return route_pattern_ ? std::string_view(*route_pattern_) : std::string_view();
  }
  void SetRoutePattern(const std::string* pattern) { route_pattern_ = pattern; }

  // Path parameter of the route (":name" or "*name"); empty when absent.
  std::string Param(std::string_view name) const;
  // First value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;

  // X-Forwarded-For, then X-Real-IP (first valid address), else the peer;
  // with trusted proxies set, the headers only from one of them, and their
  // last address that is not one of them.
  std::string ClientIP() const;
  void SetTrustedProxies(const TrustedProxies* trusted) { trusted_ = trusted; }
  const std::string& PeerIP() const { return peer_ip_; }

  // ---- per-request values ----
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- the chain ----
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  void AbortWithStatus(int status);

  // ---- the response ----
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }
  void Status(int status) { res_.result(static_cast<unsigned>(status)); }
  int StatusCode() const { return static_cast<int>(res_.result_int()); }
  void SetHeader(std::string_view name, std::string_view value) { res_.set(name, value); }
  void Data(int status, std::string_view content_type, std::string body);
  // True once a status or body has been written for the client.
  bool Written() const { return written_; }
  // Forgets everything written so far except the headers set (an answer
  // already sent in part is then broken).
  void ResetBody();
  // Sends a file instead of the string body; the body is then left out.
  void File(http::file_body::value_type file, std::string_view content_type);
  std::optional<http::file_body::value_type>& FileBody() { return file_; }

  // ---- an answer sent while it is written ----
  // Set by the connection when this request's answer may go out in parts.
  void AllowParts(AnswerSink* sink) { sink_ = sink; }
  bool CanSendParts() const { return sink_ && !broken_ && !file_; }
  // Only when CanSendParts(): sends `piece` (taking its text) as the next
  // part of the body, with the status and headers set so far. Data() then
  // gives the last part. Once the answer is broken, parts are dropped.
  void SendPart(std::string& piece);
  bool PartsSent() const { return parts_sent_; }
  // A part has gone out and the answer cannot be completed: the connection
  // closes without ending it, so that the client never takes it for whole.
  bool Broken() const { return broken_; }
  void Break() { broken_ = broken_ || parts_sent_; }

  std::chrono::steady_clock::time_point Start() const { return start_; }

  // ---- a client that goes away ----
  // Set by the connection for chains on the handler pool: cancelled once the
  // client has gone, so that database work can stop. Null for inline chains.
  void SetCancellation(comm::ContextPtr ctx) { cancel_ = std::move(ctx); }
  const comm::ContextPtr& Cancellation() const { return cancel_; }
  bool ClientGone() const { return cancel_ && cancel_->Done(); }

  // ---- an answer the server gives in the chain's place ----
  // A chain on the handler pool that the orderly stop cannot wait for is
  // answered 503 by the connection. Whoever comes first owns the answer:
  // the chain when it has ended (TakeAnswer, from the request log), or the
  // connection (CutShort). TakeAnswer is false when the connection answered;
  // the status is then set to that answer's, for the log and the metrics.
  bool TakeAnswer();
  bool CutShort();

  // Used by the session middleware: where this request's session comes
  // from, and the session once made (on first use, so that requests that
  // never touch it cost nothing).
  void SetSessionSource(const SessionSource* source) { session_source_ = source; }
  const SessionSource* GetSessionSource() const { return session_source_; }
  std::unique_ptr<Session>& SessionSlot() { return session_; }

  // Used by the engine: the chain to run and the route's parameters.
  void Route(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params);
  // Parses the request target; false when it is not a valid origin-form target.
  bool ParseTarget();

 private:
  Request req_;
  Response res_;
  std::optional<http::file_body::value_type> file_;
  std::string peer_ip_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  const SessionSource* session_source_ = nullptr;
  std::unique_ptr<Session> session_;
  const HandlersChain* chain_ = nullptr;
  const std::string* route_pattern_ = nullptr;
  size_t next_ = 0;
  bool aborted_ = false;
  bool written_ = false;
  AnswerSink* sink_ = nullptr;
  bool parts_sent_ = false;
  bool broken_ = false;
  std::chrono::steady_clock::time_point start_;
  const TrustedProxies* trusted_ = nullptr;
  comm::ContextPtr cancel_;
  // Who answers the request: the handler chain, or the connection that cut
  // it short; whoever takes it first.
  enum class AnswerOwner { kNobody, kChain, kConnection };
  std::atomic<AnswerOwner> answer_{AnswerOwner::kNobody};
};

}  // namespace api::engine
