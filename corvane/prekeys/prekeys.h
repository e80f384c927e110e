// One-time prekeys: keeping enough of this device's on the server (uploading a batch when the
// count runs low), and fetching other devices' prekey bundles to start sessions with them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/timers.h"
#include "corvane/binary/node.h"
#include "corvane/iq/requester.h"
#include "corvane/log.h"
#include "corvane/signal/signal.h"
#include "corvane/store/device.h"

namespace corvane::prekeys {

inline constexpr int kMinPreKeyCount = 5;
inline constexpr std::uint32_t kWantedPreKeyCount = 50;
inline constexpr std::uint32_t kInitialPreKeyCount = 812;
// No new batch within this time of the last upload while the server still has kWantedPreKeyCount.
inline constexpr std::chrono::minutes kUploadGuard{10};

// The signature of a prekey by the identity key: over 05 followed by the prekey's public key.
base::Result<xeddsa::Signature> Sign(const KeyPair& identity, const PreKey& preKey);
// A new key pair with `keyID`, signed by `identity`.
base::Result<PreKey> CreateSignedPreKey(const KeyPair& identity, std::uint32_t keyID);

// A bundle, or why the server could not give one, per device address.
struct BundleResult {
  std::optional<signal::PreKeyBundle> Bundle;
  std::optional<base::Error> Err;
};

// A prekey node ("key" or "skey") read into a PreKey; `signed` also requires the signature.
base::Result<PreKey> NodeToPreKey(const Node& node, bool isSigned);
// One "user" node of a bundle answer.
base::Result<signal::PreKeyBundle> NodeToPreKeyBundle(std::uint32_t deviceID, const Node& node);
// The "key" node of an upload.
Node PreKeyToNode(const PreKey& key);

class Manager {
 public:
  // `device` and `timers` must outlive the manager; `requests` too.
  Manager(Requester& requests, std::shared_ptr<Device> device, std::shared_ptr<Logger> log,
          base::Timers& timers);

  // The number of one-time prekeys the server still holds for this device.
  base::Result<int> GetServerPreKeyCount(const base::Context& ctx);
  // Uploads a batch (kInitialPreKeyCount when `initial`, else kWantedPreKeyCount), unless one
  // went up within kUploadGuard and the server still holds kWantedPreKeyCount. Failures are
  // logged; nothing is retried.
  void UploadPreKeys(const base::Context& ctx, bool initial);
  // After a login: compares the database and server counts and uploads when either is low.
  void CheckAfterLogin(const base::Context& ctx);
  // An "encrypt" notification of the server with a "count" child.
  void HandleCountNotification(const base::Context& ctx, const Node& notification);

  // Bundles for `addresses`. The request's own failure is the error; per-device failures are in
  // the map.
  base::Result<std::map<JID, BundleResult>> FetchPreKeys(const base::Context& ctx,
                                                         const std::vector<JID>& addresses);
  // The bundles that could be fetched; failures are logged and left out.
  std::map<JID, signal::PreKeyBundle> FetchPreKeysNoError(const base::Context& ctx,
                                                          const std::vector<JID>& addresses);

  // Set after the first successful upload of this manager.
  const base::Event& PreKeysUploaded() const { return uploaded_; }

 private:
  Requester& requests_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Logger> log_;
  base::Timers& timers_;

  base::Mutex uploadPreKeysLock_;
  std::optional<base::SteadyTime> lastPreKeyUpload_ GUARDED_BY(uploadPreKeysLock_);
  base::Event uploaded_;
};

}  // namespace corvane::prekeys
