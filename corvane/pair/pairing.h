// Linking a fresh device to the owner's account: the QR channel the program reads while the
// owner scans, the server's pairing requests ("pair-device" with the references to show,
// "pair-success" with the account's signed identity of this device), the checks of that
// identity, storing the linked device, and the rotation of the secret shown in the codes.
//
// Tasks: the QR emitter, the pairing steps after a scan, the session marker and the removal of
// the channel's event handler each run as a task of the client (ClientPort::spawn), which joins
// them on Disconnect. Every time-out waits on the client's timers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "corvane/binary/node.h"
#include "corvane/pair/port.h"
#include "corvane/pair/qr.h"
#include "corvane/types/events.h"
#include "corvane/types/jid.h"

namespace corvane::pair {

using QRChannel = std::shared_ptr<base::Chan<QRChannelItem>>;

extern const base::Error kErrQRAfterConnect;   // "GetQRChannel must be called before connecting"
extern const base::Error kErrQRAlreadyPaired;  // "GetQRChannel can only be called when there's no
                                               // user ID in the client's Store"
extern const base::Error kErrInvalidHMAC;  // "invalid device identity HMAC in pair success message"
extern const base::Error kErrInvalidDeviceSignature;  // "invalid device signature in pair success
                                                      // message"
extern const base::Error kErrPrePairRejected;  // "local PrePairCallback rejected pairing"
extern const base::Error kErrInvalidDeviceAddress;  // "invalid device address in pair success
                                                    // message"

// The two-byte prefixes of the signed data.
inline constexpr std::array<std::uint8_t, 2> kAccountSignaturePrefix{6, 0};
inline constexpr std::array<std::uint8_t, 2> kDeviceSignaturePrefix{6, 1};
inline constexpr std::array<std::uint8_t, 2> kHostedSignaturePrefix{6, 5};

// The id of the session marker sent after linking: (now + server offset + kSessionMarkerShiftMs)
// modulo a week, in milliseconds.
inline constexpr std::int64_t kSessionMarkerShiftMs = 3LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kWeekMs = 7LL * 24 * 3600 * 1000;

class Pairing {
 public:
  // `client` must outlive this object.
  explicit Pairing(ClientPort& client);
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // ---- settings ----
  // The QR client type to announce instead of the one the payload implies (empty: derived).
  std::string QRClientTypeOverride;
  // Asked before a verified link is stored; false refuses it.
  std::function<bool(const JID& id, const std::string& platform,
                     const std::string& businessName)>
      PrePairCallback;

  // The channel of the coming link, capacity kQRChannelSize. Call before connecting a device
  // that has no ID. It ends with exactly one final item (success, timeout, error, err-*) and is
  // closed; or closed without one when the program stops reading (the client is then
  // disconnected) or `ctx` ends.
  base::Result<QRChannel> GetQRChannel(const base::Context& ctx);

  // An iq of the server. True when it was a pairing request (handled); false for any other iq.
  // A device that has an ID refuses pairing requests with an iq error 409 "already-linked" and
  // changes nothing.
  bool HandleIQ(const base::Context& ctx, const Node& node);
  // A "companion_reg_refresh" notification: a new linking secret.
  void HandleCompanionRegRefresh(const base::Context& ctx, const Node& node);

  // Ends the waits of deliveries to channels nobody reads; called before the client joins its
  // tasks for the last time.
  void Close();

 private:
  struct Channel;
  struct Scan;

  void handlePairDevice(const base::Context& ctx, const Node& node);
  void handlePairSuccess(const base::Context& ctx, const Node& node);
  void finishPair(const base::Context& ctx, const Scan& scan);
  base::Status handlePair(const base::Context& ctx, const Scan& scan);
  void sendPairError(const base::Context& ctx, const std::string& id, int code,
                     const std::string& text);
  void sendSessionMarker();
  std::array<std::uint8_t, 32> advSecret() const EXCLUDES(advMu_);

  void onEvent(const std::shared_ptr<Channel>& ch, const Event& event);
  void finish(const std::shared_ptr<Channel>& ch, QRChannelItem item);
  void emit(const std::shared_ptr<Channel>& ch, std::vector<std::string> codes);
  // Closes the channel from the emitter: handler removed, client disconnected.
  void abandon(const std::shared_ptr<Channel>& ch);
  void removeHandlerLater(const std::shared_ptr<Channel>& ch);

  ClientPort& client_;
  std::shared_ptr<Logger> log_;
  // The linking secret changes in memory while codes are shown and a scan is checked.
  mutable base::Mutex advMu_;
  // The channels handed out, whose deliveries Close() ends.
  base::Mutex channelsMu_;
  std::vector<std::weak_ptr<Channel>> channels_ GUARDED_BY(channelsMu_);
  bool closed_ GUARDED_BY(channelsMu_) = false;
};

}  // namespace corvane::pair
