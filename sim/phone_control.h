// The stand-in's control endpoint on 127.0.0.1, for scripts such as the demo: the owner's phone
// scans a linking code.
//
//   POST /phone/scan   body: the code's text, or the code's image as the program's page shows it
//                      ("data:image/png;base64,...")
//       query: phone, lid, device, business, platform (texts; left out: made up), hosted=1
//       200 {"jid": "...", "lid": "...", "connection": N}    pair-success went out
//       400 {"error": "..."}  no code could be read, or the account cannot take the device
//       404 {"error": "..."}  the code's reference is unknown or used up
//       409 {"error": "..."}  the code's keys are not its connection's
//
// Runs its own threads from Start until Stop or destruction.
#pragma once

#include <memory>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace velkor::sim {

namespace wa {
class WaService;
}

class PhoneControl {
 public:
  // `service` must outlive the endpoint.
  explicit PhoneControl(wa::WaService& service);
  ~PhoneControl();  // Stop()
  PhoneControl(const PhoneControl&) = delete;
  PhoneControl& operator=(const PhoneControl&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port).
  base::Status Start(int port = 0);
  void Stop();
  int port() const { return port_; }

 private:
  wa::WaService& service_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velkor::sim
