// Two devices that talk through the Signal binding: the prekey bundle one device publishes, the
// first exchange that establishes a session, and ready-made pairs of peers on SQL or in-memory
// stores. Tests and benchmarks only.
#pragma once

#include <memory>

#include "base/error.h"
#include "corvane/signal/signal.h"
#include "corvane/store/device.h"
#include "corvane/store/memstore.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/types/jid.h"

namespace corvane::testing {

// The addresses the pairs below use.
JID AliceID();  // 111.0:1
JID BobID();    // 222.0:2

// The bundle `device` would publish: its identity, its signed prekey and one unused one-time
// prekey from its prekey store (made when it has none).
base::Result<signal::PreKeyBundle> BundleOf(Device& device);

// Alice processes bob's bundle and sends a prekey message, bob decrypts it and answers, alice
// decrypts the answer: afterwards both hold a session and send normal messages.
base::Status EstablishSession(Device& alice, Device& bob);

// Points the device's identity, session, prekey and sender-key stores at one new in-memory
// store, which is returned so a test can look into it.
std::shared_ptr<MemorySignalStore> UseMemorySignalStores(Device& device);

// A device on in-memory Signal stores, with fresh identity keys and a signed prekey, and the
// address `id`. No database.
base::Result<std::shared_ptr<Device>> NewMemoryDevice(const JID& id);

// Alice and bob, each on their own whatsapp.db in `dir` ("alice" and "bob"), with a session
// established between them.
struct SQLPeers {
  DeviceDB alice;
  DeviceDB bob;
  static base::Result<SQLPeers> Open(const DeviceDir& dir);
};

// Alice and bob on in-memory stores, with a session established between them.
struct MemoryPeers {
  std::shared_ptr<Device> alice;
  std::shared_ptr<Device> bob;
  static base::Result<MemoryPeers> Make();
};

}  // namespace corvane::testing
