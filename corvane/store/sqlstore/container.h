// The SQL-backed device container: opens and upgrades whatsapp.db, creates, loads, saves and
// deletes Device records, binds each saved device to its SQL store, and owns the LID map that
// all its devices share.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/store/store.h"

namespace corvane::sqlstore {

class DB;
class LIDMap;
class Row;

// A key, signature or hash read back with the wrong length.
extern const base::Error kErrIllegalLength;  // "database returned byte array with illegal length"
// PutDevice / DeleteDevice on a device that has no address yet.
extern const base::Error kErrDeviceIDMustBeSet;  // "device JID must be known before accessing database"
// The connection runs without foreign keys, so deleting a device would leave its rows behind.
extern const base::Error kErrForeignKeysNotEnabled;  // "foreign keys are not enabled"

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Opens the database at `address` ("sqlite" is the only dialect) and upgrades its schema.
  static base::Result<std::shared_ptr<Container>> New(const StoreContext& ctx,
                                                      std::string_view dialect,
                                                      std::string_view address,
                                                      std::shared_ptr<Logger> log);
  // Wraps an open database without upgrading it.
  static base::Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<DB> db,
                                                            std::string_view dialect,
                                                            std::shared_ptr<Logger> log);

  // Checks that foreign keys are on and brings the schema to the current version.
  base::Status Upgrade(const StoreContext& ctx);

  base::Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const StoreContext& ctx);
  // The first stored device, or a new unsaved one when none is stored.
  base::Result<std::shared_ptr<Device>> GetFirstDevice(const StoreContext& ctx);
  // New keys, registration id, ADV secret and a signed prekey with id 1; not saved, stores
  // unbound until the first PutDevice.
  base::Result<std::shared_ptr<Device>> NewDevice();

  // Saves the device. An existing row keeps its keys and account data; only the LID, platform,
  // business name, push name, LID migration time and companion nonce are updated.
  base::Status PutDevice(const StoreContext& ctx, Device& device) override;
  // Deletes the device row; the database's cascades remove its other rows.
  base::Status DeleteDevice(const StoreContext& ctx, Device& device) override;

  void Close();

  DB& db() { return *db_; }
  std::shared_ptr<LIDMap> lidMap() { return lids_; }
  // The clock used for buffered-event times (tests set a fake one before creating devices).
  void SetClock(const base::Clock* clock) { clock_ = clock; }

 private:
  Container() = default;
  void initializeDevice(Device& device);
  base::Result<std::shared_ptr<Device>> scanDevice(const Row& row);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<LIDMap> lids_;
  const base::Clock* clock_ = &base::systemClock();
};

// The signed prekey with the given id: a new key pair signed by the identity key (the
// signature covers the public key with its type byte).
base::Result<PreKey> NewSignedPreKey(const KeyPair& identity, std::uint32_t keyID);

}  // namespace corvane::sqlstore
