/*
 * Prepares pairs of devices that can already exchange encrypted messages. Open and Make differ
 * only in where the devices keep their keys: both create the two devices, then pass them to
 * EstablishSession, which takes bob's bundle from BundleOf and runs one message each way. Errors
 * from any step are passed up, so a returned pair has completed the whole exchange.
 */
#include "corvane/testing/two_peers.h"

#include "corvane/store/sqlstore/container.h"

namespace corvane::testing {

namespace {

base::Context bg() { return base::Context::Background(); }

}  // namespace

JID AliceID() { return NewADJID("111", 0, 1); }
JID BobID() { return NewADJID("222", 0, 2); }

base::Result<signal::PreKeyBundle> BundleOf(Device& device) {
  if (!device.ID) return base::Failf("the device has no address yet");
  // The signature is optional in the record and is dereferenced below, so it has to be checked
  // here.
  if (!device.SignedPreKey.Signature) return base::Failf("the signed prekey is not signed");
  auto preKeys = device.PreKeys->GetOrGenPreKeys(bg(), 1);
  if (!preKeys) return base::Fail(preKeys.error());
  if (preKeys->empty()) return base::Failf("the prekey store gave no prekey");
  const PreKey& pk = preKeys->front();
  signal::PreKeyBundle b;
  b.RegistrationID = device.RegistrationID;
  // The bundle carries just the device number of the address; the caller supplies the full address
  // to ProcessBundle separately.
  b.DeviceID = device.ID->Device;
  b.PreKeyID = pk.KeyID;
  b.PreKeyPub = pk.Keys.Pub;
  b.SignedPreKeyID = device.SignedPreKey.KeyID;
  b.SignedPreKeyPub = device.SignedPreKey.Keys.Pub;
  b.SignedPreKeySignature = *device.SignedPreKey.Signature;
  b.IdentityKey = device.IdentityKey.Pub;
  return b;
}

base::Status EstablishSession(Device& alice, Device& bob) {
  if (!alice.ID || !bob.ID) return base::Failf("both devices need an address");
  const auto aliceAddr = alice.ID->SignalAddress();
  const auto bobAddr = bob.ID->SignalAddress();
  auto bundle = BundleOf(bob);
  if (!bundle) return base::Fail(bundle.error());
  // Processing the bundle gives alice her session with bob, which the Encrypt call below needs.
  if (auto st = signal::ProcessBundle(bg(), alice, bobAddr, *bundle); !st) return st;
  auto first = signal::Encrypt(bg(), alice, bobAddr, base::toBytes("hello"));
  if (!first) return base::Fail(first.error());
  // Bob has no session with alice before this, so her first message must be opened as a prekey
  // message; doing so creates his side.
  auto opened = signal::DecryptPreKeyMessage(bg(), bob, aliceAddr, first->Data);
  if (!opened) return base::Fail(opened.error());
  // The reply is needed too: until alice decrypts an answer from bob, she keeps sending prekey
  // messages.
  auto reply = signal::Encrypt(bg(), bob, aliceAddr, base::toBytes("hi"));
  if (!reply) return base::Fail(reply.error());
  auto answered = signal::DecryptMessage(bg(), alice, bobAddr, reply->Data);
  if (!answered) return base::Fail(answered.error());
  return {};
}

std::shared_ptr<MemorySignalStore> UseMemorySignalStores(Device& device) {
  auto mem = std::make_shared<MemorySignalStore>();
  // The four fields share ownership of one object, so a change made through one store is visible
  // in the returned pointer.
  device.Identities = mem;
  device.Sessions = mem;
  device.PreKeys = mem;
  device.SenderKeys = mem;
  return mem;
}

base::Result<std::shared_ptr<Device>> NewMemoryDevice(const JID& id) {
  auto device = std::make_shared<Device>();
  UseMemorySignalStores(*device);
  auto identity = signal::GenerateKeyPair();
  if (!identity) return base::Fail(identity.error());
  device->IdentityKey = *identity;
  device->RegistrationID = 1234;
  // The identity key must be set by now, because it signs the prekey.
  auto signedPreKey = sqlstore::NewSignedPreKey(device->IdentityKey, 1);
  if (!signedPreKey) return base::Fail(signedPreKey.error());
  device->SignedPreKey = *signedPreKey;
  device->ID = id;
  return device;
}

base::Result<SQLPeers> SQLPeers::Open(const DeviceDir& dir) {
  auto alice = DeviceDB::Open(dir, AliceID(), "alice");
  if (!alice) return base::Fail(alice.error());
  auto bob = DeviceDB::Open(dir, BobID(), "bob");
  if (!bob) return base::Fail(bob.error());
  // The exchange runs on every Open, even when both databases already hold saved devices from an
  // earlier call.
  if (auto st = EstablishSession(*alice->device, *bob->device); !st) return base::Fail(st.error());
  return SQLPeers{std::move(*alice), std::move(*bob)};
}

base::Result<MemoryPeers> MemoryPeers::Make() {
  auto alice = NewMemoryDevice(AliceID());
  if (!alice) return base::Fail(alice.error());
  auto bob = NewMemoryDevice(BobID());
  if (!bob) return base::Fail(bob.error());
  if (auto st = EstablishSession(**alice, **bob); !st) return base::Fail(st.error());
  return MemoryPeers{std::move(*alice), std::move(*bob)};
}

}  // namespace corvane::testing
