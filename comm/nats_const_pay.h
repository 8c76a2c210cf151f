#pragma once

// Stream addresses of payment results: stream, subject and queue name.

#include <string>

namespace comm {

// "<app>-pay-succ#<app>.paysucc#<app>-paysucc-queue"
std::string NewAppPaySuccSubject(const std::string& app);
// "<app>-pay-fail#<app>.payfail#<app>-payfail-queue"
std::string NewAppPayFailSubject(const std::string& app);

extern const std::string CommPayNubraSuccMsgSubject;
extern const std::string CommPayNubraFailMsgSubject;
extern const std::string CommPayPeltoSuccMsgSubject;
extern const std::string CommPayPeltoFailMsgSubject;
extern const std::string CommPayVaskoSuccMsgSubject;
extern const std::string CommPayVaskoFailMsgSubject;

}  // namespace comm
