/*
 * Opens the database container, takes its first device and makes sure that device has an address
 * before handing both back together. Each step that fails ends the call with its own error.
 */
#include "corvane/testing/device_db.h"

namespace corvane::testing {

base::Result<std::shared_ptr<sqlstore::Container>> OpenContainer(const DeviceDir& dir,
                                                                 const std::string& sub,
                                                                 const base::Clock* clock) {
  auto container =
      sqlstore::Container::New(base::Context::Background(), "sqlite", dir.dbAddress(sub), nullptr);
  if (!container) return base::Fail(container.error());
  if (clock != nullptr) (*container)->SetClock(clock);
  return *container;
}

void MarkPaired(Device& device, const JID& id) {
  device.ID = id;
  device.Account.Details = {1, 2, 3};
  // Each signature is 64 bytes and the key 32; every field gets its own fill byte.
  device.Account.AccountSignature.assign(64, 7);
  device.Account.AccountSignatureKey.assign(32, 8);
  device.Account.DeviceSignature.assign(64, 9);
}

base::Result<DeviceDB> DeviceDB::Open(const DeviceDir& dir, const JID& id, const std::string& sub,
                                      const base::Clock* clock) {
  const auto bg = base::Context::Background();
  auto container = OpenContainer(dir, sub, clock);
  if (!container) return base::Fail(container.error());
  auto device = (*container)->GetFirstDevice(bg);
  if (!device) return base::Fail(device.error());
  // An empty ID marks a device not yet paired. One that has an ID skips this branch, so the `id`
  // argument is then ignored.
  if (!(*device)->ID) {
    MarkPaired(**device, id);
    if (auto st = (*container)->PutDevice(bg, **device); !st) return base::Fail(st.error());
  }
  return DeviceDB{*container, *device};
}

}  // namespace corvane::testing
