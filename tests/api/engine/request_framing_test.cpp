// The framing checks of a parsed request and the heads the server writes,
// without a server.
#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <vector>

#include "api/engine/request_framing.h"
#include "api/engine/response_head.h"

namespace {

namespace http = boost::beast::http;
using api::engine::Request;
using api::engine::Response;

// Feeds the head to the parser in one go and hands out the message without waiting for a body, so
// a chunked request can be checked from its header alone. A parse error is reported with the head
// but does not end the calling test.
Request Parse(const std::string& head) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << head;
  return parser.release();
}

// Each field is five bytes and a line of its own, repeated names included, so Fields(100) adds 500
// bytes and 100 to the field count.
std::string Fields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "A:b\r\n";
  return out;
}

TEST(RequestFraming, HeadersAreRefusedForTheirFramingOrTheirFields) {
  struct Case {
    const char* name;
    std::string head;
    int refusal;  // 0: none
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  // Transfer-Encoding passes only when chunked is the last coding and appears once; two lines of
  // it count as one list, here gzip then chunked. Host counts towards the limit of 10 passed
  // below, so nine more fields fit and ten more give 431.
  const std::vector<Case> cases = {
      {"plain", get + "Host: a\r\n\r\n", 0},
      {"no Host in 1.1", get + "\r\n", 400},
      {"no Host in 1.0", "GET / HTTP/1.0\r\n\r\n", 0},
      {"two Hosts", get + "Host: a\r\nHost: b\r\n\r\n", 400},
      {"chunked", get + "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"chunked on two lines, last", get + "Host: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"chunked, then gzip", get + "Host: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"chunked twice", get + "Host: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"gzip alone", get + "Host: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"10 fields of 10", get + "Host: a\r\n" + Fields(9) + "\r\n", 0},
      {"11 fields of 10", get + "Host: a\r\n" + Fields(10) + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = api::engine::HeaderRefusal(Parse(c.head), 10);
    EXPECT_EQ(refusal ? static_cast<int>(*refusal) : 0, c.refusal);
  }
}

TEST(RequestFraming, AHeaderCostsMoreTheMoreFieldsItHas) {
  // The same bytes of fields, as one field and as a hundred.
  const Request one = Parse("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(400, 'v') + "\r\n\r\n");
  const Request many = Parse("GET / HTTP/1.1\r\nHost: a\r\n" + Fields(100) + "\r\n");
  // The first head is 432 bytes and the second 527, so size alone could not make one cost over
  // four times the other: each field must carry a charge of its own. The 101 fields are Host and
  // the hundred added.
  EXPECT_GE(api::engine::HeaderCost(one), 400u);
  EXPECT_GT(api::engine::HeaderCost(many), 4 * api::engine::HeaderCost(one));
  EXPECT_EQ(api::engine::FieldCount(many), 101u);
}

TEST(RequestFraming, ReadErrorsGetTheirAnswer) {
  struct Case {
    boost::system::error_code ec;
    bool over_budget;
    int status;  // 0: closed without one
  };
  // The same body_limit error means 413 when the request itself is too large and 503 when
  // over_budget is set. Errors that mean the connection ended or the read was cancelled have no
  // status.
  const std::vector<Case> cases = {
      {http::error::header_limit, false, 431},
      {http::error::buffer_overflow, false, 431},
      {http::error::body_limit, false, 413},
      {http::error::body_limit, true, 503},
      {http::error::bad_target, false, 400},
      {http::error::bad_version, false, 400},
      {http::error::end_of_stream, false, 0},
      {http::error::partial_message, false, 0},
      {boost::asio::error::operation_aborted, false, 0},
      {boost::asio::error::connection_reset, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ec.message());
    auto status = api::engine::ReadRefusal(c.ec, c.over_budget);
    EXPECT_EQ(status ? static_cast<int>(*status) : 0, c.status);
  }
}

TEST(RequestFraming, HeaderLinesAreCountedAsTheyComeAndEndAtTheEmptyLine) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as they come
    size_t lines;
  };
  const std::vector<Case> cases = {
      {"whole", {"GET / HTTP/1.1\r\nHost: a\r\nA: b\r\n\r\n"}, 3},
      {"a byte at a time", {"GET / HTTP/1.1\r", "\n", "H", "ost: a\r\n", "\r", "\n"}, 2},
      {"bare line feeds", {"GET / HTTP/1.1\nHost: a\n\n"}, 2},
      {"the body's lines are not the header's", {"POST / HTTP/1.1\r\nHost: a\r\n\r\nx\r\ny\r\n\r\nz\r\n"}, 2},
      {"unfinished", {"GET / HTTP/1.1\r\nA:b\r\nA:b\r\nA:"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::engine::HeaderLines lines;
    std::string seen;
    size_t counted = 0;
    // Scan gets everything received so far, not just the new piece, and returns the running total,
    // so one HeaderLines must be kept for the whole header. The request line counts and the empty
    // line does not: "A:" without its line end leaves the unfinished case at 3.
    for (const std::string& piece : c.pieces) counted = lines.Scan(seen += piece);
    EXPECT_EQ(counted, c.lines);
  }
}

TEST(ResponseHead, WrittenAsTheSerializerWritesItAndRefusalsAreSized) {
  // What Beast's serializer writes of the same message's head.
  auto serialized_head = [](Response res) {
    // The fields are moved out of the lambda's own copy, so the caller's message stays intact.
    http::response<http::empty_body> head(std::move(res.base()));
    http::response_serializer<http::empty_body> sr(head);
    std::string out;
    boost::system::error_code ec;
    // Splitting makes the serializer hand out the header apart from the body. Each pass must
    // consume what it appended, or next() would offer the same buffers again and the loop would
    // not end.
    sr.split(true);
    while (!sr.is_header_done()) {
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(boost::beast::buffer_bytes(buffers));
      });
    }
    return out;
  };
  Response ok(http::status::ok, 11);
  ok.set(http::field::content_type, "application/json");
  ok.set("X-Custom", "a b");
  ok.content_length(2);
  Response old(http::status::not_found, 10);
  old.keep_alive(false);
  for (const Response& res : {ok, old, *api::engine::Refusal(http::status::request_header_fields_too_large, 11)}) {
    std::string mine;
    api::engine::RenderHead(res, mine);
    EXPECT_EQ(mine, serialized_head(res));
  }
  for (bool retry : {false, true}) {
    auto refusal = api::engine::Refusal(http::status::service_unavailable, 11, retry);
    // The body is the status line's code and reason, 23 bytes for this one, and the length field
    // must agree with it. Only Retry-After depends on the flag.
    EXPECT_EQ(refusal->body(), "503 Service Unavailable");
    EXPECT_EQ((*refusal)[http::field::content_length], std::to_string(refusal->body().size()));
    EXPECT_EQ((*refusal)[http::field::connection], "close");
    EXPECT_EQ(refusal->count(http::field::retry_after), retry ? 1u : 0u);
  }
  // Content-Length written into the head where prepare_payload would add it last.
  struct Prepared {
    const char* name;
    Response res;
    bool rendered;
  };
  Response with_length(http::status::ok, 11);
  with_length.content_length(5);
  Response chunked(http::status::ok, 11);
  chunked.set(http::field::transfer_encoding, "gzip");
  // The last four must be declined: 204 and 304 carry no body, and the other two already state
  // their framing, so a second length would clash with it.
  std::vector<Prepared> prepared = {{"ok with fields", ok, true},
                                    {"HTTP/1.0 closing", old, true},
                                    {"no content", Response(http::status::no_content, 11), false},
                                    {"not modified", Response(http::status::not_modified, 11), false},
                                    {"length set", with_length, false},
                                    {"transfer coding set", chunked, false}};
  // The copied message still has its length of 2, which would get it declined; without it, the
  // rendered head must say 1234.
  prepared[0].res.erase(http::field::content_length);
  prepared[0].res.body() = std::string(1234, 'b');
  prepared[1].res.body() = "gone";
  for (Prepared& p : prepared) {
    SCOPED_TRACE(p.name);
    std::string mine = "left alone";
    // Names and values are joined in order, so the comparison at the end shows that the length
    // went into the text only and the message's fields were neither changed nor moved.
    const std::string fields_before = [&] {
      std::string all;
      for (const auto& f : p.res) all += std::string(f.name_string()) + ":" + std::string(f.value()) + ";";
      return all;
    }();
    ASSERT_EQ(api::engine::RenderHeadWithLength(p.res, mine), p.rendered);
    if (!p.rendered) {
      EXPECT_EQ(mine, "left alone");
      continue;
    }
    Response copy = p.res;
    // Done on a copy, because prepare_payload stores the length in the message, which would spoil
    // the comparison of p.res below.
    copy.prepare_payload();
    EXPECT_EQ(mine, serialized_head(copy));
    std::string after;
    for (const auto& f : p.res) after += std::string(f.name_string()) + ":" + std::string(f.value()) + ";";
    EXPECT_EQ(after, fields_before);
  }
  const std::string& busy = api::engine::BusyBytes();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
  // Taking off the four bytes of the blank line leaves the body's size, which must match the 23
  // stated in the head.
  EXPECT_EQ(busy.size() - busy.find("\r\n\r\n") - 4, std::string("503 Service Unavailable").size()) << busy;
  EXPECT_NE(busy.find("Content-Length: 23\r\n"), std::string::npos) << busy;
}

}  // namespace
