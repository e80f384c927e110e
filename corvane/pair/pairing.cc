// The server's pairing requests and the checks of the account's signed identity of this device.
#include "corvane/pair/pairing.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/encoding.h"
#include "corvane/binary/attrs.h"
#include "corvane/proto/adv.pb.h"
#include "corvane/signal/xeddsa.h"
#include "corvane/util/hashutil.h"

namespace corvane::pair {

// handlePair returns these four sentinels unwrapped, and finishPair hands them on in the PairError
// event, so a handler can tell the cause by identity and need not compare texts.
const base::Error kErrInvalidHMAC =
    base::Error::Sentinel("invalid device identity HMAC in pair success message");
const base::Error kErrInvalidDeviceSignature =
    base::Error::Sentinel("invalid device signature in pair success message");
const base::Error kErrPrePairRejected =
    base::Error::Sentinel("local PrePairCallback rejected pairing");
const base::Error kErrInvalidDeviceAddress =
    base::Error::Sentinel("invalid device address in pair success message");

namespace {

namespace pb = corvane::proto;

// Protobuf reports failure as a bare false. These two give such a failure a cause to put inside
// the pairing error.
const base::Error kErrProtoDecode = base::Error::Sentinel("protobuf did not decode");
const base::Error kErrProtoEncode = base::Error::Sentinel("protobuf did not encode");

constexpr int kPairErrorUnauthorized = 401;
// A well-formed request from the server that clashes with the device's state: the device is
// linked already. Not 400 (nothing in it is malformed) nor 401/403 (it did come from the
// server); 409 is the conflict with the current state of the resource, as in HTTP and in
// XMPP's <conflict/>.
constexpr int kPairErrorConflict = 409;
constexpr int kPairErrorInternal = 500;
constexpr std::string_view kAlreadyLinked = "already-linked";
constexpr std::string_view kHMACMismatch = "hmac-mismatch";
constexpr std::string_view kSignatureMismatch = "signature-mismatch";
constexpr std::string_view kInternalError = "internal-error";

// The server's address has an empty user part. HandleIQ compares the sender with this value, and
// the replies are addressed to it.
JID serverAddress() { return NewJID("", DefaultUserServer); }

// The numbers are the positions of the alternatives in NodeContent, so a change of their order
// must be repeated here. Used for log text only.
std::string contentTypeName(const NodeContent& c) {
  switch (c.index()) {
    case 0: return "nothing";
    case 1: return "nodes";
    case 2: return "bytes";
    default: return "text";
  }
}

// Copies a field only if the message has it. An absent one keeps the default of the event struct
// and is not overwritten with protobuf's own default.
events::ClientPairingProps propsOf(const pb::ClientPairingProps& p) {
  events::ClientPairingProps out;
  if (p.has_ischatdblidmigrated()) out.IsChatDbLidMigrated = p.ischatdblidmigrated();
  if (p.has_issyncdpurelidsession()) out.IsSyncdPureLidSession = p.issyncdpurelidsession();
  if (p.has_issyncdsnapshotrecoveryenabled()) {
    out.IsSyncdSnapshotRecoveryEnabled = p.issyncdsnapshotrecoveryenabled();
  }
  if (p.has_ishsthumbnailsyncenabled()) out.IsHsThumbnailSyncEnabled = p.ishsthumbnailsyncenabled();
  if (p.has_subscriptionsyncpayload()) {
    const auto& b = p.subscriptionsyncpayload();
    out.SubscriptionSyncPayload = base::Bytes(b.begin(), b.end());
  }
  return out;
}

}  // namespace

// What one "pair-success" request carried.
struct Pairing::Scan {
  // Sent back as the id of either the confirmation or the error reply, so that the server can
  // match it to its request.
  std::string RequestID;
  base::Bytes DeviceIdentity;
  std::string BusinessName;
  JID ID;
  JID LID;
  std::string Platform;
  events::ClientPairingProps Props;
};

Pairing::Pairing(ClientPort& client) : client_(client), log_(client.log()) {}

Pairing::~Pairing() { Close(); }

// Takes the same lock as the swap in HandleCompanionRegRefresh and returns a copy, so a caller
// never sees a half-replaced secret and can go on working with it after the lock is gone.
std::array<std::uint8_t, 32> Pairing::advSecret() const {
  base::MutexLock lock(advMu_);
  return client_.device()->AdvSecretKey;
}

bool Pairing::HandleIQ(const base::Context& ctx, const Node& node) {
  const auto children = node.GetChildren();
  const auto from = node.AttrGetter().OptionalJID("from");
  if (children.size() != 1 || !from || *from != serverAddress()) return false;
  const std::string& tag = children[0].Tag;
  if (tag != "pair-device" && tag != "pair-success") return false;
  // Linking is for a fresh device. On a linked one a pairing request would clear the flag that
  // lets its next login through (or, failing its checks, disconnect it for good): one stanza
  // would keep the device offline until the program restarts. Its record and connection stay
  // as they are; only a logout starts linking again.
  if (const auto linked = client_.device()->ID) {
    log_->Warnf("Refusing {} request: this device is already linked as {}", tag,
                linked->String());
    sendPairError(ctx, node.AttrGetter().OptionalString("id"), kPairErrorConflict,
                  std::string(kAlreadyLinked));
    return true;
  }
  if (tag == "pair-device") {
    handlePairDevice(ctx, node);
  } else {
    handlePairSuccess(ctx, node);
  }
  return true;
}

void Pairing::handlePairDevice(const base::Context& ctx, const Node& node) {
  // A new round of codes means that this device is not paired, whatever an earlier attempt left
  // behind.
  client_.clearPaired();
  auto ag = node.AttrGetter();
  const Node ack{.Tag = "iq",
                 .Attrs = {{"to", ag.OptionalJIDOrEmpty("from")},
                           {"id", ag.OptionalString("id")},
                           {"type", std::string("result")}}};
  // A failed acknowledgement is only logged. The codes are built and dispatched regardless.
  if (auto st = client_.SendNode(ctx, ack); !st) {
    log_->Errorf("Failed to send acknowledgement for pair-device request: {}", st.error());
  }

  auto device = client_.device();
  std::string clientType = QRClientTypeOverride;
  // The override wins. Without one the type is derived from the client payload, and if no payload
  // can be had, from empty strings, so that a code can still be made.
  if (clientType.empty()) {
    auto payload = client_.clientPayload();
    clientType = payload ? QRClientTypeOfPayload("", *payload) : QRClientType("", "", "");
  }
  // Read once before the loop, so the codes of one batch share a secret even if it is rotated
  // meanwhile. The index i in the warnings counts skipped children too.
  const auto adv = advSecret();
  events::QR qr;
  const auto refs = node.GetChildren()[0].GetChildren();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.Tag != "ref") {
      log_->Warnf("pair-device node contains unexpected child tag {} at index {}", child.Tag, i);
      continue;
    }
    const auto* ref = std::get_if<base::Bytes>(&child.Content);
    if (!ref) {
      log_->Warnf("pair-device node contains unexpected child content type {} at index {}",
                  contentTypeName(child.Content), i);
      continue;
    }
    // One code for each usable ref. The codes differ in the ref alone; the keys, the secret and
    // the client type are the same throughout.
    qr.Codes.push_back(MakeQRText(client_.service(),
                                  std::string_view(reinterpret_cast<const char*>(ref->data()),
                                                   ref->size()),
                                  device->NoiseKey.Pub, device->IdentityKey.Pub, adv, clientType));
  }
  client_.DispatchEvent(qr);
}

void Pairing::handlePairSuccess(const base::Context& ctx, const Node& node) {
  auto ag = node.AttrGetter();
  const auto [t, hasTime] = ag.GetInt64("t", Presence::kOptional);
  // A missing, zero or negative time is ignored, so a bad value cannot shift the server clock that
  // sendSessionMarker uses later.
  if (hasTime && t > 0) client_.updateServerTime(t);
  Scan scan;
  scan.RequestID = ag.OptionalString("id");

  const Node& ps = node.GetChildren()[0];
  // Absent children leave their fields empty without an error here. The checks in handlePair
  // decide what is required: an empty JID, for example, ends there in kErrInvalidDeviceAddress.
  if (const auto id = ps.GetOptionalChildByTag("device-identity"); id.found) {
    if (const auto* b = std::get_if<base::Bytes>(&id.node.Content)) scan.DeviceIdentity = *b;
  }
  if (const auto biz = ps.GetOptionalChildByTag("biz"); biz.found) {
    scan.BusinessName = biz.node.AttrGetter().OptionalString("name");
  }
  if (const auto dev = ps.GetOptionalChildByTag("device"); dev.found) {
    auto dag = dev.node.AttrGetter();
    scan.ID = dag.OptionalJIDOrEmpty("jid");
    scan.LID = dag.OptionalJIDOrEmpty("lid");
  }
  if (const auto plat = ps.GetOptionalChildByTag("platform"); plat.found) {
    scan.Platform = plat.node.AttrGetter().OptionalString("name");
  }
  if (const auto props = ps.GetOptionalChildByTag("client-props"); props.found) {
    pb::ClientPairingProps p;
    const auto* b = std::get_if<base::Bytes>(&props.node.Content);
    if (b && p.ParseFromArray(b->data(), static_cast<int>(b->size()))) {
      scan.Props = propsOf(p);
    } else {
      // The client properties are informative and no part of the checks, so pairing continues with
      // defaults when they cannot be read.
      log_->Warnf("Failed to parse client pairing props: {}", kErrProtoDecode);
    }
  }
  // The job owns the scan, because node belongs to the caller and may be gone when the job runs.
  // It also captures this, so the Pairing has to outlive the jobs it spawned. If spawn refuses,
  // the server gets no reply.
  if (!client_.spawn([this, ctx, scan = std::move(scan)] { finishPair(ctx, scan); })) {
    log_->Warnf("Client is closing, pair-success not handled");
  }
}

void Pairing::finishPair(const base::Context& ctx, const Scan& scan) {
  auto st = handlePair(ctx, scan);
  if (!st) {
    log_->Errorf("Failed to pair device: {}", st.error());
    // Disconnects before the event goes out, so a handler of PairError finds the connection
    // already being closed. The event repeats what the scan carried, even though none of it was
    // accepted.
    client_.Disconnect();
    client_.DispatchEvent(events::PairError{.ID = scan.ID,
                                            .LID = scan.LID,
                                            .BusinessName = scan.BusinessName,
                                            .Platform = scan.Platform,
                                            .Props = scan.Props,
                                            .Error = st.error()});
    return;
  }
  log_->Infof("Successfully paired {}", scan.ID.String());
  // The marker goes out in its own job, so a slow send does not hold up the PairSuccess event.
  // Being refused is no reason to fail a completed pairing.
  if (!client_.spawn([this] { sendSessionMarker(); })) {
    log_->Debugf("Client is closing, session marker not sent");
  }
  client_.DispatchEvent(events::PairSuccess{.ID = scan.ID,
                                            .LID = scan.LID,
                                            .BusinessName = scan.BusinessName,
                                            .Platform = scan.Platform,
                                            .Props = scan.Props});
}

void Pairing::sendPairError(const base::Context& ctx, const std::string& id, int code,
                            const std::string& text) {
  const Node n{.Tag = "iq",
               .Attrs = {{"to", serverAddress()}, {"type", std::string("error")}, {"id", id}},
               .Content = std::vector<Node>{Node{
                   .Tag = "error",
                   .Attrs = {{"code", static_cast<std::int64_t>(code)}, {"text", text}}}}};
  // Only logged, so that the caller can return the error that led here and not a later send
  // failure.
  if (auto st = client_.SendNode(ctx, n); !st) {
    log_->Errorf("Failed to send pair error node: {}", st.error());
  }
}

base::Status Pairing::handlePair(const base::Context& ctx, const Scan& scan) {
  auto device = client_.device();
  auto internal = [&] {
    sendPairError(ctx, scan.RequestID, kPairErrorInternal, std::string(kInternalError));
  };

  pb::ADVSignedDeviceIdentityHMAC container;
  if (!container.ParseFromArray(scan.DeviceIdentity.data(),
                                static_cast<int>(scan.DeviceIdentity.size()))) {
    internal();
    return base::Fail(MakePairProtoError(
        "failed to parse device identity container in pair success message", kErrProtoDecode));
  }

  const bool hostedAccount = container.accounttype() == pb::HOSTED;
  const auto adv = advSecret();
  const auto mac = hashutil::HMACSHA256(
      adv, hostedAccount
               ? base::concat({kHostedSignaturePrefix, base::asBytes(container.details())})
               : base::concat({base::asBytes(container.details())}));
  if (container.hmac().size() != mac.size() ||
      CRYPTO_memcmp(container.hmac().data(), mac.data(), mac.size()) != 0) {
    log_->Warnf("Invalid HMAC from pair success message");
    sendPairError(ctx, scan.RequestID, kPairErrorUnauthorized, std::string(kHMACMismatch));
    return base::Fail(kErrInvalidHMAC);
  }

  pb::ADVSignedDeviceIdentity signedIdentity;
  if (!signedIdentity.ParseFromString(container.details())) {
    internal();
    return base::Fail(MakePairProtoError(
        "failed to parse signed device identity in pair success message", kErrProtoDecode));
  }
  pb::ADVDeviceIdentity details;
  if (!details.ParseFromString(signedIdentity.details())) {
    internal();
    return base::Fail(MakePairProtoError(
        "failed to parse device identity details in pair success message", kErrProtoDecode));
  }

  const auto& identityPub = device->IdentityKey.Pub;
  const auto& accountKey = signedIdentity.accountsignaturekey();
  const auto& accountSig = signedIdentity.accountsignature();
  const auto accountPrefix =
      details.devicetype() == pb::HOSTED ? kHostedSignaturePrefix : kAccountSignaturePrefix;
  if (accountKey.size() != 32 || accountSig.size() != xeddsa::kSignatureSize ||
      !xeddsa::Verify(
          base::asBytes(accountKey),
          base::concat({accountPrefix, base::asBytes(signedIdentity.details()), identityPub}),
          base::asBytes(accountSig))) {
    sendPairError(ctx, scan.RequestID, kPairErrorUnauthorized, std::string(kSignatureMismatch));
    return base::Fail(kErrInvalidDeviceSignature);
  }

  auto deviceSig =
      xeddsa::Sign(device->IdentityKey.Priv,
                   base::concat({kDeviceSignaturePrefix, base::asBytes(signedIdentity.details()),
                                 identityPub, base::asBytes(accountKey)}));
  if (!deviceSig) {
    internal();
    return base::Fail(base::Wrapf(deviceSig.error(), "failed to sign device identity: {}",
                                  deviceSig.error()));
  }
  signedIdentity.set_devicesignature(std::string(deviceSig->begin(), deviceSig->end()));

  if (PrePairCallback && !PrePairCallback(scan.ID, scan.Platform, scan.BusinessName)) {
    internal();
    return base::Fail(kErrPrePairRejected);
  }

  ADVSignedDeviceIdentity account{
      .Details = base::Bytes(signedIdentity.details().begin(), signedIdentity.details().end()),
      .AccountSignatureKey = base::Bytes(accountKey.begin(), accountKey.end()),
      .AccountSignature = base::Bytes(accountSig.begin(), accountSig.end()),
      .DeviceSignature = base::Bytes(deviceSig->begin(), deviceSig->end())};
  keys::Key mainDeviceKey{};
  std::copy(accountKey.begin(), accountKey.end(), mainDeviceKey.begin());
  JID mainDevice = scan.LID.ToNonAD();
  mainDevice.Device = 0;

  signedIdentity.clear_accountsignaturekey();
  std::string selfSigned;
  if (!signedIdentity.SerializeToString(&selfSigned)) {
    internal();
    return base::Fail(
        MakePairProtoError("failed to marshal self-signed device identity", kErrProtoEncode));
  }

  // A verified identity for addresses the client cannot log in as would leave a device that is
  // stored but never connects.
  if (scan.ID.User.empty() || scan.ID.Server != DefaultUserServer || scan.LID.User.empty() ||
      scan.LID.Server != HiddenUserServer) {
    internal();
    return base::Fail(kErrInvalidDeviceAddress);
  }

  device->ID = scan.ID;
  device->LID = scan.LID;
  device->Account = account;
  device->BusinessName = scan.BusinessName;
  device->Platform = scan.Platform;
  if (auto st = device->Container->PutDevice(ctx, *device); !st) {
    device->ID.reset();
    device->LID = JID{};
    device->Account = {};
    device->BusinessName.clear();
    device->Platform.clear();
    internal();
    return base::Fail(MakePairDatabaseError("failed to save device store", st.error()));
  }

  if (auto st = device->LIDs->PutLIDMapping(ctx, scan.LID.ToNonAD(), scan.ID.ToNonAD()); !st) {
    log_->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", scan.LID.ToNonAD().String(),
                 scan.ID.ToNonAD().String(), st.error());
  }

  auto deleteDevice = [&] {
    if (auto st = device->Delete(ctx); !st) {
      log_->Errorf("Failed to delete device after failed pairing: {}", st.error());
    }
  };
  if (auto st = device->Identities->PutIdentity(ctx, mainDevice.SignalAddress().String(),
                                                mainDeviceKey);
      !st) {
    deleteDevice();
    internal();
    return base::Fail(MakePairDatabaseError("failed to store main device identity", st.error()));
  }

  client_.markPaired();

  const Node confirm{
      .Tag = "iq",
      .Attrs = {{"to", serverAddress()}, {"type", std::string("result")}, {"id", scan.RequestID}},
      .Content = std::vector<Node>{Node{
          .Tag = "pair-device-sign",
          .Content = std::vector<Node>{Node{
              .Tag = "device-identity",
              .Attrs = {{"key-index", static_cast<std::int64_t>(details.keyindex())}},
              .Content = base::Bytes(selfSigned.begin(), selfSigned.end())}}}}};
  if (auto st = client_.SendNode(ctx, confirm); !st) {
    deleteDevice();
    client_.clearPaired();
    return base::Fail(
        base::Wrapf(st.error(), "failed to send pairing confirmation: {}", st.error()));
  }
  return {};
}

void Pairing::sendSessionMarker() {
  const std::int64_t nowMs = client_.timers().wallNow().unixNanos() / 1'000'000;
  const std::int64_t offsetMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(client_.serverTimeOffset()).count();
  // The remainder of a negative number is negative in C++, so the week is added and the remainder
  // taken again. A sum of -1 gives -1, then kWeekMs - 1, which stays; a sum of 5 gives 5. The
  // result lies in 0 to kWeekMs - 1.
  const std::int64_t id = ((nowMs + offsetMs + kSessionMarkerShiftMs) % kWeekMs + kWeekMs) % kWeekMs;
  const Node marker{.Tag = "ib",
                    .Content = std::vector<Node>{Node{
                        .Tag = "unified_session", .Attrs = {{"id", std::to_string(id)}}}}};
  if (auto st = client_.SendNode(client_.backgroundContext(), marker); !st) {
    log_->Debugf("Failed to send unified_session telemetry: {}", st.error());
  }
}

void Pairing::HandleCompanionRegRefresh(const base::Context&, const Node& node) {
  if (!node.GetOptionalChildByTag("companion_reg_refresh").found &&
      !node.GetOptionalChildByTag("pair-device-rotate-qr").found) {
    log_->Warnf("Unrecognized companion reg refresh notification: {}", node.String());
    return;
  }
  std::array<std::uint8_t, 32> fresh{};
  // RAND_bytes returns 1 on success. Otherwise the old secret stays in use and no event is sent,
  // so a buffer of zeros never becomes the secret.
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    log_->Errorf("Failed to make a new ADV secret");
    return;
  }
  std::array<std::uint8_t, 32> old{};
  {
    // Reading the old secret and writing the new one under one lock keeps the pair in the event
    // consistent when two refreshes overlap. The event is dispatched after the lock is released,
    // so a handler that leads back to advSecret cannot block on it.
    base::MutexLock lock(advMu_);
    auto device = client_.device();
    old = device->AdvSecretKey;
    device->AdvSecretKey = fresh;
  }
  client_.DispatchEvent(
      events::RotateADVSecret{.OldSecret = base::base64Encode(old), .NewSecret = base::base64Encode(fresh)});
}

}  // namespace corvane::pair
