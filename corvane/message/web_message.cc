#include "corvane/message/web_message.h"

#include <memory>
#include <string>

#include "corvane/message/receiver.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/history.pb.h"
#include "corvane/service.h"

namespace corvane::message {

base::Result<events::Message> ParseWebMessage(const proto::WebMessageInfo& web,
                                              const OwnAddresses& own) {
  const proto::MessageKey& key = web.key();
  if (key.remotejid().empty()) return base::Failf("no chat in the message key");
  if (key.id().empty()) return base::Failf("no message ID in the message key");
  if (!web.has_message()) return base::Failf("no message content");
  auto chat = ParseJID(key.remotejid());
  if (!chat) return base::Fail(base::Wrapf(chat.error(), "failed to parse chat: {}", chat.error()));

  MessageInfo info;
  info.Chat = chat->ToNonAD();
  info.IsGroup = info.Chat.Server == GroupServer || info.Chat.Server == BroadcastServer;
  info.IsFromMe = key.fromme();
  info.ID = key.id();
  info.PushName = web.pushname();
  info.Timestamp = base::Time::FromUnix(static_cast<std::int64_t>(web.messagetimestamp()));
  if (info.IsFromMe) {
    // The same account by the address form of the chat, where the LID is known.
    info.Sender = info.Chat.Server == HiddenUserServer && !own.LID.IsZero() ? own.LID.ToNonAD()
                                                                            : own.PN.ToNonAD();
  } else if (info.IsGroup) {
    const std::string& participant =
        !key.participant().empty() ? key.participant() : web.participant();
    if (participant.empty()) return base::Failf("no participant for a group message");
    auto sender = ParseJID(participant);
    if (!sender) {
      return base::Fail(
          base::Wrapf(sender.error(), "failed to parse participant: {}", sender.error()));
    }
    info.Sender = *sender;
  } else {
    info.Sender = info.Chat;
  }

  events::Message evt{.Info = std::move(info),
                      .RawMessage = std::make_shared<proto::Message>(web.message())};
  Unwrap(evt);
  return evt;
}

}  // namespace corvane::message
