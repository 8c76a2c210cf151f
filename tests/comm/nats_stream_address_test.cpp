// Stream addresses, payment-result addresses and ack-wait arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comm/nats_const_pay.h"
#include "comm/nats_stream.h"
#include "comm/nats_watcher.h"

namespace {

struct AddressCase {
  std::string address;
  std::string stream, subject, queue;
};

TEST(StreamAddress, CutsPiecesAndDerivesQueue) {
  const AddressCase cases[] = {
      {"orders#shop.order.created", "orders", "shop.order.created", "shop-order-created-queue"},
      {"orders#created", "orders", "created", "created-queue"},
      {"orders#shop.order.created#billing", "orders", "shop.order.created", "billing"},
      {"orders#a.b#billing#x", "orders", "a.b", "billing"},
      {"orders#x#", "orders", "x", ""},
      {"orders#x#a.b", "orders", "x", "a.b"},
  };
  for (const auto& c : cases) {
    auto [addr, err] = comm::CutStreamAddress(c.address);
    ASSERT_FALSE(err) << c.address << ": " << err.Message();
    EXPECT_EQ(addr.Stream, c.stream) << c.address;
    EXPECT_EQ(addr.Subject, c.subject) << c.address;
    EXPECT_EQ(addr.Queue, c.queue) << c.address;
  }
}

TEST(StreamAddress, RefusesWithoutStreamOrSubject) {
  for (std::string bad : {"orders", "#topic", "orders#", "", "#", "##x", "#a#b"}) {
    auto [addr, err] = comm::CutStreamAddress(bad);
    ASSERT_TRUE(err) << "accepted " << comm::QuoteString(bad);
    EXPECT_EQ(err.Message(), "streamAndTopic should like stream#topic");
  }
}

TEST(PaySubjects, PackageValuesAndMakers) {
  const std::pair<const std::string*, std::string> values[] = {
      {&comm::CommPayNubraSuccMsgSubject, "nubra-pay-succ#nubra.paysucc#nubra-paysucc-queue"},
      {&comm::CommPayNubraFailMsgSubject, "nubra-pay-fail#nubra.payfail#nubra-payfail-queue"},
      {&comm::CommPayPeltoSuccMsgSubject, "pelto-pay-succ#pelto.paysucc#pelto-paysucc-queue"},
      {&comm::CommPayPeltoFailMsgSubject, "pelto-pay-fail#pelto.payfail#pelto-payfail-queue"},
      {&comm::CommPayVaskoSuccMsgSubject, "vasko-pay-succ#vasko.paysucc#vasko-paysucc-queue"},
      {&comm::CommPayVaskoFailMsgSubject, "vasko-pay-fail#vasko.payfail#vasko-payfail-queue"},
  };
  for (const auto& [value, want] : values) EXPECT_EQ(*value, want);

  EXPECT_EQ(comm::NewAppPaySuccSubject("acme"), "acme-pay-succ#acme.paysucc#acme-paysucc-queue");
  EXPECT_EQ(comm::NewAppPayFailSubject("acme"), "acme-pay-fail#acme.payfail#acme-payfail-queue");
  // The third piece is the queue a two-piece address would derive.
  for (const auto& [value, want] : values) {
    auto [addr, err] = comm::CutStreamAddress(*value);
    ASSERT_FALSE(err);
    EXPECT_EQ(addr.Queue, comm::QueueFromSubject(addr.Subject)) << *value;
  }
}

TEST(AckWait, MinutesToNanoseconds) {
  struct Case {
    int64_t minutes;
    double minutesFloat;
    int64_t nanos;
  };
  const Case cases[] = {
      {2, 0.5, 30'000'000'000},  // the float wins
      {0, 0, 0},
      {0, 0.1, 6'000'000'000},
      {3, 0, 180'000'000'000},
      {-1, -0.5, 0},
      {1, -2, 60'000'000'000},
      {0, 1e-12, 0},  // truncated toward zero
      {std::numeric_limits<int64_t>::max(), 0, std::numeric_limits<int64_t>::max()},
      {0, 1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    comm::NatsStreamWather w;
    w.AckWaitMinute = c.minutes;
    w.AckWaitMinuteFloat = c.minutesFloat;
    EXPECT_EQ(comm::WatcherAckWait(w).count(), c.nanos) << c.minutes << " " << c.minutesFloat;
  }
  EXPECT_EQ(comm::MinutesDuration(std::nan("")).count(), 0);
  EXPECT_EQ(comm::MinutesDuration(-1e300).count(), std::numeric_limits<int64_t>::min());
}

}  // namespace
