// The stand-in working as the service does after the handshake: it reads the login payload,
// answers a known device's login with success (or a scripted failure) and an unknown one with
// failure 401, links registering devices by QR code (the owner's phone scans through ScanQR:
// pair-device, pair-success, the device's confirmation, stream error 515), and answers the client's info queries (iq_answers.h)
// while keeping each device's keys (accounts.h). Tests switch faults on here and read what
// happened: every login payload with its check, every query with its answer.
//
// One thread per connection runs it; the connection's Session must then not be read by the test
// (RecvStanza would take the stanzas from the service), but SendStanza stays usable. Safe for use
// from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "sim/wa/accounts.h"
#include "sim/wa/app_state.h"
#include "sim/wa/contact_media.h"
#include "sim/wa/device_lists.h"
#include "sim/wa/fanout.h"
#include "sim/wa/history.h"
#include "sim/wa/iq_answers.h"
#include "sim/wa/media_host.h"
#include "sim/wa/pairing.h"
#include "sim/wa/peer_messages.h"
#include "sim/wa/peers.h"
#include "sim/wa/retry_receipts.h"
#include "sim/wa/payload_check.h"
#include "sim/wa/service_stanzas.h"
#include "sim/wa/user_queries.h"
#include "sim/wa/wa_server.h"

namespace velkor::sim::wa {

// Which queries go unanswered.
enum class Silence {
  kNone,
  kAllQueries,  // no iq is answered
  kKeepAlives,  // only keep-alives go unanswered
};

// What happens to the connection after a pushed stanza.
enum class AfterPush { kKeepOpen, kClose, kDrop };

// One connection's login as the service saw it.
struct LoginRecord {
  int connection = 0;     // index of the connection in order of acceptance, from 0
  PayloadReport payload;
  std::optional<Stanza> answer;  // what the service answered (none for a registration)
};

// One query and what became of it.
struct IqRecord {
  int connection = 0;
  Stanza request;
  std::optional<Stanza> answer;  // none when the service stayed silent or dropped the connection
  std::vector<std::string> problems;
};

// How the owner's phone links the device whose code it scans.
struct ScanOptions {
  std::string phone;                    // empty: an account the stand-in makes up
  std::string lid;                      // empty: made up with a new account
  std::optional<std::uint16_t> device;  // empty: the account's next free number
  bool hosted = false;                  // a hosted business account
  std::string businessName;             // empty: no business name is sent
  std::string platform = "velkor-sim-phone";
  PairingProps props;
  ScanFault fault = ScanFault::kNone;
};

// What a scan sent.
struct ScanResult {
  int connection = 0;
  LinkedDevice device;  // the device as the account signed it (not linked before it confirms)
  Stanza sent;          // pair-success, or the downgrade broadcast
};

// The steps of linking a device, as the service saw them.
enum class PairStep {
  kRefsSent,          // pair-device went out
  kRefsAcknowledged,  // the device answered it with a result
  kScanRefused,       // a scan named no live reference, or keys not the connection's
  kScanned,           // pair-success (or the downgrade broadcast) went out
  kClientError,       // the device refused the pairing with an iq error (errorCode, errorText)
  kSignRejected,      // the device's confirmation was wrong (detail); the device is not linked
  kLinked,            // confirmed and registered; stream error 515 went out
  kEnded,             // the connection ended before the device was linked
};

struct PairingRecord {
  int connection = -1;  // -1 for a refused scan that named no connection
  PairStep step = PairStep::kRefsSent;
  std::optional<Stanza> stanza;  // what went out or came in at this step
  std::string detail;
  int errorCode = 0;
  std::string errorText;
};

// One stanza the client sent that is not a query (acknowledgements, receipts, presences, ...,
// and answers to the server's requests outside linking).
struct ClientStanzaRecord {
  int connection = 0;
  Stanza stanza;
};

// A trusted-contact token the client issued (privacy query), on which connection.
struct TokenIssueRecord {
  int connection = 0;
  IssuedToken token;
};

// Whether a fault switch holds for one send or until it is switched off.
enum class FaultSpan { kNextSend, kUntilCleared };

// What happens to the acknowledgement of the client's next sends.
struct AckFaultOptions {
  AckFault fault = AckFault::kNone;
  std::chrono::milliseconds delay{0};  // kDelayed
  std::string error = "479";           // kError: the ack's `error`
  FaultSpan span = FaultSpan::kNextSend;
  int times = 1;  // kNextSend: how many of the next sends it hits
};

// Whether a notification's device-list hash is right.
enum class NoticeHash { kRight, kWrong };

// A notification to a client's device.
struct NoticeOptions {
  // The receiving companion device (a phone-number address with its device); none: the only one.
  std::optional<StanzaAddress> to;
  std::string id;                  // empty: made up
  std::optional<std::int64_t> t;   // Unix seconds; none: now
  // The account as `from` names it: kPN (with the LID beside it where the notification has a
  // place for it) or kLID.
  AddressForm from = AddressForm::kPN;
  NoticeHash hash = NoticeHash::kRight;
};

struct PrivacyTokenOptions {
  std::optional<StanzaAddress> to;
  std::string id;
  std::optional<std::int64_t> t;
  base::Bytes token;                       // empty: 24 random bytes
  std::optional<std::int64_t> tokenTime;   // the token's `t`; none: now
};

// What is wrong with the next media_conn answer.
enum class MediaConnFault {
  kNone,
  kNoAuth,               // no `auth`
  kNoTTL,                // no `ttl`
  kNoAuthTTL,            // no `auth_ttl`
  kNoMaxBuckets,         // no `max_buckets`
  kNoHosts,              // no <host> at all
  kHostWithoutHostname,  // the first <host> has no `hostname`
};

// How media_conn is answered.
struct MediaConnOptions {
  int hosts = 1;  // how many of the media hosts are listed, in order (1 to kMediaHostCount)
  int ttl = 3600;
  int authTTL = 21600;
  int maxBuckets = 12;
};

// A retry receipt of a stand-in device for one of the client's messages.
struct RetryReceiptOptions {
  std::optional<StanzaAddress> to;  // the receiving companion; none: the only one
  std::uint16_t device = 0;         // which of the contact's devices asks (the phone: 0)
  int count = 1;
  std::optional<bool> keys;         // <keys> along; none: from count 2 on
  // The device forgets its session with the client first, so only a session built from the
  // keys (or a fresh bundle) reaches it.
  bool dropSession = false;
  // The form of `from`; none: the form of the chat the message went to (LID when unknown).
  std::optional<AddressForm> from;
  // The message's `t`; none: the one the service's ack gave it, else now.
  std::optional<std::int64_t> t;
};

// A retry receipt the client sent, and what the sender made of it.
struct ClientRetryRecord {
  int connection = 0;
  Stanza stanza;
  ClientRetryReceipt parsed;
  std::optional<SentMessage> resent;  // the sender's resend, when it made one
  std::string error;                  // why it made none (auto-resend off: empty)
};

class WaService {
 public:
  WaService();
  ~WaService();  // Stop()
  // Ends the service of every connection and joins their threads; later connections are not
  // served. Idempotent.
  void Stop() EXCLUDES(mu_);
  WaService(const WaService&) = delete;
  WaService& operator=(const WaService&) = delete;

  AccountBook& accounts() { return accounts_; }
  // Shorthand for accounts().Provision.
  base::Result<LinkedDevice> Provision(const ProvisionRequest& request = {});

  // ---- Switches; each applies from the next stanza the service handles. ----
  // The next logins of known devices are refused with these, one per login, in order.
  void QueueLoginFailure(LoginFailure failure) EXCLUDES(mu_);
  // What a registration connection gets in place of pair-device (none: pair-device).
  void SetRegistrationAnswer(std::optional<Stanza> answer) EXCLUDES(mu_);
  void SetSilence(Silence silence) EXCLUDES(mu_);
  // Each answer waits this long first.
  void SetQueryDelay(std::chrono::milliseconds delay) EXCLUDES(mu_);
  // The next query (of this xmlns; empty: any but keep-alives) is not answered: the connection
  // is dropped instead, the query still pending at the client.
  void DropOnNextQuery(std::string xmlns = {}) EXCLUDES(mu_);
  // The next query of this xmlns is answered with `answer`, whose id is set to the query's.
  void ScriptNextQuery(std::string xmlns, Stanza answer) EXCLUDES(mu_);
  void SetBundleLayout(BundleLayout layout) EXCLUDES(mu_);
  void SetExpectations(PayloadExpectations expectations) EXCLUDES(mu_);

  // ---- Linking by QR code. ----
  // Pairing connections get this many references (from the next registration on).
  void SetPairingRefs(int count) EXCLUDES(mu_);
  // The short-link host the linking codes must name (WaServer sets it from its options).
  void SetShortLinkHost(std::string host) EXCLUDES(mu_);
  std::string ShortLinkHost() const EXCLUDES(mu_);
  // The phone scans `text`: it must be a linking code whose reference was sent to a pairing
  // connection that is still open and has not been scanned, with that connection's noise key
  // and its registration's identity key (kErrQRMalformed, kErrQRUnknownRef, kErrQRKeyMismatch
  // otherwise). Sends pair-success and returns; the device's confirmation is handled on its
  // connection and shows in Pairings(). Also fails when the account cannot take the device.
  base::Result<ScanResult> ScanQR(std::string_view text, const ScanOptions& options = {})
      EXCLUDES(mu_);
  // Drops every pairing connection not yet linked, without a word.
  void DropPairingConnections() EXCLUDES(mu_);
  std::vector<PairingRecord> Pairings() const EXCLUDES(mu_);
  bool WaitPairings(const std::function<bool(const std::vector<PairingRecord>&)>& pred,
                    std::chrono::nanoseconds timeout) const EXCLUDES(mu_);

  // Sends `stanza` on the newest connection whose login was accepted (or whose registration was
  // taken), waiting up to `wait` for one; then keeps, closes or drops the connection.
  base::Status Push(const Stanza& stanza, AfterPush after = AfterPush::kKeepOpen,
                    std::chrono::nanoseconds wait = std::chrono::seconds(5)) EXCLUDES(mu_);

  // ---- Messages from the stand-in's peers to a client's device. ----
  // Every send goes to one companion device (SendOptions::to; default: the only companion the
  // AccountBook knows, an error when there are none or several). The sender fetches that
  // device's bundle from the AccountBook when it has no session with it (so the device must
  // have uploaded its keys), and keeps the session under the device's LID address.
  //
  // Delivery: a message goes out at once on the device's logged-in connection; without one it
  // is queued. Each accepted login of the device gets, after its `success`, every message of
  // that device not yet handled (queued ones, and those sent earlier but never acknowledged or
  // receipted), in the order they were sent, then <ib><offline count="N"/></ib> (when N > 0).
  // The client handles a message by sending an `ack` (with or without `error`) or a `receipt`
  // for its id. A delivery receipt (a `receipt` whose type is not "retry") answers the sender's
  // prekey messages in it: the sender's next messages on that session are "msg" continuing the
  // same chain, as after a real peer's reply. Contact::MarkAnswered does the same by hand.

  // A contact with fresh keys, published in accounts().
  base::Result<std::shared_ptr<Contact>> AddContact(ContactRequest request) EXCLUDES(mu_);
  // The owner's phone of the account `companion` (default: the only companion) belongs to;
  // made on first use. Its Signal identity is the account's identity key.
  base::Result<std::shared_ptr<Contact>> Phone(std::optional<StanzaAddress> companion = {})
      EXCLUDES(mu_);
  // A one-to-one message of `sender`.
  base::Result<SentMessage> SendMessage(const std::shared_ptr<Contact>& sender,
                                        const corvane::proto::Message& content,
                                        const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // A message of `sender` in the group `groupUser`@g.us; the sender key goes along with the
  // sender's first message in the group (SendOptions::withSenderKey).
  base::Result<SentMessage> SendGroupMessage(const std::string& groupUser,
                                             const std::shared_ptr<Contact>& sender,
                                             const corvane::proto::Message& content,
                                             const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // A status post of `sender` (from status@broadcast), encrypted like a group message.
  base::Result<SentMessage> SendStatus(const std::shared_ptr<Contact>& sender,
                                       const corvane::proto::Message& content,
                                       const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // A post of the newsletter `newsletterUser`@newsletter, in plain text.
  base::Result<SentMessage> SendNewsletter(const std::string& newsletterUser,
                                           const corvane::proto::Message& content,
                                           const NewsletterOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The phone's copy of a message the owner sent from it to `chat`.
  base::Result<SentMessage> SendFromPhone(const StanzaAddress& chat,
                                          const corvane::proto::Message& content,
                                          const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // A protocol message of the phone to its own devices (`category` "peer").
  base::Result<SentMessage> SendPeerMessage(const corvane::proto::Message& content,
                                            const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // A message of `sender` that is unavailable (<unavailable type=.../>, no `enc`).
  base::Result<SentMessage> SendUnavailable(const std::shared_ptr<Contact>& sender,
                                            const std::string& unavailableType,
                                            const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The same, while the owner's phone keeps the message's `content`: when the client asks the
  // phone for it (a placeholder resend request, a peer message naming its key), the phone
  // answers with its copy as a history record, in a peer data operation response whose
  // `stanzaID` is the request's message id. A request for a message the phone does not keep
  // is not answered.
  base::Result<SentMessage> SendUnavailableKeptByPhone(const std::shared_ptr<Contact>& sender,
                                                       const std::string& unavailableType,
                                                       const corvane::proto::Message& content,
                                                       const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The identical stanza once more (same id), as the service does when an answer got lost.
  base::Result<SentMessage> Redeliver(const SentMessage& message) EXCLUDES(deliveryMu_, mu_);
  // With `on`, a login that gets queued messages first gets
  // <ib><offline_preview count=N message=N .../></ib>.
  void SetOfflinePreview(bool on) EXCLUDES(mu_);
  // Whether the client acknowledged or receipted the message `id` (every copy of it).
  bool Handled(const std::string& id) const EXCLUDES(mu_);

  // ---- Users: lookups and the faults of the key fetch. ----
  // usync answers (user_queries.h) read the accounts in accounts(), and these profiles.
  void SetProfile(const std::string& phone, UserProfile profile) EXCLUDES(mu_);
  // The next usync query is answered with an iq error of `code`.
  void FailNextUsync(int code = 500) EXCLUDES(mu_);
  // Key fetches keep the device's bundle back (until cleared); the device is named by its
  // phone-number or LID address with its device number.
  void WithholdBundle(const StanzaAddress& device, BundleWithheld how = BundleWithheld::kError)
      EXCLUDES(mu_);
  void ClearWithheldBundles() EXCLUDES(mu_);
  // The trusted-contact tokens the client issued, in order.
  std::vector<TokenIssueRecord> IssuedTokens() const EXCLUDES(mu_);

  // ---- Notifications to a client's device, delivered (or queued) like messages. ----
  // A contact's device list changed: kAdd links `device` to the contact (fresh keys) and kRemove
  // unlinks it, before the notification goes out; kUpdate changes nothing. The hashes are over
  // the contact's devices after the change (device_hash in the form of NoticeOptions::from, and
  // device_lid_hash over the LID addresses when `from` is the phone number).
  base::Result<SentMessage> NotifyDeviceChange(const std::shared_ptr<Contact>& contact,
                                               DeviceChange change, std::uint16_t device,
                                               const NoticeOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The own account's devices (the phone and every companion): account_sync with `dhash`.
  base::Result<SentMessage> NotifyOwnDevices(const NoticeOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The contact changed its keys (see Contact::Reinstall): encrypt with <identity/>.
  base::Result<SentMessage> NotifyIdentityChange(const std::shared_ptr<Contact>& contact,
                                                 const NoticeOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The contact issues a trusted-contact token to the own account: privacy_token from its
  // phone-number address with `sender_lid`. From then on the client's messages to the contact
  // must carry it as `tctoken`.
  base::Result<SentMessage> SendPrivacyToken(const std::shared_ptr<Contact>& contact,
                                             const PrivacyTokenOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);

  // ---- The client's own messages. ----
  // A `message` from a logged-in device is fanned out (fanout.h): every device's copy is
  // decrypted by the stand-in peer that plays it and checked, and the send recorded. The same
  // stanza again (same sender, id, `to` and kind) is not delivered twice; it is acknowledged
  // again and counted in Delivery::resends. The answer is
  // <ack class="message" from=to id t phash/> (no phash for a peer message or a single-device
  // resend); after an ack without `error` each contact device that decrypted its copy sends a
  // delivery receipt <receipt from=device id t/>.
  void SetAckFault(AckFaultOptions options) EXCLUDES(mu_);
  std::vector<Delivery> Deliveries() const EXCLUDES(mu_);
  bool WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                      std::chrono::nanoseconds timeout) const EXCLUDES(mu_);

  // ---- Media. ----
  // Starts the media hosts (WaServer does, with the stand-in's authority); a second call changes
  // nothing.
  base::Status StartMediaHost(MediaHostOptions options) EXCLUDES(mu_);
  // Null before StartMediaHost.
  MediaHost* Media() const EXCLUDES(mu_);
  // media_conn (iq set, xmlns "w:m") answers: a new auth each time, the listed hosts.
  void SetMediaConn(MediaConnOptions options) EXCLUDES(mu_);
  void FailNextMediaConn(MediaConnFault fault) EXCLUDES(mu_);
  // A contact sends media: encrypted with the stand-in's own media code, stored on the media
  // host, and sent as an image, audio, video or document message (`type` "media" and its
  // `mediatype` unless the options say otherwise).
  base::Result<SentMessage> SendMedia(const std::shared_ptr<Contact>& sender,
                                      const MediaContent& content, SendOptions options = {})
      EXCLUDES(deliveryMu_, mu_);
  base::Result<SentMessage> SendImage(const std::shared_ptr<Contact>& sender, base::Bytes bytes,
                                      std::string caption, SendOptions options = {})
      EXCLUDES(deliveryMu_, mu_);
  base::Result<SentMessage> SendVoiceNote(const std::shared_ptr<Contact>& sender,
                                          base::Bytes bytes, SendOptions options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The plaintext of a media record the client sent, as the receiving device gets it from the
  // media host (contact_media.h).
  base::Result<base::Bytes> OpenMedia(const corvane::proto::ImageMessage& m) const EXCLUDES(mu_);
  base::Result<base::Bytes> OpenMedia(const corvane::proto::AudioMessage& m) const EXCLUDES(mu_);
  base::Result<base::Bytes> OpenMedia(const corvane::proto::VideoMessage& m) const EXCLUDES(mu_);
  base::Result<base::Bytes> OpenMedia(const corvane::proto::DocumentMessage& m) const
      EXCLUDES(mu_);

  // ---- App state: the owner's phone as its author (app_state.h). ----
  // The phone's keys and collections. Every commit pushes a server_sync notification naming
  // the collection and its new version to the only companion (none when there is not exactly
  // one); w:sync:app:state queries are answered from it, and the phone answers a key request
  // with a share of the keys it holds among those asked.
  PhoneAppState& AppState() { return *appState_; }
  // The phone's key share (PhoneAppState::KeyShareMessage) as a peer message to `options.to`.
  base::Result<SentMessage> ShareAppStateKeys(const SendOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // With `on`, each companion gets the key share once, right after the first prekey upload the
  // service accepts from it while on (after linking, that is as soon as the phone can encrypt
  // to it). Off by default.
  void SetShareAppStateKeysAfterLink(bool on) EXCLUDES(mu_);

  // ---- The account's history, from the owner's phone (history.h): chunks and LID migrations
  // sent as its peer messages to SendChunk's receiver, blobs on Media(), the device's hist_sync
  // receipts recorded. ----
  PhoneHistory& History() EXCLUDES(mu_);

  // ---- Retry receipts. ----
  // The contact's device (or, for the owner's phone, Phone()) asks for the client's message
  // `messageId` again: <receipt type="retry"> from the device to the companion, delivered like a
  // message. Works for any id, sent or not; the receipt is returned. The client's resend shows in
  // Deliveries() (Delivery::resend) once the device took it.
  base::Result<Stanza> SendRetryReceipt(const std::shared_ptr<Contact>& contact,
                                        const std::string& messageId,
                                        const RetryReceiptOptions& options = {})
      EXCLUDES(deliveryMu_, mu_);
  // The single-device resends the client made, in order.
  std::vector<Delivery> Resends() const EXCLUDES(mu_);
  // With `on` (the default), a contact (or the phone) whose message the client answers with a
  // retry receipt sends it again with `count` = the receipt's count, over a session built from
  // the receipt's keys when it has them.
  void SetAutoResend(bool on) EXCLUDES(mu_);
  std::vector<ClientRetryRecord> ClientRetries() const EXCLUDES(mu_);
  bool WaitClientRetries(const std::function<bool(const std::vector<ClientRetryRecord>&)>& pred,
                         std::chrono::nanoseconds timeout) const EXCLUDES(mu_);

  // ---- What happened. ----
  std::vector<LoginRecord> Logins() const EXCLUDES(mu_);
  std::vector<IqRecord> Queries() const EXCLUDES(mu_);
  // The queries that looked accounts up (IsUserLookup): what a send to a number whose LID the
  // device already knows spends none of.
  std::vector<IqRecord> UserLookups() const EXCLUDES(mu_);
  // Wait until `pred` holds for the records (checked on every change), or `timeout` passes.
  bool WaitLogins(const std::function<bool(const std::vector<LoginRecord>&)>& pred,
                  std::chrono::nanoseconds timeout) const EXCLUDES(mu_);
  bool WaitQueries(const std::function<bool(const std::vector<IqRecord>&)>& pred,
                   std::chrono::nanoseconds timeout) const EXCLUDES(mu_);
  std::vector<ClientStanzaRecord> ClientStanzas() const EXCLUDES(mu_);
  bool WaitClientStanzas(const std::function<bool(const std::vector<ClientStanzaRecord>&)>& pred,
                         std::chrono::nanoseconds timeout) const EXCLUDES(mu_);

  // Serves one accepted connection on a thread of its own.
  void Serve(std::shared_ptr<Session> session, int connection) EXCLUDES(mu_);

 private:
  struct Connection;
  // One pairing connection's state.
  struct Pairing {
    std::weak_ptr<Session> session;
    CurveKey noiseKey{};
    RegistrationKeys keys;
    std::vector<std::string> refs;
    std::string pairDeviceId;
    // kDone: the device answered pair-success (linked or not).
    enum class Stage { kShowing, kAwaitingSign, kDone } stage = Stage::kShowing;
    std::string successId;
    std::optional<LinkedDevice> device;
  };
  void run(const std::shared_ptr<Connection>& c);
  // Sends pair-device on a registration connection.
  void startPairing(Connection& c, const RegistrationKeys& keys) EXCLUDES(mu_);
  // The device's answers to pair-device and pair-success; false when the connection is to end.
  bool pairingAnswer(Connection& c, const Stanza& stanza) EXCLUDES(mu_);
  void endPairing(int connection) EXCLUDES(mu_);
  void record(PairingRecord r) EXCLUDES(mu_);
  bool login(Connection& c) EXCLUDES(mu_);
  // False when the connection is to end.
  bool handle(Connection& c, const Stanza& stanza) EXCLUDES(mu_);
  void changed() EXCLUDES(mu_);
  // A message on its way to one device, until the client handles it.
  struct Outgoing {
    std::string to;  // the device's address text
    Stanza stanza;
    bool handled = false;
    std::vector<PreKeySent> preKeys;
  };
  base::Result<Receiver> receiver(const std::optional<StanzaAddress>& to) const;
  // Sends (or queues) a built message. REQUIRES: deliveryMu_ held since it was built, so the
  // order of delivery is the order of encryption.
  base::Result<SentMessage> deliver(const Receiver& to, BuiltMessage built)
      REQUIRES(deliveryMu_) EXCLUDES(mu_);
  // After an accepted login: what the device has not handled, then the offline marker.
  void flushOutbox(Connection& c) EXCLUDES(deliveryMu_, mu_);
  void noteClientStanza(Connection& c, const Stanza& stanza) EXCLUDES(mu_);
  // The answer to a usync, privacy or other query.
  IqOutcome answer(Connection& c, const Stanza& iq, const BundleLayout& layout) EXCLUDES(mu_);
  // A client's `message`; false when the connection is to end.
  bool takeMessage(Connection& c, const Stanza& stanza) EXCLUDES(mu_);
  FanoutParties parties(const Connection& c, const Stanza& stanza) EXCLUDES(mu_);
  // The owner's phone exists once a logged-in device asks about devices or sends.
  void ensurePhone(const Connection& c) EXCLUDES(mu_);
  IqOutcome answerMediaConn(const Stanza& iq) EXCLUDES(mu_);
  // A client's retry receipt: recorded, and answered with a resend when auto-resend is on.
  void takeClientRetry(Connection& c, const Stanza& receipt) EXCLUDES(deliveryMu_, mu_);
  // The phone's answer to what the client asked it in a peer message (phone_answers.cc).
  void answerPhoneRequest(const StanzaAddress& device, const std::string& requestID,
                          const corvane::proto::Message& request) EXCLUDES(deliveryMu_, mu_);
  // What a contact needs to send one of its messages again.
  struct ResendSource {
    std::shared_ptr<Contact> sender;
    corvane::proto::Message content;
    SendOptions options;
    std::optional<StanzaAddress> phoneChat;  // the phone's copy of a message to this chat
  };
  // The peer that plays a device (by phone-number address); null when none.
  std::shared_ptr<Contact> playerOf(const StanzaAddress& device) const EXCLUDES(mu_);
  // Sends (or queues) a notification to the receiver.
  base::Result<SentMessage> notify(const Receiver& to, Stanza stanza) EXCLUDES(deliveryMu_, mu_);
  bool waitChange(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const
      EXCLUDES(mu_);

  // Makes every commit of the phone's app state push its server_sync notification.
  void watchAppState();
  // The companion's prekey upload was answered: the phone's key share, when due.
  void afterKeyUpload(const StanzaAddress& device) EXCLUDES(deliveryMu_, mu_);

  AccountBook accounts_;
  std::unique_ptr<PhoneAppState> appState_ = std::make_unique<PhoneAppState>();
  // Held from building a message until it is sent or queued, and while a login's queue is
  // flushed.
  base::Mutex deliveryMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  std::deque<LoginFailure> loginFailures_ GUARDED_BY(mu_);
  std::optional<Stanza> registrationAnswer_ GUARDED_BY(mu_);
  Silence silence_ GUARDED_BY(mu_) = Silence::kNone;
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::optional<std::string> dropOn_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<Stanza>> scripted_ GUARDED_BY(mu_);
  BundleLayout layout_ GUARDED_BY(mu_);
  PayloadExpectations expectations_ GUARDED_BY(mu_);
  std::vector<LoginRecord> logins_ GUARDED_BY(mu_);
  std::vector<IqRecord> queries_ GUARDED_BY(mu_);
  int pairingRefs_ GUARDED_BY(mu_) = kDefaultPairingRefs;
  std::string shortLinkHost_ GUARDED_BY(mu_) = std::string(kSimShortLinkHost);
  std::map<int, Pairing> pairings_ GUARDED_BY(mu_);  // by connection
  std::vector<PairingRecord> pairingRecords_ GUARDED_BY(mu_);
  int nextId_ GUARDED_BY(mu_) = 0;
  std::weak_ptr<Session> newest_ GUARDED_BY(mu_);
  // Every connection's thread; those of ended connections are joined at the next Serve.
  std::vector<std::pair<std::shared_ptr<Connection>, std::jthread>> threads_ GUARDED_BY(mu_);
  // Replaced (after being set) at every change of the records, so waiters wake.
  std::shared_ptr<base::Event> changed_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
  base::Event stopping_;

  std::vector<Outgoing> outbox_ GUARDED_BY(mu_);
  // Each device's connection, once its queue was flushed after login; by address text.
  std::map<std::string, std::weak_ptr<Session>> live_ GUARDED_BY(mu_);
  std::vector<ClientStanzaRecord> clientStanzas_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Contact>> contacts_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Contact>> phones_ GUARDED_BY(mu_);  // by phone
  bool offlinePreview_ GUARDED_BY(mu_) = false;

  UserProfiles profiles_ GUARDED_BY(mu_);
  WithheldBundles withheld_ GUARDED_BY(mu_);
  std::vector<TokenIssueRecord> issuedTokens_ GUARDED_BY(mu_);
  // Tokens the contacts issued to the own account, by the contact's phone.
  std::map<std::string, base::Bytes> contactTokens_ GUARDED_BY(mu_);
  AckFaultOptions ackFault_ GUARDED_BY(mu_);
  std::vector<Delivery> deliveries_ GUARDED_BY(mu_);
  // Index into deliveries_ by sender, id, `to` and kind.
  std::map<std::string, std::size_t> deliveryKeys_ GUARDED_BY(mu_);
  std::set<std::size_t> receipted_ GUARDED_BY(mu_);  // deliveries whose receipts went out

  std::unique_ptr<MediaHost> media_ GUARDED_BY(mu_);
  MediaConnOptions mediaConn_ GUARDED_BY(mu_);
  MediaConnFault mediaConnFault_ GUARDED_BY(mu_) = MediaConnFault::kNone;
  bool autoResend_ GUARDED_BY(mu_) = true;
  std::map<std::string, ResendSource> resendSources_ GUARDED_BY(mu_);  // by message id
  // What the owner's phone keeps of messages the client could not get (by message id).
  struct PhoneCopy {
    corvane::proto::Message content;
    std::int64_t t = 0;
    std::string pushName;
  };
  std::map<std::string, PhoneCopy> phoneCopies_ GUARDED_BY(mu_);
  std::vector<ClientRetryRecord> clientRetries_ GUARDED_BY(mu_);
  bool shareKeysAfterLink_ GUARDED_BY(mu_) = false;
  std::set<std::string> keysSharedTo_ GUARDED_BY(mu_);  // companions' address texts
  std::unique_ptr<PhoneHistory> history_ GUARDED_BY(mu_);  // made on first use
};

}  // namespace velkor::sim::wa
