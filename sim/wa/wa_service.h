// The stand-in working as the service does after the handshake: it reads the login payload,
// answers a known device's login with success (or a scripted failure) and an unknown one with
// failure 401, accepts registrations, and answers the client's info queries (iq_answers.h)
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
  // What a registration connection gets (none: nothing).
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
  void run(const std::shared_ptr<Connection>& c);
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
  std::weak_ptr<Session> newest_ GUARDED_BY(mu_);
  // Every connection's thread; those of ended connections are joined at the next Serve.
  std::vector<std::pair<std::shared_ptr<Connection>, std::jthread>> threads_ GUARDED_BY(mu_);
  // Replaced (after being set) at every change of the records, so waiters wake.
  std::shared_ptr<base::Event> changed_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
  base::Event stopping_;
};

}  // namespace velkor::sim::wa
