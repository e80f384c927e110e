// The client as the pairing layer sees it.
#include "corvane/conn/pair_port.h"

namespace corvane {

base::Result<pair::QRChannel> Client::GetQRChannel(const base::Context& ctx) {
  return pairing_->GetQRChannel(ctx);
}

base::Result<pair::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx) {
  if (cli == nullptr) return base::Fail(kErrClientIsNil);
  return cli->GetQRChannel(ctx);
}

}  // namespace corvane
