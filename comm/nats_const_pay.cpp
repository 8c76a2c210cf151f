/*
 * Formats an app's payment-result addresses from its name alone and fixes those of three apps as
 * constants for other code to share.
 */
#include "comm/nats_const_pay.h"

#include "comm/output.h"

namespace comm {

// The third piece equals what QueueFromSubject derives: "nubra.paysucc" gives
// "nubra-paysucc-queue", so an address cut short after the subject still names the same queue.
std::string NewAppPaySuccSubject(const std::string& app) {
  const char* a = app.c_str();
  return Sprintf("%s-pay-succ#%s.paysucc#%s-paysucc-queue", a, a, a);
}

std::string NewAppPayFailSubject(const std::string& app) {
  const char* a = app.c_str();
  return Sprintf("%s-pay-fail#%s.payfail#%s-payfail-queue", a, a, a);
}

// Set during static initialisation, in this order.
const std::string CommPayNubraSuccMsgSubject = NewAppPaySuccSubject("nubra");
const std::string CommPayNubraFailMsgSubject = NewAppPayFailSubject("nubra");
const std::string CommPayPeltoSuccMsgSubject = NewAppPaySuccSubject("pelto");
const std::string CommPayPeltoFailMsgSubject = NewAppPayFailSubject("pelto");
const std::string CommPayVaskoSuccMsgSubject = NewAppPaySuccSubject("vasko");
const std::string CommPayVaskoFailMsgSubject = NewAppPayFailSubject("vasko");

}  // namespace comm
