// An in-memory inbox for tests and benchmarks.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/assistant/inbox.h"
#include "app/whatsapp/wa.h"
#include "base/testing/fake_clock.h"

namespace velkor::testing {

// An in-memory inbox on the test's clock. A successful send lists the reply as an outgoing
// message and moves the chat's UpdatedTime, as the WhatsApp adapter does.
class FakeInbox : public Inbox {
 public:
  explicit FakeInbox(base::testing::FakeClock& clock) : clock_(clock) {}

  void addChat(const std::string& id, const std::string& name = "Amine") {
    chats_[id].conv = Conversation{.ID = id, .Platform = "whatsapp", .AccountID = "whatsapp",
                                   .ParticipantID = id, .ParticipantName = name,
                                   .URL = "https://wa.me/" + id};
    touch(id);
  }
  void add(const std::string& chat, Message m) {
    if (m.CreatedAt.isZero()) m.CreatedAt = clock_.now().utc();
    chats_[chat].messages.push_back(std::move(m));
    touch(chat);
  }
  void customer(const std::string& chat, const std::string& id, const std::string& text) {
    add(chat, Message{.ID = id, .Text = text, .Direction = MessageDirection::kIncoming});
  }
  void owner(const std::string& chat, const std::string& id, const std::string& text) {
    add(chat, Message{.ID = id, .Text = text, .Direction = MessageDirection::kOutgoing});
  }
  // The fetch of message `id`'s pending media ended with `data` (empty: it failed), as the
  // WhatsApp adapter reports it.
  // The next Conversations builds a new list of the same chats, as the adapter does after a
  // change the assistant has nothing to answer (an owner's read receipt, a chat's new name).
  void rebuildList() { list_.reset(); }
  void fetched(const std::string& chat, const std::string& id, const base::Bytes& data) {
    for (Message& m : chats_[chat].messages) {
      if (m.ID != id) continue;
      for (Attachment& a : m.Attachments) {
        a.Pending = false;
        a.Data = data;
      }
    }
    touch(chat);
  }

  // The same list until a chat changes, as the WhatsApp adapter does.
  base::Result<ConversationList> Conversations(const base::Context&) override {
    if (!linked) return base::Fail(kErrNotLinked);
    if (!list_) {
      auto out = std::make_shared<std::vector<Conversation>>();
      for (const auto& [id, chat] : chats_) out->push_back(chat.conv);
      list_ = std::move(out);
    }
    return list_;
  }
  base::Result<std::vector<Message>> Messages(const base::Context&, const std::string& id,
                                              const std::string&) override {
    return chats_.at(id).messages;
  }
  base::Time Now() override { return clock_.now(); }
  base::Status Send(const base::Context&, const std::string& id, const std::string&,
                    const std::string& text, const std::string& key) override {
    if (sendError) return base::Fail(*sendError);
    sent.push_back({id, text, key});
    add(id, Message{.ID = "out" + std::to_string(sent.size()), .Text = text,
                    .Direction = MessageDirection::kOutgoing});
    return {};
  }
  void Typing(const base::Context&, const std::string&, const std::string&) override {}
  // Noted, and the messages' media dropped, as the WhatsApp adapter does.
  void Answered(const std::string& id, const std::vector<std::string>& ids) override {
    answered.push_back({id, ids});
    for (Message& m : chats_[id].messages)
      if (std::find(ids.begin(), ids.end(), m.ID) != ids.end())
        for (Attachment& a : m.Attachments) a.Data.clear();
  }

  struct Sent {
    std::string chat, text, key;
  };
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, std::vector<std::string>>> answered;  // (chat, message IDs)
  bool linked = true;
  std::optional<base::Error> sendError;

 private:
  void touch(const std::string& id) {
    list_.reset();
    // Two changes within one clock reading must still look different.
    chats_[id].conv.UpdatedTime =
        clock_.now().add(base::Duration(++changes_)).utc();
  }
  struct Chat {
    Conversation conv;
    std::vector<Message> messages;
  };
  base::testing::FakeClock& clock_;
  std::map<std::string, Chat> chats_;
  ConversationList list_;  // the list last handed out; null after a change
  int changes_ = 0;
};

}  // namespace velkor::testing
