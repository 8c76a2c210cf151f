/*
 * Carries one request from its raw target through the handler chain to its answer. ParseTarget
 * splits the target into path and query, Route sets the chain and the path parameters, and Next
 * walks the chain by an index kept in the object, so that handlers can call it too. The methods
 * that write the answer keep body, file and the flags for parts already sent consistent with each
 * other. Chain and connection may both try to answer, and one atomic owner decides between them.
 */
#include "api/engine/request_context.h"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "api/engine/session.h"
#include "api/engine/trusted_proxies.h"
#include "comm/hex.h"

namespace api::engine {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address; an IPv6 one may carry a scope that is a plain
// interface name or number, nothing else (the address ends up in log lines).
bool ValidIP(std::string_view s) {
  size_t percent = s.find('%');
  std::string_view scope = percent == std::string_view::npos ? std::string_view() : s.substr(percent + 1);
  if (percent != std::string_view::npos) {
    // An empty scope, as in an address ending in "%", is refused, and so is one longer than 15
    // characters.
    if (scope.empty() || scope.size() > 15) return false;
    for (char ch : scope) {
      bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                   ch == '_' || ch == '-';
      if (!plain) return false;
    }
  }
  boost::system::error_code ec;
  if (percent == std::string_view::npos) {
    boost::asio::ip::make_address(std::string(s), ec);
  } else {
    // Only IPv6 has scopes, so an IPv4 address followed by "%eth0" fails here.
    boost::asio::ip::make_address_v6(std::string(s.substr(0, percent)), ec);
  }
  return !ec;
}

// The comma-separated entries of a forwarding header, trimmed.
std::vector<std::string_view> ForwardedItems(std::string_view header) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = header.find(',', start);
    // Empty entries are kept: "a,,b" gives three items, and the empty one later fails as an
    // address. The items are views, so the header text must outlive them.
    items.push_back(Trim(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// The client address a forwarding header names: its entries read from the
// last to the first, stopping at the first that is not an address.
std::optional<std::string> ForwardedIP(std::string_view header) {
  std::vector<std::string_view> items = ForwardedItems(header);
  for (size_t i = items.size(); i-- > 0;) {
    if (!ValidIP(items[i])) return std::nullopt;
    // Reached only when every entry is valid, so the result is the leftmost one; a single bad
    // entry anywhere gives none.
    if (i == 0) return std::string(items[i]);
  }
  return std::nullopt;
}

// A path of "/" and the characters a path segment holds unescaped, which
// parses as an origin-form path and reads as written.
bool PlainPath(std::string_view path) {
  // Built at compile time and indexed by unsigned char, so that bytes above 127 stay in range. "%"
  // is not in the table, which sends escaped paths to the full parser.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (unsigned char ch : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/"))
      plain[ch] = true;
    return plain;
  }();
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char ch : path)
    if (!kPlain[ch]) return false;
  return true;
}

}  // namespace

std::string ForwardedClient(const Request& req, const std::string& peer, const TrustedProxies& trusted) {
  std::string joined;
  bool any = false;
  for (const auto& field : req) {
    if (!boost::beast::iequals(field.name_string(), "X-Forwarded-For")) continue;
    // Joining repeated header lines with commas lets the walk below treat them as one list.
    if (any) joined += ',';
    joined.append(field.value().data(), field.value().size());
    any = true;
  }
  if (!any) {
    auto real = req.find("X-Real-IP");
    if (real == req.end()) return peer;
    std::string_view value = Trim(std::string_view(real->value().data(), real->value().size()));
    return ValidIP(value) ? std::string(value) : peer;
  }
  std::vector<std::string_view> items = ForwardedItems(joined);
  std::string_view last = peer;
  for (size_t i = items.size(); i-- > 0;) {
    if (!ValidIP(items[i])) break;
    last = items[i];
    // With entries a, b, p of which only p is trusted, the walk takes p, then b, and stops; a is
    // never considered, as it is only b's claim. If all are trusted, the leftmost is returned.
    if (!trusted.Trusts(items[i])) break;
  }
  return std::string(last);
}

RequestContext::RequestContext(Request request, std::string peer_ip)
    : req_(std::move(request)), peer_ip_(std::move(peer_ip)), start_(std::chrono::steady_clock::now()) {
  res_.version(req_.version());
  res_.result(http::status::ok);
}

// Defined here, where Session is a complete type, as the unique_ptr member needs for its deletion.
RequestContext::~RequestContext() = default;

namespace {

// Percent-decodes one query key or value ("+" is a space); false for a
// malformed escape.
bool DecodeQueryPart(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      int hi = i + 1 < in.size() ? comm::HexDigitValue(in[i + 1]) : -1;
      // A digit past the end counts as -1, so "%4" at the end of the input is malformed. For "%41"
      // the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
      int lo = i + 2 < in.size() ? comm::HexDigitValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace

bool RequestContext::ParseTarget() {
  std::string_view target(req_.target().data(), req_.target().size());
  // Absolute form ("GET http://host/path"), as proxies send it.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto absolute = boost::urls::parse_absolute_uri(target);
    if (!absolute) return false;
    // Still a view into the text held by req_, so it stays valid after the parse result is gone. A
    // URL without a path gives an empty target, which becomes "/".
    target = absolute->encoded_target();
    if (target.empty()) target = "/";
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  // A plain path decodes to itself, so both forms are the same text and the URL parser is not
  // needed.
  if (PlainPath(path)) {
    path_.assign(path);
    raw_path_.assign(path);
  } else {
    auto parsed = boost::urls::parse_origin_form(path);
    if (!parsed) return false;
    path_ = parsed->path();
    raw_path_ = std::string(parsed->encoded_path());
  }
  // The query is kept as sent; a malformed pair is skipped when it is read.
  raw_query_ = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  return true;
}

std::string RequestContext::Header(std::string_view name) const {
  auto it = req_.find(name);
  return it == req_.end() ? std::string() : std::string(it->value());
}

std::string RequestContext::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> RequestContext::GetQuery(std::string_view name) const {
  // Parsed on the first lookup and kept, even when there are no pairs. This const method therefore
  // writes to the object, and first lookups must not run on two threads at once.
  if (!query_) {
    query_.emplace();
    std::string_view rest = raw_query_;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      std::string key, value;
      // "a=1&b=%zz&c" yields a with "1" and c with an empty value; b is dropped for its bad
      // escape.
      if (!DecodeQueryPart(pair.substr(0, eq), key)) continue;
      if (eq != std::string_view::npos && !DecodeQueryPart(pair.substr(eq + 1), value)) continue;
      query_->emplace_back(std::move(key), std::move(value));
    }
  }
  for (const auto& [k, v] : *query_)
    if (k == name) return v;
  return std::nullopt;
}

std::string RequestContext::Query(std::string_view name) const { return GetQuery(name).value_or(std::string()); }

std::optional<std::string> RequestContext::Cookie(std::string_view name) const {
  for (const auto& field : req_) {
    if (field.name() != http::field::cookie) continue;
    std::string_view rest(field.value().data(), field.value().size());
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      // The length check keeps a value that is a lone quote from being taken for a quoted pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string RequestContext::ClientIP() const {
  // With a proxy list set, a peer outside it is the client itself, whatever headers it sent.
  // Without a list, the headers of any peer are read.
  if (trusted_) return trusted_->Trusts(peer_ip_) ? ForwardedClient(req_, peer_ip_, *trusted_) : peer_ip_;
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    auto it = req_.find(name);
    if (it == req_.end()) continue;
    if (auto ip = ForwardedIP(std::string_view(it->value().data(), it->value().size()))) return *ip;
  }
  return peer_ip_;
}

const std::any* RequestContext::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void RequestContext::Next() {
  while (chain_ && next_ < chain_->size() && !aborted_) {
    // The index moves on before the call, so a nested Next() starts at the following handler. With
    // three handlers, if the first calls Next(), the other two run inside it and the outer loop
    // then finds nothing left. A handler that does not call it is simply followed by the next one.
    const HandlerFunc& h = (*chain_)[next_++];
    h(*this);
  }
}

void RequestContext::AbortWithStatus(int status) {
  Status(status);
  // Marks the request as answered although there may be no body.
  written_ = true;
  Abort();
}

void RequestContext::Data(int status, std::string_view content_type, std::string body) {
  Status(status);
  res_.set(http::field::content_type, content_type);
  res_.body() = std::move(body);
  // Body and file exclude each other; the later call wins.
  file_.reset();
  written_ = true;
}

void RequestContext::ResetBody() {
  // Changes something only if a part has already gone out, since the client then cannot be given a
  // different answer.
  Break();
  res_.body().clear();
  res_.erase(http::field::content_type);
  file_.reset();
  written_ = false;
}

void RequestContext::File(http::file_body::value_type file, std::string_view content_type) {
  Break();
  res_.result(http::status::ok);
  res_.set(http::field::content_type, content_type);
  res_.body().clear();
  file_ = std::move(file);
  written_ = true;
}

void RequestContext::SendPart(std::string& piece) {
  if (!piece.empty() && !broken_) {
    // Set before the attempt, so that an answer whose first part fails already counts as begun.
    parts_sent_ = true;
    broken_ = !sink_->SendPart(res_, std::move(piece));
  }
  // Leaves the caller an empty string to refill, whether the text was moved out or dropped.
  piece.clear();
}

void RequestContext::Route(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params) {
  chain_ = chain;
  // Starts the new chain at its first handler; an earlier abort stays in force.
  next_ = 0;
  params_ = std::move(params);
}

bool RequestContext::TakeAnswer() {
  AnswerOwner owner = AnswerOwner::kNobody;
  // A failed exchange stores the current owner in the local variable. The second test thus lets
  // the chain call this again and still get true, while an answer owned by the connection falls
  // through to the 503.
  if (answer_.compare_exchange_strong(owner, AnswerOwner::kChain) || owner == AnswerOwner::kChain) return true;
  Status(503);
  return false;
}

bool RequestContext::CutShort() {
  AnswerOwner owner = AnswerOwner::kNobody;
  // The mirror of TakeAnswer: true on the first claim and on repeats by the connection, false once
  // the chain owns the answer.
  return answer_.compare_exchange_strong(owner, AnswerOwner::kConnection) || owner == AnswerOwner::kConnection;
}

}  // namespace api::engine
