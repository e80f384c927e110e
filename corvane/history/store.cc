// What the client keeps of a history chunk, and of a LID migration payload.
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "corvane/history/history.h"
#include "corvane/proto/history.pb.h"

namespace corvane::history {
namespace {

// A phone-number address in the old server's form names the same user on today's server.
JID withDefaultServer(JID pn) {
  if (pn.Server == LegacyUserServer) pn.Server = std::string(DefaultUserServer);
  return pn;
}

bool isUserChat(const JID& chat) {
  return chat.Server == DefaultUserServer || chat.Server == HiddenUserServer;
}

}  // namespace

void Syncer::Store(const base::Context& ctx, const proto::HistorySync& chunk) {
  auto device = port_.device();
  if (!chunk.nctsalt().empty()) {
    if (auto st = device->NCTSalt->PutNCTSalt(ctx, base::asBytes(chunk.nctsalt())); !st) {
      log_->Errorf("Failed to store NCT salt from history sync: {}", st.error());
    }
  }
  storeLIDMappings(ctx, chunk);
  if (chunk.synctype() == proto::HistorySync::PUSH_NAME) {
    storePushNames(ctx, chunk);
  } else if (chunk.conversations_size() > 0) {
    storeSecretsAndTokens(ctx, chunk);
  }
  storeLIDMigrationTime(ctx, chunk.globalsettings().chatdblidmigrationtimestamp());
  storeCompanionNonce(ctx, chunk.companionmetanonce());
}

void Syncer::storeLIDMappings(const base::Context& ctx, const proto::HistorySync& chunk) {
  if (chunk.phonenumbertolidmappings_size() == 0) return;
  std::vector<LIDMapping> mappings;
  mappings.reserve(chunk.phonenumbertolidmappings_size());
  for (const auto& m : chunk.phonenumbertolidmappings()) {
    auto pn = ParseJID(m.pnjid());
    if (!pn) {
      log_->Errorf("Failed to parse phone number from history sync: {}", pn.error());
      continue;
    }
    auto lid = ParseJID(m.lidjid());
    if (!lid) {
      log_->Errorf("Failed to parse LID from history sync: {}", lid.error());
      continue;
    }
    mappings.push_back(LIDMapping{.LID = *lid, .PN = withDefaultServer(*pn)});
  }
  if (mappings.empty()) return;
  if (auto st = port_.device()->LIDs->PutManyLIDMappings(ctx, mappings); !st) {
    log_->Errorf("Failed to store phone number to LID mappings from history sync: {}",
                 st.error());
    return;
  }
  log_->Debugf("Stored {} PN-LID mappings from history sync", mappings.size());
}

void Syncer::storePushNames(const base::Context& ctx, const proto::HistorySync& chunk) {
  auto contacts = port_.device()->Contacts;
  if (!contacts) return;
  log_->Infof("Updating contact store with {} push names from history sync",
              chunk.pushnames_size());
  for (const auto& entry : chunk.pushnames()) {
    // "-" is the phone's placeholder for a contact without a name.
    if (entry.pushname() == "-") continue;
    auto user = ParseJID(entry.id());
    if (!user) {
      log_->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.id(),
                  user.error());
      continue;
    }
    auto changed = contacts->PutPushName(ctx, *user, entry.pushname());
    if (!changed) {
      log_->Warnf("Failed to store push name of {} from history sync: {}", user->String(),
                  changed.error());
    } else if (changed->Changed) {
      log_->Debugf("Got push name {} for {} in history sync", entry.pushname(), user->String());
    }
  }
}

void Syncer::storeSecretsAndTokens(const base::Context& ctx, const proto::HistorySync& chunk) {
  auto device = port_.device();
  const JID own = device->ID ? device->ID->ToNonAD() : JID{};
  std::vector<MessageSecretInsert> secrets;
  std::vector<PrivacyToken> tokens;
  for (const auto& conv : chunk.conversations()) {
    auto chat = ParseJID(conv.id());
    if (!chat) {
      log_->Warnf("Failed to parse chat JID '{}' in history sync: {}", conv.id(), chat.error());
      continue;
    }
    if (!conv.tctoken().empty()) {
      // Tokens are kept under the user's LID whenever it is known.
      JID owner = *chat;
      if (chat->Server == DefaultUserServer) {
        auto lid = device->LIDs->GetLIDForPN(ctx, *chat);
        if (!lid) {
          log_->Warnf("Failed to get LID of {} for its privacy token: {}", chat->String(),
                      lid.error());
        } else if (!lid->IsZero()) {
          owner = *lid;
        }
      }
      tokens.push_back(PrivacyToken{
          .User = owner,
          .Token = base::toBytes(conv.tctoken()),
          .Timestamp = base::Time::FromUnix(static_cast<std::int64_t>(conv.tctokentimestamp())),
          .SenderTimestamp =
              conv.tctokensendertimestamp() == 0
                  ? base::Time{}
                  : base::Time::FromUnix(static_cast<std::int64_t>(conv.tctokensendertimestamp()))});
    }
    for (const auto& item : conv.messages()) {
      const auto& web = item.message();
      if (web.messagesecret().empty()) continue;
      JID sender;
      if (web.key().fromme()) {
        sender = own;
      } else if (isUserChat(*chat)) {
        sender = *chat;
      } else {
        const std::string& text =
            !web.key().participant().empty() ? web.key().participant() : web.participant();
        auto parsed = ParseJID(text);
        if (!parsed) {
          log_->Warnf("Failed to parse sender '{}' of message {} in history sync: {}", text,
                      web.key().id(), parsed.error());
          continue;
        }
        sender = *parsed;
      }
      if (sender.IsZero()) continue;
      secrets.push_back(MessageSecretInsert{.Chat = *chat,
                                            .Sender = sender,
                                            .ID = web.key().id(),
                                            .Secret = base::toBytes(web.messagesecret())});
    }
  }
  if (!secrets.empty()) {
    log_->Debugf("Storing {} message secret keys in history sync", secrets.size());
    if (auto st = device->MsgSecrets->PutMessageSecrets(ctx, secrets); !st) {
      log_->Errorf("Failed to store message secret keys in history sync: {}", st.error());
    } else {
      log_->Infof("Stored {} message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log_->Debugf("Storing {} privacy tokens in history sync", tokens.size());
    if (auto st = device->PrivacyTokens->PutPrivacyTokens(ctx, tokens); !st) {
      log_->Errorf("Failed to store privacy tokens in history sync: {}", st.error());
    } else {
      log_->Infof("Stored {} privacy tokens from history sync", tokens.size());
    }
  }
}

void Syncer::storeLIDMigrationTime(const base::Context& ctx, std::int64_t ts) {
  if (ts <= 0) return;
  auto device = port_.device();
  base::MutexLock lock(recordMu_);
  if (device->LIDMigrationTimestamp != 0) return;
  device->LIDMigrationTimestamp = ts;
  if (auto st = device->Container->PutDevice(ctx, *device); !st) {
    log_->Errorf("Failed to save chat DB LID migration timestamp: {}", st.error());
    return;
  }
  log_->Infof("Saved chat DB LID migration timestamp");
}

void Syncer::storeCompanionNonce(const base::Context& ctx, const std::string& nonce) {
  if (nonce.empty()) return;
  auto device = port_.device();
  base::MutexLock lock(recordMu_);
  if (device->CompanionMetaNonce == nonce) return;
  device->CompanionMetaNonce = nonce;
  if (auto st = device->Container->PutDevice(ctx, *device); !st) {
    log_->Errorf("Failed to save companion meta nonce: {}", st.error());
    return;
  }
  log_->Infof("Saved companion meta nonce");
}

std::string Syncer::companionNonce() {
  auto device = port_.device();
  base::MutexLock lock(recordMu_);
  return device->CompanionMetaNonce;
}

void Syncer::ImportLIDMigration(const base::Context& ctx, const std::string& payload) {
  proto::LIDMigrationMappingSyncPayload decoded;
  if (!decoded.ParseFromString(payload)) {
    log_->Errorf("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  storeLIDMigrationTime(ctx, static_cast<std::int64_t>(decoded.chatdbmigrationtimestamp()));
  std::vector<LIDMapping> mappings;
  mappings.reserve(decoded.pntolidmappings_size());
  for (const auto& m : decoded.pntolidmappings()) {
    mappings.push_back(LIDMapping{.LID = NewJID(std::to_string(m.assignedlid()), HiddenUserServer),
                                  .PN = NewJID(std::to_string(m.pn()), DefaultUserServer)});
  }
  if (mappings.empty()) return;
  if (auto st = port_.device()->LIDs->PutManyLIDMappings(ctx, mappings); !st) {
    log_->Errorf("Failed to store phone number to LID mappings from sync message: {}",
                 st.error());
    return;
  }
  log_->Debugf("Stored {} PN-LID mappings from sync message", mappings.size());
}

}  // namespace corvane::history
