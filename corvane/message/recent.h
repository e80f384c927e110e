// The messages this client sent lately, kept so that one can be encrypted again for a device
// that asks for it (a retry receipt). A ring of 256: the oldest entry gives way to the newest.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "corvane/types/jid.h"

namespace corvane::proto {
class Message;
}

namespace corvane::message {

inline constexpr std::size_t kRecentMessagesSize = 256;

class RecentMessages {
 public:
  struct Key {
    JID To;
    std::string ID;
    friend auto operator<=>(const Key&, const Key&) = default;
    friend bool operator==(const Key&, const Key&) = default;
  };

  void Add(const JID& to, const std::string& id, std::shared_ptr<proto::Message> msg) {
    std::unique_lock lock(mu_);
    Key key{to, id};
    if (auto it = messages_.find(key); it != messages_.end()) {
      it->second = std::move(msg);  // sent again under the same id: one slot is enough
      return;
    }
    if (auto& old = ring_[pos_]; old) messages_.erase(*old);
    ring_[pos_] = key;
    messages_[std::move(key)] = std::move(msg);
    pos_ = (pos_ + 1) % kRecentMessagesSize;
  }
  // The message sent to `to` with `id`, found only by that exact pair; null when gone.
  std::shared_ptr<proto::Message> Get(const JID& to, const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = messages_.find(Key{to, id});
    return it == messages_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::array<std::optional<Key>, kRecentMessagesSize> ring_;  // guarded by mu_
  std::map<Key, std::shared_ptr<proto::Message>> messages_;   // guarded by mu_
  std::size_t pos_ = 0;                                       // guarded by mu_
};

}  // namespace corvane::message
