// The stand-in's control endpoint on 127.0.0.1, for scripts such as the demo and the browser
// tests: the owner's phone scans a linking code, customers write, the owner writes from the
// phone, and a script reads what the program sent to a customer.
//
//   POST /phone/scan   body: the code's text, or the code's image as the program's page shows it
//                      ("data:image/png;base64,...")
//       query: phone, lid, device, business, platform (texts; left out: made up), hosted=1
//       200 {"jid": "...", "lid": "...", "connection": N}    pair-success went out
//       400 {"error": "..."}  no code could be read, or the account cannot take the device
//       404 {"error": "..."}  the code's reference is unknown or used up
//       409 {"error": "..."}  the code's keys are not its connection's
//
//   POST /contact/send  body: the text a customer writes to the linked device
//       query: phone (digits, required), name (the push name; used when the customer is new)
//       200 {"id": "..."}      the message went out, or waits for the device's next login
//   POST /phone/send    body: the text the owner writes from the phone in a customer's chat
//       query: to (the customer's digits, required)
//       200 {"id": "..."}
//   GET /contact/received?phone=DIGITS
//       200 {"texts": ["...", ...]}   the program's messages to that customer, oldest first, as
//                                     the customer's phone read them
//   These answer 400 {"error": "..."} when a send cannot be made (no linked device, no phone).
//
//   POST /gemini/push   body: a reply in the form replyFromJSON reads (sim/gemini_sim.h)
//       200 {}   the Gemini stand-in answers the next generateContent call with it
//       404      the endpoint was made without the Gemini stand-in
//
// Runs its own threads from Start until Stop or destruction.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace httplib {
class Server;
}

namespace velkor::sim {

namespace wa {
class Contact;
class WaService;
}
class GeminiSim;

class PhoneControl {
 public:
  // `service`, and `gemini` when given, must outlive the endpoint.
  explicit PhoneControl(wa::WaService& service, GeminiSim* gemini = nullptr);
  ~PhoneControl();  // Stop()
  PhoneControl(const PhoneControl&) = delete;
  PhoneControl& operator=(const PhoneControl&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port).
  base::Status Start(int port = 0);
  void Stop();
  int port() const { return port_; }

 private:
  // The customer of `phone`, made with `name` on first use.
  base::Result<std::shared_ptr<wa::Contact>> customer(const std::string& phone,
                                                      const std::string& name) EXCLUDES(mu_);

  wa::WaService& service_;
  GeminiSim* const gemini_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<wa::Contact>> customers_ GUARDED_BY(mu_);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velkor::sim
