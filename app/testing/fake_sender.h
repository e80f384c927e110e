// A campaign sender for tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/campaign/sender.h"

namespace velkor::testing {

// Records what the runner asked to send; numbers starting with "21399" have no WhatsApp, and a
// number in `lidOf` resolves to that LID.
class FakeSender : public Sender {
 public:
  bool Connected() override { return connected(); }
  base::Result<std::pair<corvane::JID, bool>> Resolve(const base::Context&,
                                                      const std::string& phone) override {
    resolved.push_back(phone);
    if (resolveError) return base::Fail(*resolveError);
    if (phone.starts_with("21399")) return std::pair{corvane::JID(), false};
    if (auto lid = lidOf.find(phone); lid != lidOf.end())
      return std::pair{corvane::NewJID(lid->second, corvane::HiddenUserServer), true};
    return std::pair{corvane::NewJID(phone, corvane::DefaultUserServer), true};
  }
  base::Status SendTo(const base::Context&, const corvane::JID& to, const std::string& text,
                      const base::Bytes& image, const std::string&,
                      const std::string& key) override {
    keys.push_back(key);
    if (onSend) onSend();
    if (sendError) return base::Fail(*sendError);
    sent.push_back({to.User, text, image.size()});
    return {};
  }
  struct Sent {
    std::string user, text;
    std::size_t imageBytes;
  };
  std::function<bool()> connected = [] { return true; };
  std::function<void()> onSend;
  std::optional<base::Error> resolveError, sendError;
  std::map<std::string, std::string> lidOf;
  std::vector<std::string> resolved;
  // The key of every SendTo, failed ones included.
  std::vector<std::string> keys;
  std::vector<Sent> sent;
};

}  // namespace velkor::testing
