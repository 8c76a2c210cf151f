// The stream address "stream#subject[#queue]", taken raw or from the pull
// registration a pack service receives, with the ack wait it asks for.

#include <string>
#include <vector>

#include "comm/json.h"
#include "comm/nats_stream.h"
#include "comm/nats_watcher.h"
#include "fuzz/fuzz_check.h"

namespace {

std::vector<std::string> Pieces(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '#') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

void CheckAddress(const std::string& text) {
  auto [addr, err] = comm::CutStreamAddress(text);
  const auto pieces = Pieces(text);
  const bool good = pieces.size() >= 2 && !pieces[0].empty() && !pieces[1].empty();
  FUZZ_CHECK(good == !err);
  if (!good) return;
  FUZZ_CHECK(addr.Stream == pieces[0] && addr.Subject == pieces[1]);
  if (pieces.size() >= 3) {
    FUZZ_CHECK(addr.Queue == pieces[2]);
  } else {
    FUZZ_CHECK(addr.Queue == comm::QueueFromSubject(pieces[1]));
    FUZZ_CHECK(addr.Queue.find('.') == std::string::npos);
  }
  // A pack's callback address cuts into the pack, then the address itself
  // (subjects never hold NUL, which the subject formatting stops at).
  if (text.find('\0') != std::string::npos) return;
  auto [back, backErr] = comm::CutStreamAddress(comm::PackCallbackSubject("pack", text));
  FUZZ_CHECK(!backErr && back.Stream == "pack" && back.Subject == pieces[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(FuzzText(data, size));
  CheckAddress(text);

  comm::ReqPullPackMessageApi reg;
  if (comm::FromJson(text, reg)) return 0;
  CheckAddress(reg.Subject);
  const comm::Duration wait = comm::MinutesDuration(reg.AckWaitMinute);
  if (reg.AckWaitMinute > 0) FUZZ_CHECK(wait.count() >= 0);
  if (reg.AckWaitMinute < 0) FUZZ_CHECK(wait.count() <= 0);
  if (!(reg.AckWaitMinute != 0)) FUZZ_CHECK(wait.count() == 0);
  comm::NatsStreamWather w;
  w.AckWaitMinuteFloat = reg.AckWaitMinute;
  FUZZ_CHECK(comm::WatcherAckWait(w).count() >= 0);
  return 0;
}
