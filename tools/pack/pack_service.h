#pragma once

// The pack service: on "<pack>.pack.public.message" it pushes a ReqStreamApi
// payload into the stream of its Subject through the remote bus; on
// "<pack>.pack.pull.message" it makes the remote watcher that proxies a
// stream to the service's callback subject on the local bus.

#include <nats/nats.h>

#include <memory>
#include <string>
#include <vector>

#include "comm/error.h"
#include "comm/json.h"
#include "comm/nats.h"

namespace pack {

// The JSON form of one JetStream publish option in PubOpts. Several are
// merged in order; a later non-empty field replaces an earlier one.
struct PubOption {
  std::string MsgId;
  std::string ExpectStream;
  std::string ExpectLastMsgId;
  uint64_t ExpectLastSeq = 0;
  uint64_t ExpectLastSubjectSeq = 0;

  static constexpr std::string_view kTypeName = "pack.PubOption";
  static constexpr auto Fields() {
    return std::tuple{comm::F("MsgId", &PubOption::MsgId), comm::F("ExpectStream", &PubOption::ExpectStream),
                      comm::F("ExpectLastMsgId", &PubOption::ExpectLastMsgId),
                      comm::F("ExpectLastSeq", &PubOption::ExpectLastSeq),
                      comm::F("ExpectLastSubjectSeq", &PubOption::ExpectLastSubjectSeq)};
  }
};

comm::Result<PubOption> MergePubOpts(const std::vector<boost::json::value>& opts);

// The client's options for `merged`, whose texts it borrows.
jsPubOptions ClientPubOptions(const PubOption& merged);

// The two replyers of the pack, for the local bus.
std::vector<std::shared_ptr<comm::NatsMsgReplyer>> MakeReplyers(const std::string& pack,
                                                                std::shared_ptr<comm::NatsBus> local,
                                                                std::shared_ptr<comm::NatsBus> remote);

}  // namespace pack
