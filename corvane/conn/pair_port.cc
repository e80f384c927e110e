// The client as the pairing layer sees it.
#include "corvane/conn/pair_port.h"

namespace corvane {

base::Result<pair::QRChannel> GetQRChannel(Client* cli, const base::Context& ctx) {
  if (cli == nullptr) return base::Fail(kErrClientIsNil);
  return cli->Pairing().GetQRChannel(ctx);
}

}  // namespace corvane
