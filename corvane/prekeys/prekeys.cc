#include "corvane/prekeys/prekeys.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/binary/attrs.h"
#include "corvane/service.h"

namespace corvane::prekeys {
namespace {



// Writes the low `bytes` bytes of `v`, most significant first, and drops the rest: 0x01020304 in 3
// bytes is 02 03 04. `bytes` may be at most 4, since shifting a 32-bit value by 32 or more is
// undefined.
base::Bytes bigEndian(std::uint32_t v, int bytes) {
  base::Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Names the content for error messages by its position in the variant, so the cases must follow
// the order of NodeContent's alternatives.
std::string_view contentKind(const NodeContent& c) {
  switch (c.index()) {
    case 0: return "nil";
    case 1: return "[]Node";
    case 2: return "[]byte";
    default: return "string";
  }
}

// The byte content of `parent`'s child `tag`, exactly `size` bytes long.
base::Result<base::Bytes> fixedChild(const Node& parent, std::string_view tag, std::size_t size,
                                     std::string_view name) {
  auto [node, found] = parent.GetOptionalChildByTag(tag);
  // A missing child, content of another kind and a wrong length each get their own message, so
  // that the log tells them apart.
  if (!found) return base::Failf("prekey node doesn't contain {} tag", tag == "id" ? "ID" : tag);
  const auto* bytes = std::get_if<base::Bytes>(&node.Content);
  if (bytes == nullptr)
    return base::Failf("prekey {} has unexpected content ({})", name, contentKind(node.Content));
  if (bytes->size() != size)
    return base::Failf("prekey {} has unexpected number of bytes ({}, expected {})", name,
                       bytes->size(), size);
  return *bytes;
}

// The reverse of bigEndian for up to 4 bytes: 00 00 01 02 gives 258. With longer input the leading
// bytes would be shifted out.
std::uint32_t readBigEndian(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

// The signature covers the public key alone; KeyID is not part of what is signed.
base::Result<xeddsa::Signature> Sign(const KeyPair& identity, const PreKey& preKey) {
  return signal::Sign(identity.Priv, signal::SerializePublicKey(preKey.Keys.Pub));
}

base::Result<PreKey> CreateSignedPreKey(const KeyPair& identity, std::uint32_t keyID) {
  auto kp = keys::NewKeyPair();
  if (!kp) return base::Fail(kp.error());
  // The signature starts out empty and is filled in last, because Sign needs the finished public
  // key. If signing fails the new pair is dropped with the error.
  PreKey key{*kp, keyID, std::nullopt};
  auto sig = Sign(identity, key);
  if (!sig) return base::Fail(sig.error());
  key.Signature = *sig;
  return key;
}

// The signature decides the node's tag as well as its children: with one it is "skey", without one
// "key". A caller that wants a one-time key node must therefore pass a PreKey without a signature.
// The ID travels in 3 bytes, so only IDs up to 0xFFFFFF come back unchanged from NodeToPreKey.
Node PreKeyToNode(const PreKey& key) {
  std::vector<Node> children{
      Node{.Tag = "id", .Content = bigEndian(key.KeyID, 3)},
      Node{.Tag = "value", .Content = base::Bytes(key.Keys.Pub.begin(), key.Keys.Pub.end())}};
  if (key.Signature) {
    children.push_back(Node{.Tag = "signature",
                            .Content = base::Bytes(key.Signature->begin(), key.Signature->end())});
  }
  return Node{.Tag = key.Signature ? "skey" : "key", .Content = std::move(children)};
}

// Fills in the public half only, as the private key is not in the node. The caller chooses between
// the two kinds through `isSigned`; the node's own tag is not looked at, and a signature child is
// ignored when `isSigned` is false.
base::Result<PreKey> NodeToPreKey(const Node& node, bool isSigned) {
  PreKey key;
  auto id = fixedChild(node, "id", 3, "ID");
  if (!id) return base::Fail(id.error());
  key.KeyID = readBigEndian(*id);
  auto value = fixedChild(node, "value", 32, "value");
  if (!value) return base::Fail(value.error());
  std::copy(value->begin(), value->end(), key.Keys.Pub.begin());
  if (isSigned) {
    auto sig = fixedChild(node, "signature", 64, "signature");
    if (!sig) return base::Fail(sig.error());
    xeddsa::Signature s{};
    std::copy(sig->begin(), sig->end(), s.begin());
    key.Signature = s;
  }
  return key;
}

base::Result<signal::PreKeyBundle> NodeToPreKeyBundle(std::uint32_t deviceID, const Node& node) {
  // Looked for before anything else: an error answer need not carry a registration or keys, and
  // would otherwise be reported as an invalid registration ID.
  if (auto [err, found] = node.GetOptionalChildByTag("error"); found) {
    return base::Failf("got error getting prekeys: {}", err.String());
  }
  auto [regNode, hasReg] = node.GetOptionalChildByTag("registration");
  const auto* reg = std::get_if<base::Bytes>(&regNode.Content);
  if (!hasReg || reg == nullptr || reg->size() != 4) {
    return base::Failf("invalid registration ID in prekey response");
  }
  signal::PreKeyBundle bundle;
  bundle.RegistrationID = readBigEndian(*reg);
  bundle.DeviceID = deviceID;

  auto [keysNode, hasKeys] = node.GetOptionalChildByTag("keys");
  // The keys may sit in a "keys" child or directly under the user node; from here on both layouts
  // are read through `material`.
  const Node& material = hasKeys ? keysNode : node;

  auto [identity, hasIdentity] = material.GetOptionalChildByTag("identity");
  const auto* ident = std::get_if<base::Bytes>(&identity.Content);
  if (!hasIdentity || ident == nullptr || ident->size() != 32) {
    return base::Failf("invalid identity key in prekey response");
  }
  std::copy(ident->begin(), ident->end(), bundle.IdentityKey.begin());

  // A one-time key is optional. Without one PreKeyID and PreKeyPub stay unset and the bundle is
  // still valid, but one that is present and malformed fails the whole bundle.
  if (auto [key, found] = material.GetOptionalChildByTag("key"); found) {
    auto pk = NodeToPreKey(key, false);
    if (!pk) {
      return base::Fail(
          base::Wrapf(pk.error(), "invalid prekey in prekey response: {}", pk.error()));
    }
    bundle.PreKeyID = pk->KeyID;
    bundle.PreKeyPub = pk->Keys.Pub;
  }

  auto [skey, hasSkey] = material.GetOptionalChildByTag("skey");
  // A missing signed prekey is turned into a failed result, so that it passes through the same
  // check and gets the same message prefix as a malformed one.
  base::Result<PreKey> spk =
      hasSkey ? NodeToPreKey(skey, true) : base::Fail(base::Error("missing <skey> element in user"));
  if (!spk) {
    return base::Fail(base::Wrapf(spk.error(), "invalid signed prekey in prekey response: {}",
                                  spk.error()));
  }
  bundle.SignedPreKeyID = spk->KeyID;
  bundle.SignedPreKeyPub = spk->Keys.Pub;
  // The dereference holds because NodeToPreKey with isSigned set succeeds only after storing a
  // signature.
  bundle.SignedPreKeySignature = *spk->Signature;
  return bundle;
}

// A null `log` is replaced by the no-op logger, so the methods can use log_ without checking it.
Manager::Manager(Requester& requests, std::shared_ptr<Device> device, std::shared_ptr<Logger> log,
                 base::Timers& timers)
    : requests_(requests),
      device_(std::move(device)),
      log_(log ? std::move(log) : noopLogger()),
      timers_(timers) {}

base::Result<int> Manager::GetServerPreKeyCount(const base::Context& ctx) {
  auto resp = requests_.SendIQ(ctx, InfoQuery{.Namespace = "encrypt",
                                              .Type = "get",
                                              .To = ServerJID(),
                                              .Content = std::vector<Node>{Node{.Tag = "count"}}});
  if (!resp) {
    return base::Fail(
        base::Wrapf(resp.error(), "failed to get prekey count on server: {}", resp.error()));
  }
  const Node& count = resp->GetChildByTag("count");
  auto ag = count.AttrGetter();
  int value = static_cast<int>(ag.Int("value"));
  if (auto err = ag.Error()) return base::Fail(*err);
  return value;
}

void Manager::UploadPreKeys(const base::Context& ctx, bool initial) {
  base::MutexLock lock(uploadPreKeysLock_);
  if (lastPreKeyUpload_ && timers_.now() - *lastPreKeyUpload_ < kUploadGuard) {
    auto count = GetServerPreKeyCount(ctx);
    if (count && *count >= static_cast<int>(kWantedPreKeyCount)) {
      log_->Debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  const std::uint32_t wanted = initial ? kInitialPreKeyCount : kWantedPreKeyCount;
  auto keys = device_->PreKeys->GetOrGenPreKeys(ctx, wanted);
  if (!keys) {
    log_->Errorf("Failed to get prekeys to upload: {}", keys.error());
    return;
  }
  log_->Infof("Uploading {} new prekeys to server", keys->size());
  std::vector<Node> list;
  list.reserve(keys->size());
  for (const PreKey& k : *keys) list.push_back(PreKeyToNode(PreKey{k.Keys, k.KeyID, std::nullopt}));
  const auto& identity = device_->IdentityKey.Pub;
  std::vector<Node> content{
      Node{.Tag = "registration", .Content = bigEndian(device_->RegistrationID, 4)},
      Node{.Tag = "type", .Content = base::Bytes{5}},
      Node{.Tag = "identity", .Content = base::Bytes(identity.begin(), identity.end())},
      Node{.Tag = "list", .Content = std::move(list)},
      PreKeyToNode(device_->SignedPreKey)};
  auto resp = requests_.SendIQ(ctx, InfoQuery{.Namespace = "encrypt",
                                              .Type = "set",
                                              .To = ServerJID(),
                                              .Content = std::move(content)});
  if (!resp) {
    log_->Errorf("Failed to send request to upload prekeys: {}", resp.error());
    return;
  }
  log_->Debugf("Got response to uploading prekeys");
  if (!keys->empty()) {
    if (auto st = device_->PreKeys->MarkPreKeysAsUploaded(ctx, keys->back().KeyID); !st) {
      log_->Errorf("Failed to mark prekeys as uploaded: {}", st.error());
      return;
    }
  }
  lastPreKeyUpload_ = timers_.now();
  uploaded_.set();
}

void Manager::CheckAfterLogin(const base::Context& ctx) {
  auto dbCount = device_->PreKeys->UploadedPreKeyCount(ctx);
  if (!dbCount) {
    log_->Errorf("Failed to get number of prekeys in database: {}", dbCount.error());
    return;
  }
  auto serverCount = GetServerPreKeyCount(ctx);
  if (!serverCount) {
    log_->Warnf("Failed to get number of prekeys on server: {}", serverCount.error());
    return;
  }
  log_->Debugf("Database has {} prekeys, server says we have {}", *dbCount, *serverCount);
  // Either count below 5 is enough, but the large first batch needs both to be 0. With 0 in the
  // database and 30 on the server, 50 keys are requested from the store and not 812.
  if (*serverCount < kMinPreKeyCount || *dbCount < kMinPreKeyCount) {
    UploadPreKeys(ctx, *dbCount == 0 && *serverCount == 0);
    // This second query serves the log line alone, so its failure is ignored.
    auto after = GetServerPreKeyCount(ctx);
    if (after) log_->Debugf("Prekey count after upload: {}", *after);
  }
}

void Manager::HandleCountNotification(const base::Context& ctx, const Node& notification) {
  const Node& count = notification.GetChildByTag("count");
  auto ag = count.AttrGetter();
  int value = static_cast<int>(ag.Int("value"));
  if (!ag.OK()) {
    log_->Errorf("Didn't get number of OTKs left in encryption notification {}",
                 notification.String());
    return;
  }
  log_->Infof("Got prekey count from server: {}", value);
  // A count of 4 leads to an upload and 5 does not. UploadPreKeys may still cancel it if a batch
  // went up shortly before.
  if (value < kMinPreKeyCount) UploadPreKeys(ctx, false);
}

base::Result<std::map<JID, BundleResult>> Manager::FetchPreKeys(
    const base::Context& ctx, const std::vector<JID>& addresses) {
  std::vector<Node> users;
  users.reserve(addresses.size());
  for (const JID& a : addresses) {
    users.push_back(Node{.Tag = "user", .Attrs = {{"jid", a}, {"reason", std::string("identity")}}});
  }
  auto resp = requests_.SendIQ(
      ctx, InfoQuery{.Namespace = "encrypt",
                     .Type = "get",
                     .To = ServerJID(),
                     .Content = std::vector<Node>{Node{.Tag = "key", .Content = std::move(users)}}});
  if (!resp) {
    return base::Fail(base::Wrapf(resp.error(), "failed to send prekey request: {}", resp.error()));
  }
  if (resp->GetChildren().empty()) return base::Failf("got empty response to prekey request");
  auto [list, hasList] = resp->GetOptionalChildByTag("list");
  const Node& holder = hasList ? list : *resp;
  std::map<JID, BundleResult> out;
  for (const Node& user : holder.GetChildren()) {
    if (user.Tag != "user") continue;
    auto ag = user.AttrGetter();
    JID jid = ag.JID("jid");
    if (!ag.OK()) continue;
    auto bundle = NodeToPreKeyBundle(jid.Device, user);
    if (bundle) {
      out[jid] = BundleResult{std::move(*bundle), std::nullopt};
    } else {
      out[jid] = BundleResult{std::nullopt, bundle.error()};
    }
  }
  return out;
}

std::map<JID, signal::PreKeyBundle> Manager::FetchPreKeysNoError(
    const base::Context& ctx, const std::vector<JID>& addresses) {
  std::map<JID, signal::PreKeyBundle> out;
  // With no addresses no request is sent.
  if (addresses.empty()) return out;
  auto resp = FetchPreKeys(ctx, addresses);
  if (!resp) {
    std::string list;
    for (const JID& a : addresses) list += (list.empty() ? "" : " ") + a.String();
    log_->Warnf("Failed to fetch prekeys for [{}] with no existing session: {}", list,
                resp.error());
    return out;
  }
  // Bound by non-const reference so that the bundles can be moved out of the map, which is
  // discarded afterwards.
  for (auto& [jid, result] : *resp) {
    if (result.Err) {
      log_->Warnf("Failed to fetch prekey for {}: {}", jid.String(), *result.Err);
    } else {
      out.emplace(jid, std::move(*result.Bundle));
    }
  }
  return out;
}

}  // namespace corvane::prekeys
