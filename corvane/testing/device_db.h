// A device database for tests and benchmarks: a container on a whatsapp.db in a DeviceDir with
// one device saved in it, and the smaller pieces it is made of. Tests only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "corvane/store/device.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/testing/device_dir.h"
#include "corvane/types/jid.h"

namespace corvane::testing {

// A container on the whatsapp.db in `sub` of `dir`, created when missing. `clock`, when given,
// becomes the container's clock and must outlive it.
base::Result<std::shared_ptr<sqlstore::Container>> OpenContainer(
    const DeviceDir& dir, const std::string& sub = ".", const base::Clock* clock = nullptr);

// Gives a fresh device the address `id` and a placeholder account identity (the four signed
// fields pairing would fill), which is all PutDevice needs to accept it. Saves nothing.
void MarkPaired(Device& device, const JID& id);

struct DeviceDB {
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<Device> device;

  // Opens the whatsapp.db in `sub` of `dir` (created when missing) and takes its first device;
  // a database without one gets a new device, paired as `id` by MarkPaired and saved. A device
  // already saved is returned as it is, so reopening the same `sub` gives back the same keys
  // and sessions. `clock`, when given, is the container's clock (set before the device is made,
  // so its stores use it too) and must outlive the container.
  static base::Result<DeviceDB> Open(const DeviceDir& dir, const JID& id,
                                     const std::string& sub = ".",
                                     const base::Clock* clock = nullptr);

  // The device's own Signal address.
  SignalProtocolAddress address() const { return device->ID->SignalAddress(); }
};

}  // namespace corvane::testing
