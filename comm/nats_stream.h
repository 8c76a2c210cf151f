#pragma once

// Stream addresses, pull and push of stream messages, and the records of
// pack messages.
//
// A stream address is "stream#subject" or "stream#subject#queue"; pieces
// after the third are ignored. Without a third piece the queue (the durable
// consumer name) is the subject with "." turned into "-", then "-queue".

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "comm/any_value.h"
#include "comm/error.h"
#include "comm/json.h"
#include "comm/nats.h"

namespace comm {

struct StreamAddress {
  std::string Stream;
  std::string Subject;
  std::string Queue;
};

// Refuses an address without a non-empty stream and subject.
Result<StreamAddress> CutStreamAddress(const std::string& streamAndTopic);

// The queue name derived from a subject.
std::string QueueFromSubject(const std::string& subject);

// The refusal of a second registration of the same place.
Error RegisteredError(const std::string& subject);

// The body of a push request to a pack service.
struct ReqStreamApi {
  // "stream#subject".
  std::string Subject;
  AnyValue Payload;
  std::vector<boost::json::value> PubOpts;

  static constexpr std::string_view kTypeName = "comm.ReqStreamApi";
  static constexpr auto Fields() {
    return std::tuple{F("Subject", &ReqStreamApi::Subject), F("Payload", &ReqStreamApi::Payload),
                      F("PubOpts", &ReqStreamApi::PubOpts)};
  }
};

// The body of a pull registration to a pack service.
struct ReqPullPackMessageApi {
  // The stream address as the service gave it.
  std::string Subject;
  std::string Pack;
  double AckWaitMinute = 0;
  // Where the service answers proxied messages.
  std::string SubjectCallBack;

  static constexpr std::string_view kTypeName = "comm.ReqPullPackMessageApi";
  static constexpr auto Fields() {
    return std::tuple{F("Subject", &ReqPullPackMessageApi::Subject), F("Pack", &ReqPullPackMessageApi::Pack),
                      F("AckWaitMinute", &ReqPullPackMessageApi::AckWaitMinute),
                      F("SubjectCallBack", &ReqPullPackMessageApi::SubjectCallBack)};
  }
};

// A service's answer to a proxied message: CanAck acknowledges it.
struct RespPackMessage {
  bool CanAck = false;

  static constexpr std::string_view kTypeName = "comm.RespPackMessage";
  static constexpr auto Fields() { return std::tuple{F("CanAck", &RespPackMessage::CanAck)}; }
};

// Subjects of a pack.
std::string PackPushSubject(const std::string& pack);
std::string PackPullSubject(const std::string& pack);
std::string PackCallbackSubject(const std::string& pack, const std::string& streamAndTopic);

}  // namespace comm
