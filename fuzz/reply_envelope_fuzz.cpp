// The reply envelope {"ErrorNo", "ErrorDesc", "Result"} as a requester reads
// it: success only with ErrorNo 200, then the Result text decoded into the
// caller's record (a configuration value, a pack answer).

#include <string>
#include <vector>

#include "comm/any_value.h"
#include "comm/json.h"
#include "comm/nats.h"
#include "comm/nats_stream.h"
#include "fuzz/fuzz_check.h"

namespace {

// The JSON value of text with every number as a double: "-0" written from a
// negative zero comes back as the integer 0, which is the same number.
boost::json::value Numbers(const std::string& text) {
  auto [v, err] = comm::ParseJson(text);
  FUZZ_CHECK(!err);
  std::vector<boost::json::value*> todo{&v};
  while (!todo.empty()) {
    boost::json::value* x = todo.back();
    todo.pop_back();
    if (x->is_int64() || x->is_uint64()) *x = x->to_number<double>();
    if (x->is_array()) {
      for (auto& e : x->get_array()) todo.push_back(&e);
    } else if (x->is_object()) {
      for (auto& m : x->get_object()) todo.push_back(&m.value());
    }
  }
  return v;
}

// Decodes the Result text into the caller's record; what decodes, sent back
// inside an envelope, reaches the next requester unchanged.
template <class T>
void DecodeResult(const std::string& result) {
  T out{};
  if (comm::JsonOut(&out).Decode(result)) return;
  auto [value, valueErr] = comm::ToJson(out);
  FUZZ_CHECK(!valueErr);
  auto [wire, wireErr] = comm::ToJson(comm::NatsResponse{200, "", value});
  FUZZ_CHECK(!wireErr);
  comm::NatsResponse received;
  FUZZ_CHECK(!comm::FromJson(wire, received));
  FUZZ_CHECK(received.ErrorNo == 200 && received.Result == value);
  T second{};
  FUZZ_CHECK(!comm::JsonOut(&second).Decode(received.Result));
  FUZZ_CHECK(Numbers(comm::ToJson(second).value) == Numbers(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  comm::NatsResponse resp;
  if (comm::FromJson(FuzzText(data, size), resp)) return 0;

  // The envelope a replyer writes reads back as the same envelope.
  auto [text, err] = comm::ToJson(resp);
  FUZZ_CHECK(!err);
  comm::NatsResponse again;
  FUZZ_CHECK(!comm::FromJson(text, again));
  FUZZ_CHECK(again.ErrorNo == resp.ErrorNo && again.ErrorDesc == resp.ErrorDesc && again.Result == resp.Result);

  if (resp.ErrorNo != 200) return 0;
  DecodeResult<std::string>(resp.Result);
  DecodeResult<comm::RespPackMessage>(resp.Result);
  DecodeResult<boost::json::value>(resp.Result);
  return 0;
}
