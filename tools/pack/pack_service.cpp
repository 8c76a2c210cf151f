/*
 * Handles push and pull requests arriving for one pack. A push folds its list of publish options
 * into one record, turns that into the NATS client's struct and publishes on the remote bus; a
 * pull asks the remote bus for a watcher that is given the local one. Both handlers reply with no
 * value, only an error if there was one.
 */
#include "tools/pack/pack_service.h"

#include <utility>

#include "comm/nats_stream.h"

namespace pack {

// Folding {MsgId "a", ExpectLastSeq 5} and then {MsgId "b"} gives MsgId "b" with ExpectLastSeq 5.
// Empty text and 0 count as not set, so a later option cannot clear an earlier one.
comm::Result<PubOption> MergePubOpts(const std::vector<boost::json::value>& opts) {
  PubOption merged;
  for (const auto& v : opts) {
    PubOption one;
    // One unreadable option fails the whole merge, so nothing is published with only part of its
    // conditions.
    if (comm::Error err = comm::ReadJson(v, one, comm::JsonPath{})) return {{}, err};
    if (!one.MsgId.empty()) merged.MsgId = one.MsgId;
    if (!one.ExpectStream.empty()) merged.ExpectStream = one.ExpectStream;
    if (!one.ExpectLastMsgId.empty()) merged.ExpectLastMsgId = one.ExpectLastMsgId;
    if (one.ExpectLastSeq != 0) merged.ExpectLastSeq = one.ExpectLastSeq;
    if (one.ExpectLastSubjectSeq != 0) merged.ExpectLastSubjectSeq = one.ExpectLastSubjectSeq;
  }
  return {std::move(merged), {}};
}

jsPubOptions ClientPubOptions(const PubOption& merged) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // Unset texts become null, the client's mark for an absent option; the others point into merged,
  // which must outlive the returned struct.
  auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  po.MsgId = text(merged.MsgId);
  po.ExpectStream = text(merged.ExpectStream);
  po.ExpectLastMsgId = text(merged.ExpectLastMsgId);
  po.ExpectLastSeq = merged.ExpectLastSeq;
  po.ExpectLastSubjectSeq = merged.ExpectLastSubjectSeq;
  return po;
}

std::vector<std::shared_ptr<comm::NatsMsgReplyer>> MakeReplyers(const std::string& pack,
                                                                std::shared_ptr<comm::NatsBus> local,
                                                                std::shared_ptr<comm::NatsBus> remote) {
  // The request records are reused between requests; each request takes its
  // record whole, so a field it lacks cannot carry an earlier request's value.
  auto push = [remote](natsMsg*, comm::ReqStreamApi& req) -> comm::Result<comm::AnyValue> {
    comm::ReqStreamApi r = std::exchange(req, {});
    auto [merged, err] = MergePubOpts(r.PubOpts);
    if (err) return {{}, err};
    // po borrows its strings from merged, which stays in scope until PushMessage has returned.
    jsPubOptions po = ClientPubOptions(merged);
    return {{}, remote->PushMessage(r.Subject, r.Payload, &po)};
  };
  auto pull = [local, remote](natsMsg*, comm::ReqPullPackMessageApi& req) -> comm::Result<comm::AnyValue> {
    comm::ReqPullPackMessageApi r = std::exchange(req, {});
    return {{}, remote->CreateRemotePackMessageWatcher(r, local)};
  };
  return {comm::MakeReplyer2<comm::ReqStreamApi>(comm::PackPushSubject(pack), push),
          comm::MakeReplyer2<comm::ReqPullPackMessageApi>(comm::PackPullSubject(pack), pull)};
}

}  // namespace pack
