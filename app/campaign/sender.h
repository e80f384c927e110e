// Where campaigns send: the port the runner needs from the WhatsApp adapter.
#pragma once

#include <string>
#include <utility>

#include "app/core/not_linked.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "corvane/types/jid.h"

namespace velkor {

class Sender {
 public:
  virtual ~Sender() = default;
  // Connected and logged in; asked before every recipient. Resolve and SendTo fail with
  // kErrNotLinked while the channel is not linked.
  virtual bool Connected() = 0;
  // The number's WhatsApp address; found=false without error when it has no account.
  virtual base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context& ctx,
                                                              const std::string& phone) = 0;
  // The text alone, or the image with the text as its caption when `image` is not empty.
  // `key` names the delivery (campaignSendKey): a send made again under the same key, after a
  // failure that hid whether the first one arrived, is the same message to the service and to
  // the recipient's phone.
  virtual base::Status SendTo(const base::Context& ctx, const corvane::JID& to,
                              const std::string& text, const base::Bytes& image,
                              const std::string& mime, const std::string& key) = 0;
};

}  // namespace velkor
