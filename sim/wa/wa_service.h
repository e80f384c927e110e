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
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/mutex.h"
#include "sim/wa/accounts.h"
#include "sim/wa/iq_answers.h"
#include "sim/wa/pairing.h"
#include "sim/wa/payload_check.h"
#include "sim/wa/service_stanzas.h"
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

  // ---- What happened. ----
  std::vector<LoginRecord> Logins() const EXCLUDES(mu_);
  std::vector<IqRecord> Queries() const EXCLUDES(mu_);
  // Wait until `pred` holds for the records (checked on every change), or `timeout` passes.
  bool WaitLogins(const std::function<bool(const std::vector<LoginRecord>&)>& pred,
                  std::chrono::nanoseconds timeout) const EXCLUDES(mu_);
  bool WaitQueries(const std::function<bool(const std::vector<IqRecord>&)>& pred,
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
  bool waitChange(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const
      EXCLUDES(mu_);

  AccountBook accounts_;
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
};

}  // namespace velkor::sim::wa
