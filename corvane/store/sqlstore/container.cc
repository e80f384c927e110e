/*
 * Stores linked devices as rows of corvane_device in SQLite and turns those rows back into Device
 * objects. New opens the database, checks that foreign keys are on and upgrades it; the devices a
 * container yields share its database, logger and LID map. Loading a row binds the per-device
 * stores at once, because the address is known. A new device gets keys but no address, so it stays
 * unbound until the first successful PutDevice writes its row. The container must be owned by a
 * shared_ptr, since devices keep a pointer back to it.
 */
#include "corvane/store/sqlstore/container.h"

#include <cstring>

#include <openssl/rand.h>

#include "corvane/signal/signal.h"
#include "corvane/store/sqlstore/db.h"
#include "corvane/store/sqlstore/lidmap.h"
#include "corvane/store/sqlstore/sqlstore.h"
#include "corvane/store/sqlstore/upgrade.h"

namespace corvane::sqlstore {

const base::Error kErrIllegalLength =
    base::Error::Sentinel("database returned byte array with illegal length");
const base::Error kErrDeviceIDMustBeSet =
    base::Error::Sentinel("device JID must be known before accessing database");
const base::Error kErrForeignKeysNotEnabled = base::Error::Sentinel("foreign keys are not enabled");

namespace {

// The order is a contract: scanDevice reads these columns by position, 0 for jid to 18 for
// companion_meta_nonce, and PutDevice lists its arguments in the same order. A new column needs
// changes in both and in the placeholder count of 19.
constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
    "adv_device_sig, platform, business_name, push_name, facebook_uuid, lid_migration_ts, "
    "companion_meta_nonce";

std::string uuidText(const UUID& u) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[u[i] >> 4]);
    out.push_back(hex[u[i] & 15]);
  }
  return out;
}

// Reads a UUID column written as text (with or without dashes) or as 16 raw bytes.
base::Result<UUID> parseUUID(const SQLValue& v) {
  UUID out{};
  // NULL reads as the all-zero UUID, the counterpart of PutDevice writing NULL for a zero one.
  if (std::holds_alternative<std::monostate>(v)) return out;
  // A blob of 16 bytes is the raw value. A blob of another size falls through and is read as text,
  // for example 36 bytes holding the dashed form.
  if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&v); b && b->size() == out.size()) {
    std::memcpy(out.data(), b->data(), out.size());
    return out;
  }
  std::string text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&v)) {
    text.assign(b->begin(), b->end());
  } else {
    return base::Failf("facebook_uuid is not text");
  }
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  auto bytes = base::hexDecode(digits);
  if (!bytes || bytes->size() != out.size()) return base::Failf("invalid UUID {:?}", text);
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

bool isZero(const UUID& u) {
  for (auto b : u) {
    if (b != 0) return false;
  }
  return true;
}

base::Result<KeyPair> keyPairFromColumn(const base::Bytes& priv) {
  if (priv.size() != keys::kKeySize) return base::Fail(kErrIllegalLength);
  return keys::NewKeyPairFromPrivateKey(priv);
}

}  // namespace

base::Result<PreKey> NewSignedPreKey(const KeyPair& identity, std::uint32_t keyID) {
  auto kp = signal::GenerateKeyPair();
  if (!kp) return base::Fail(kp.error());
  // The signature covers the serialized public key and is made with the identity's private key, so
  // a signed prekey is valid only with the identity it was made for.
  auto sig = signal::Sign(identity.Priv, signal::SerializePublicKey(kp->Pub));
  if (!sig) return base::Fail(sig.error());
  return PreKey{*kp, keyID, *sig};
}

base::Result<std::shared_ptr<Container>> Container::New(const StoreContext& ctx,
                                                        std::string_view dialect,
                                                        std::string_view address,
                                                        std::shared_ptr<Logger> log) {
  if (dialect != "sqlite") return base::Failf("unsupported database dialect {:?}", dialect);
  auto db = DB::Open(address);
  if (!db) {
    return base::Fail(base::Wrapf(db.error(), "failed to open database: {}", db.error()));
  }
  auto container = NewWithDB(*db, dialect, std::move(log));
  if (!container) return container;
  // The database was opened by this function and the caller gets only an error, so it is closed
  // here when the upgrade fails.
  if (auto st = (*container)->Upgrade(ctx); !st) {
    (*db)->Close();
    return base::Fail(base::Wrapf(st.error(), "failed to upgrade database: {}", st.error()));
  }
  return container;
}

base::Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<DB> db,
                                                              std::string_view dialect,
                                                              std::shared_ptr<Logger> log) {
  if (dialect != "sqlite") return base::Failf("unsupported database dialect {:?}", dialect);
  // Upgrade dereferences log_, so a null logger is replaced. Upgrade itself is not run here; a
  // caller of NewWithDB has to do that.
  if (!log) log = noopLogger();
  // A shared_ptr must own the object from the start: initializeDevice and NewDevice call
  // shared_from_this, which throws without an owner.
  std::shared_ptr<Container> c(new Container());
  c->db_ = std::move(db);
  c->log_ = std::move(log);
  c->lids_ = std::make_shared<LIDMap>(c->db_, c->log_);
  return c;
}

base::Status Container::Upgrade(const StoreContext& ctx) {
  std::optional<std::int64_t> foreignKeys;
  auto st = db_->Query(ctx, "PRAGMA foreign_keys", {}, [&](const Row& row) -> base::Status {
    foreignKeys = row.integer(0);
    return {};
  });
  if (!st) {
    return base::Fail(
        base::Wrapf(st.error(), "failed to check if foreign keys are enabled: {}", st.error()));
  }
  if (!foreignKeys) {
    return base::Fail(base::Errorf("failed to check if foreign keys are enabled: no answer"));
  }
  if (*foreignKeys == 0) return base::Fail(kErrForeignKeysNotEnabled);
  return upgradeDatabase(ctx, *db_, *log_);
}

void Container::initializeDevice(Device& device) {
  // The ID must be set before this call: it is dereferenced unchecked, and the SQL store is bound
  // to that address.
  auto store = std::make_shared<SQLStore>(db_, lids_, log_, clock_, device.ID->String());
  device.SetPerDeviceStores(store);
  device.LIDs = lids_;
  device.Container = shared_from_this();
  device.Initialized = true;
}

base::Result<std::shared_ptr<Device>> Container::scanDevice(const Row& row) {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "failed to scan session: {}", e));
  };
  auto d = std::make_shared<Device>();
  d->Log = log_;
  JID id;
  if (auto st = id.Scan(row.value(0)); !st) return fail(st.error());
  if (id.IsZero()) return fail(base::Errorf("device row without address"));
  d->ID = id;
  if (auto st = d->LID.Scan(row.value(1)); !st) return fail(st.error());
  std::int64_t regID = row.integer(2);
  // SQLite integers have 64 bits. Without the range check, 4294967296 would be cut to 0 by the
  // cast.
  if (regID < 0 || regID > 0xFFFFFFFFLL) return fail(base::Errorf("registration id out of range"));
  d->RegistrationID = static_cast<std::uint32_t>(regID);

  base::Bytes noise = row.blob(3), identity = row.blob(4), signedPre = row.blob(5);
  base::Bytes sig = row.blob(7);
  // Lengths are checked before anything is copied; the memcpy of the signature below relies on it.
  if (noise.size() != 32 || identity.size() != 32 || signedPre.size() != 32 ||
      sig.size() != xeddsa::kSignatureSize) {
    return base::Fail(kErrIllegalLength);
  }
  // Only private keys are stored, so each public key is derived again here.
  auto noiseKP = keyPairFromColumn(noise);
  auto identityKP = keyPairFromColumn(identity);
  auto signedKP = keyPairFromColumn(signedPre);
  if (!noiseKP) return fail(noiseKP.error());
  if (!identityKP) return fail(identityKP.error());
  if (!signedKP) return fail(signedKP.error());
  d->NoiseKey = *noiseKP;
  d->IdentityKey = *identityKP;
  d->SignedPreKey.Keys = *signedKP;
  std::int64_t spkID = row.integer(6);
  if (spkID < 0 || spkID > 0xFFFFFFFFLL) return fail(base::Errorf("signed prekey id out of range"));
  d->SignedPreKey.KeyID = static_cast<std::uint32_t>(spkID);
  xeddsa::Signature s{};
  std::memcpy(s.data(), sig.data(), s.size());
  d->SignedPreKey.Signature = s;

  base::Bytes adv = row.blob(8);
  if (adv.size() != d->AdvSecretKey.size()) return base::Fail(kErrIllegalLength);
  std::memcpy(d->AdvSecretKey.data(), adv.data(), adv.size());
  d->Account.Details = row.blob(9);
  d->Account.AccountSignature = row.blob(10);
  d->Account.AccountSignatureKey = row.blob(11);
  d->Account.DeviceSignature = row.blob(12);
  d->Platform = row.text(13);
  d->BusinessName = row.text(14);
  d->PushName = row.text(15);
  auto uuid = parseUUID(row.value(16));
  if (!uuid) return fail(uuid.error());
  d->FacebookUUID = *uuid;
  d->LIDMigrationTimestamp = row.integer(17);
  d->CompanionMetaNonce = row.text(18);
  initializeDevice(*d);
  return d;
}

base::Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(
    const StoreContext& ctx) {
  std::vector<std::shared_ptr<Device>> devices;
  auto st = db_->Query(ctx, fmt::format("SELECT {} FROM corvane_device", kDeviceColumns), {},
                       [&](const Row& row) -> base::Status {
                         auto d = scanDevice(row);
                         if (!d) return base::Fail(d.error());
                         devices.push_back(std::move(*d));
                         return {};
                       });
  if (!st) return base::Fail(st.error());
  return devices;
}

base::Result<std::shared_ptr<Device>> Container::GetFirstDevice(const StoreContext& ctx) {
  auto devices = GetAllDevices(ctx);
  if (!devices) return base::Fail(devices.error());
  // The query has no ORDER BY, so with several devices the first is whichever row the database
  // returns first. With none, the new device is unsaved.
  if (devices->empty()) return NewDevice();
  return devices->front();
}

// Nothing is written to the database here. ID and the per-device stores stay unset, so those store
// fields must not be used until PutDevice has bound them.
base::Result<std::shared_ptr<Device>> Container::NewDevice() {
  auto d = std::make_shared<Device>();
  d->Log = log_;
  auto noise = signal::GenerateKeyPair();
  if (!noise) return base::Fail(noise.error());
  auto identity = signal::GenerateKeyPair();
  if (!identity) return base::Fail(identity.error());
  d->NoiseKey = *noise;
  d->IdentityKey = *identity;
  std::uint32_t regID = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&regID), sizeof regID) != 1 ||
      RAND_bytes(d->AdvSecretKey.data(), static_cast<int>(d->AdvSecretKey.size())) != 1) {
    return base::Failf("secure random source failed");
  }
  d->RegistrationID = regID;
  auto spk = NewSignedPreKey(d->IdentityKey, 1);
  if (!spk) return base::Fail(spk.error());
  d->SignedPreKey = *spk;
  d->Container = shared_from_this();
  d->LIDs = lids_;
  return d;
}

base::Status Container::PutDevice(const StoreContext& ctx, Device& d) {
  if (!d.ID || d.ID->IsZero()) return base::Fail(kErrDeviceIDMustBeSet);
  // Signature is optional and is dereferenced below.
  if (!d.SignedPreKey.Signature) return base::Failf("signed prekey has no signature");
  std::string jid = d.ID->String();
  auto lid = d.LID.Value();
  std::optional<std::string> uuid;
  if (!isZero(d.FacebookUUID)) uuid = uuidText(d.FacebookUUID);
  const auto& sig = *d.SignedPreKey.Signature;
  Args args{jid,
            lid ? Arg(*lid) : Arg(nullptr),
            static_cast<std::int64_t>(d.RegistrationID),
            Blob{d.NoiseKey.Priv},
            Blob{d.IdentityKey.Priv},
            Blob{d.SignedPreKey.Keys.Priv},
            static_cast<std::int64_t>(d.SignedPreKey.KeyID),
            Blob{sig},
            Blob{d.AdvSecretKey},
            Blob{d.Account.Details},
            Blob{d.Account.AccountSignature},
            Blob{d.Account.AccountSignatureKey},
            Blob{d.Account.DeviceSignature},
            d.Platform,
            d.BusinessName,
            d.PushName,
            uuid ? Arg(*uuid) : Arg(nullptr),
            d.LIDMigrationTimestamp,
            d.CompanionMetaNonce};
  // For a jid that already exists, only lid, platform, the two names, the migration time and the
  // nonce are updated. Keys, registration id, account data and UUID keep the values of the first
  // insert, even if the Device holds others.
  auto res = db_->Exec(
      ctx,
      fmt::format("INSERT INTO corvane_device ({}) VALUES ({}) "
                  "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                  "business_name=excluded.business_name, push_name=excluded.push_name, "
                  "lid_migration_ts=excluded.lid_migration_ts, "
                  "companion_meta_nonce=excluded.companion_meta_nonce",
                  kDeviceColumns, placeholders(19)),
      args);
  if (!res) return base::Fail(res.error());
  // Binding after the insert means a failed first save leaves the device unbound. Later saves skip
  // it and keep the current stores.
  if (!d.Initialized) initializeDevice(d);
  return {};
}

base::Status Container::DeleteDevice(const StoreContext& ctx, Device& d) {
  if (!d.ID || d.ID->IsZero()) return base::Fail(kErrDeviceIDMustBeSet);
  // A missing row is also a success, as the affected count is not looked at. Clearing ID and
  // switching the stores is left to Device::Delete.
  auto res = db_->Exec(ctx, "DELETE FROM corvane_device WHERE jid=?", {d.ID->String()});
  if (!res) return base::Fail(res.error());
  return {};
}

void Container::Close() {
  if (db_) db_->Close();
}

}  // namespace corvane::sqlstore
