#include "sim/wa/wa_service.h"

#include <fmt/format.h>

#include <openssl/rand.h>

#include "base/time.h"
#include "corvane/service.h"

namespace velkor::sim::wa {

namespace {

using namespace std::chrono_literals;

// How long a connection may take to finish its handshake before the service gives up on it.
constexpr auto kHandshakeWait = 30s;
// How often a waiting connection thread looks whether the service is stopping.
constexpr auto kPoll = 100ms;
// Queries with this xmlns can be silenced on their own, and a drop armed with an empty xmlns
// passes them by.
constexpr std::string_view kKeepAliveXmlns = "w:p";
// Length in bytes of a privacy token made here when the test supplies none.
constexpr std::size_t kTokenSize = 24;

std::int64_t now() { return base::systemClock().now().unix(); }

}  // namespace

// State of one connection, shared by its thread and its entry in threads_. The thread alone uses
// `device`; `done` is atomic because Serve reads it from another thread.
struct WaService::Connection {
  std::shared_ptr<Session> session;
  int index = 0;
  std::optional<StanzaAddress> device;  // after an accepted login
  std::atomic<bool> done{false};
};

WaService::WaService() { watchAppState(); }

WaService::~WaService() { Stop(); }

// Ends the connection threads and waits for them. They look at stopping_ between polls and inside
// delays, so they leave soon after it is set. A second call finds threads_ empty. A connection
// thread must not call this, since it would join itself.
void WaService::Stop() {
  // Set before mu_ is taken: a Serve that gets the lock after threads_ was emptied then sees the
  // flag and starts no thread that nobody would join.
  stopping_.set();
  std::vector<std::pair<std::shared_ptr<Connection>, std::jthread>> threads;
  {
    base::MutexLock lock(mu_);
    threads = std::move(threads_);
  }
  // The jthreads join here, outside the lock their connections take.
}

base::Result<LinkedDevice> WaService::Provision(const ProvisionRequest& request) {
  return accounts_.Provision(request);
}

// Each queued failure refuses one login of a known device, oldest first. A login refused because
// the device is unknown uses none up.
void WaService::QueueLoginFailure(LoginFailure failure) {
  base::MutexLock lock(mu_);
  loginFailures_.push_back(std::move(failure));
}
// The answer stays in force for every later registration until replaced; without one, a
// registration starts pairing by QR code.
void WaService::SetRegistrationAnswer(std::optional<Stanza> answer) {
  base::MutexLock lock(mu_);
  registrationAnswer_ = std::move(answer);
}
void WaService::SetSilence(Silence silence) {
  base::MutexLock lock(mu_);
  silence_ = silence;
}
void WaService::SetQueryDelay(std::chrono::milliseconds delay) {
  base::MutexLock lock(mu_);
  delay_ = delay;
}
// Arms a single drop: the first query that matches clears it. An empty xmlns matches any query
// except a keep-alive.
void WaService::DropOnNextQuery(std::string xmlns) {
  base::MutexLock lock(mu_);
  dropOn_ = std::move(xmlns);
}
// Answers queue up per xmlns, and each matching query takes one from the front; once the queue is
// empty, queries get the regular answer again.
void WaService::ScriptNextQuery(std::string xmlns, Stanza answer) {
  base::MutexLock lock(mu_);
  scripted_[std::move(xmlns)].push_back(std::move(answer));
}
void WaService::SetBundleLayout(BundleLayout layout) {
  base::MutexLock lock(mu_);
  layout_ = layout;
}
void WaService::SetExpectations(PayloadExpectations expectations) {
  base::MutexLock lock(mu_);
  expectations_ = std::move(expectations);
}

std::vector<LoginRecord> WaService::Logins() const {
  base::MutexLock lock(mu_);
  return logins_;
}
std::vector<IqRecord> WaService::Queries() const {
  base::MutexLock lock(mu_);
  return queries_;
}

std::vector<IqRecord> WaService::UserLookups() const {
  std::vector<IqRecord> lookups;
  for (IqRecord& r : Queries()) {
    if (IsUserLookup(r.request)) lookups.push_back(std::move(r));
  }
  return lookups;
}

// Wakes every waiter at once: the current event is set and a fresh one takes its place for the
// next change. Waiters hold their own reference to the old event, so it lives until they are done
// with it. Takes mu_, so the caller must have released it.
void WaService::changed() {
  base::MutexLock lock(mu_);
  changed_->set();
  changed_ = std::make_shared<base::Event>();
}

// Evaluates `pred` now and after each change until it holds or the time is up. It runs at least
// once, even with a zero timeout, and without mu_ held, because the predicates take that lock
// themselves.
bool WaService::waitChange(const std::function<bool()>& pred,
                           std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<base::Event> ev;
    {
      base::MutexLock lock(mu_);
      // The event is fetched before the predicate runs. A change that falls between the two sets
      // this very event, so the wait below returns at once and the change is not missed.
      ev = changed_;
    }
    if (pred()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) return false;
    ev->wait(base::Context::Background(), left);
  }
}

bool WaService::WaitLogins(const std::function<bool(const std::vector<LoginRecord>&)>& pred,
                           std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(Logins()); }, timeout);
}
bool WaService::WaitQueries(const std::function<bool(const std::vector<IqRecord>&)>& pred,
                            std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(Queries()); }, timeout);
}

// Sends on the connection that most recently logged in or registered, waiting up to `wait` for an
// open one. The stanza bypasses the outbox, so it is not repeated at a later login. The connection
// is closed as `after` says only once the send succeeded.
base::Status WaService::Push(const Stanza& stanza, AfterPush after,
                             std::chrono::nanoseconds wait) {
  std::shared_ptr<Session> session;
  waitChange(
      [&] {
        base::MutexLock lock(mu_);
        session = newest_.lock();
        return session != nullptr && !session->WaitClosed(0ns).has_value();
      },
      wait);
  if (!session) return base::Failf("sim: no logged-in connection to push to");
  if (auto s = session->SendStanza(stanza); !s) return s;
  if (after == AfterPush::kClose) session->Close(1000);
  if (after == AfterPush::kDrop) session->Close(0);
  return {};
}

// Starts the thread of an accepted connection. `index` is the key of the connection's pairing and
// marks its records, so connections must not share one.
void WaService::Serve(std::shared_ptr<Session> session, int index) {
  auto c = std::make_shared<Connection>();
  c->session = std::move(session);
  c->index = index;
  base::MutexLock lock(mu_);
  if (stopping_.isSet()) return;
  // Threads whose connection ended are joined here, so a long-running stand-in keeps none.
  std::erase_if(threads_, [](const auto& t) { return t.first->done.load(); });
  threads_.emplace_back(c, std::jthread([this, c] {
                          run(c);
                          endPairing(c->index);
                          // Must stay the last step: endPairing takes mu_, and Serve may join this
                          // thread under mu_ as soon as it sees the flag.
                          c->done = true;
                        }));
}

// The life of a connection: handshake, login, then one stanza at a time. Returning ends the
// thread; the steps that return false have closed the session themselves or saw the service
// stopping.
void WaService::run(const std::shared_ptr<Connection>& c) {
  Session& session = *c->session;
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeWait;
  for (;;) {
    // Waits in slices of kPoll instead of the full 30 seconds, so that a stop or a closed
    // connection is noticed within about 100 ms.
    if (session.WaitHandshake(kPoll)) break;
    if (stopping_.isSet() || session.WaitClosed(0ns) || std::chrono::steady_clock::now() > deadline) {
      return;
    }
  }
  if (!login(*c)) return;
  while (!stopping_.isSet()) {
    auto stanza = session.RecvStanza(kPoll);
    if (!stanza) {
      // RecvStanza also fails on a time-out and on a frame that does not decode. Only a closed
      // connection ends the loop; after the other failures it reads on.
      if (session.WaitClosed(0ns)) return;
      continue;
    }
    if (!handle(*c, *stanza)) return;
  }
}

// Judges the client's payload and answers it. A registration gets the set answer or starts a
// pairing; a known device gets a queued failure or success; anything else is refused with 401. The
// result is false only for a refused login, so a registration keeps its connection open for the
// pairing stanzas.
bool WaService::login(Connection& c) {
  Session& session = *c.session;
  LoginRecord record{.connection = c.index};
  std::optional<LoginFailure> failure;
  std::optional<Stanza> answer;
  {
    base::MutexLock lock(mu_);
    record.payload = CheckClientPayload(session.ClientPayload(), expectations_);
  }
  const PayloadReport& p = record.payload;
  if (p.kind == PayloadKind::kRegistration) {
    {
      base::MutexLock lock(mu_);
      answer = registrationAnswer_;
      // A registering connection becomes the newest before anything is sent on it, so Push can
      // reach a client that has no device yet.
      newest_ = c.session;
    }
    if (answer) {
      session.SendStanza(*answer);
    } else if (p.registration) {
      startPairing(c, *p.registration);
    }
  } else if (p.kind == PayloadKind::kLogin && p.username && p.device &&
             accounts_.Knows(*p.username, *p.device)) {
    {
      base::MutexLock lock(mu_);
      if (!loginFailures_.empty()) {
        failure = std::move(loginFailures_.front());
        loginFailures_.pop_front();
      }
    }
    if (!failure) {
      answer = SuccessStanza(accounts_.LIDOf(*p.username, *p.device),
                             base::systemClock().now().unix());
      // Set only on success. From here on the device's address decides which outbox entries belong
      // to this connection.
      c.device = StanzaAddress{.user = std::to_string(*p.username),
                               .device = static_cast<std::uint16_t>(*p.device),
                               .server = std::string(corvane::DefaultUserServer)};
    }
  } else {
    // An unknown device, or a payload that is no login at all.
    failure = LoginFailure{.reason = 401};
  }
  if (failure) answer = FailureStanza(*failure);
  // A registration's answer already went out above; without the check on the kind it would be sent
  // twice.
  if (answer && p.kind != PayloadKind::kRegistration) session.SendStanza(*answer);
  record.answer = answer;
  // What waits for the device goes out before the login counts as done, so a test that saw
  // the login sends on a connection that has its queue behind it.
  if (!failure && c.device) flushOutbox(c);
  {
    base::MutexLock lock(mu_);
    // A refused login leaves newest_ alone, so Push keeps using the connection that was accepted
    // before it.
    if (c.device) newest_ = c.session;
    logins_.push_back(std::move(record));
  }
  changed();
  if (failure) {
    // The service ends the stream after refusing a login.
    session.Close(1000);
    return false;
  }
  return true;
}

bool WaService::handle(Connection& c, const Stanza& stanza) {
  if (stanza.tag != "iq") {
    noteClientStanza(c, stanza);
    if (stanza.tag == "message") return takeMessage(c, stanza);
    if (stanza.tag == "receipt" && stanza.attr("type") == kRetryReceiptType) {
      takeClientRetry(c, stanza);
    }
    if (stanza.tag == "receipt" && stanza.attr("type") == kHistSyncReceiptType) {
      History().TakeReceipt(c.index, stanza);
    }
    return true;
  }
  const std::string type = stanza.attr("type");
  if (stanza.tag == "iq" && (type == "result" || type == "error")) return pairingAnswer(c, stanza);
  // Only queries are answered; answers to the server's own queries and other stanzas (receipts,
  // acknowledgements, telemetry) need nothing here.
  if (stanza.tag != "iq" || (type != "get" && type != "set")) return true;
  const std::string xmlns = stanza.attr("xmlns");
  const bool keepAlive = xmlns == kKeepAliveXmlns;
  IqRecord record{.connection = c.index, .request = stanza};
  std::optional<Stanza> scripted;
  std::chrono::milliseconds delay{0};
  BundleLayout layout;
  bool drop = false, silent = false;
  {
    base::MutexLock lock(mu_);
    if (dropOn_ && (dropOn_->empty() ? !keepAlive : *dropOn_ == xmlns)) {
      dropOn_.reset();
      drop = true;
    } else if (silence_ == Silence::kAllQueries ||
               (silence_ == Silence::kKeepAlives && keepAlive)) {
      silent = true;
    } else if (auto it = scripted_.find(xmlns); it != scripted_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
    delay = delay_;
    layout = layout_;
  }
  if (drop) c.session->Close(0);
  if (!drop && !silent) {
    if (scripted) {
      scripted->attrs["id"] = stanza.attr("id");
      if (!scripted->attrs.contains("from")) scripted->attrs["from"] = ServerAddress();
      record.answer = std::move(*scripted);
    } else {
      IqOutcome outcome = answer(c, stanza, layout);
      record.answer = std::move(outcome.answer);
      record.problems = std::move(outcome.problems);
    }
    if (delay > 0ms && stopping_.wait(base::Context::Background(), delay)) return false;
    if (auto s = c.session->SendStanza(*record.answer); !s) {
      record.problems.push_back("answer not sent: " + s.error().text());
    }
  }
  const bool keysTaken = xmlns == "encrypt" && type == "set" && record.answer &&
                         record.answer->attr("type") == "result";
  {
    base::MutexLock lock(mu_);
    queries_.push_back(std::move(record));
  }
  changed();
  if (keysTaken && c.device) afterKeyUpload(*c.device);
  return !drop;
}

// ---- Messages from the stand-in's peers. ----

namespace {
constexpr std::string_view kRetryReceipt = "retry";
}  // namespace

base::Result<std::shared_ptr<Contact>> WaService::AddContact(ContactRequest request) {
  auto contact = Contact::Create(accounts_, std::move(request));
  if (!contact) return contact;
  base::MutexLock lock(mu_);
  contacts_.push_back(*contact);
  return contact;
}

// Settles which companion a send goes to and finds both of its addresses. Without `to` there must
// be exactly one companion: with none or two the call fails and asks for a name. Device 0 is
// refused, as is any address outside the phone-number server.
base::Result<Receiver> WaService::receiver(const std::optional<StanzaAddress>& to) const {
  StanzaAddress pn;
  if (to) {
    pn = *to;
  } else {
    const auto companions = accounts_.Companions();
    if (companions.size() != 1) {
      return base::Failf("sim: {} companion devices; name the one to send to", companions.size());
    }
    pn = companions.front();
  }
  if (pn.server != corvane::DefaultUserServer || pn.device == 0) {
    return base::Failf("sim: {} is no companion device address", pn.Text());
  }
  const std::string lid = accounts_.LIDUser(pn.user);
  if (lid.empty()) return base::Fail(base::Wrapf(kErrUnknownDevice, "{}: {}", kErrUnknownDevice, pn.Text()));
  return Receiver{.pn = pn,
                  .lid = {.user = lid, .device = pn.device,
                          .server = std::string(corvane::HiddenUserServer)}};
}

// Returns the simulated phone of the companion's account, made on first use and shared afterwards.
// mu_ is held throughout, so two callers cannot both create one.
base::Result<std::shared_ptr<Contact>> WaService::Phone(std::optional<StanzaAddress> companion) {
  auto to = receiver(companion);
  if (!to) return base::Fail(to.error());
  base::MutexLock lock(mu_);
  auto& phone = phones_[to->pn.user];
  if (!phone) {
    auto made = Contact::CreatePhone(accounts_, to->pn.user);
    if (!made) {
      // The lookup above put an empty entry into the map; it is removed so that a failed creation
      // leaves no null phone behind and a later call tries again.
      phones_.erase(to->pn.user);
      return made;
    }
    phone = *made;
  }
  return phone;
}

// Stores a built stanza in the outbox and sends it if the device is connected. The caller must
// hold deliveryMu_, which keeps the order of sends and shuts out a login that is flushing the
// outbox. `queued` is true when there was no open connection or the send failed.
base::Result<SentMessage> WaService::deliver(const Receiver& to, BuiltMessage built) {
  SentMessage sent{.id = built.stanza.attr("id"), .to = to.pn, .stanza = built.stanza};
  const std::string key = to.pn.Text();
  std::shared_ptr<Session> session;
  {
    base::MutexLock lock(mu_);
    // Stored before it is sent, since the client's receipt may arrive on the connection thread
    // straight away and has to find the entry. The pre-key details stay with it until a receipt
    // shows that the message was read.
    outbox_.push_back({.to = key, .stanza = built.stanza, .preKeys = std::move(built.preKeys)});
    if (auto it = live_.find(key); it != live_.end()) session = it->second.lock();
  }
  // A connection that is gone or cannot take it leaves the message for the next login.
  sent.queued = !session || session->WaitClosed(std::chrono::nanoseconds(0)).has_value() ||
                !session->SendStanza(built.stanza);
  changed();
  return sent;
}

base::Result<SentMessage> WaService::SendMessage(const std::shared_ptr<Contact>& sender,
                                                 const corvane::proto::Message& content,
                                                 const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  // Held from building to sending, so that messages leave in the order in which they were
  // encrypted.
  base::MutexLock delivery(deliveryMu_);
  auto built = BuildDirectMessage(sender, *to, content, options);
  if (!built) return base::Fail(built.error());
  {
    base::MutexLock lock(mu_);
    // Noted before delivery, because a retry receipt can follow at once. takeClientRetry looks up
    // sender, content and options here by message id.
    resendSources_[built->stanza.attr("id")] = {.sender = sender, .content = content,
                                                .options = options};
  }
  return deliver(*to, std::move(*built));
}

base::Result<SentMessage> WaService::SendGroupMessage(const std::string& groupUser,
                                                      const std::shared_ptr<Contact>& sender,
                                                      const corvane::proto::Message& content,
                                                      const SendOptions& options) {
  // An empty group user would make BuildGroupMessage produce a status post, as SendStatus does on
  // purpose.
  if (groupUser.empty()) return base::Failf("sim: a group needs its user part");
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  auto built = BuildGroupMessage(groupUser, sender, *to, content, options);
  if (!built) return base::Fail(built.error());
  return deliver(*to, std::move(*built));
}

base::Result<SentMessage> WaService::SendStatus(const std::shared_ptr<Contact>& sender,
                                                const corvane::proto::Message& content,
                                                const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  auto built = BuildGroupMessage("", sender, *to, content, options);
  if (!built) return base::Fail(built.error());
  return deliver(*to, std::move(*built));
}

base::Result<SentMessage> WaService::SendNewsletter(const std::string& newsletterUser,
                                                    const corvane::proto::Message& content,
                                                    const NewsletterOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  return deliver(*to, {.stanza = BuildNewsletterPost(newsletterUser, content, options)});
}

// Sends as the phone of the companion's own account into `chat`. The chat is kept with the resend
// source, so that a retry is answered by the phone again and not as a message from a contact.
base::Result<SentMessage> WaService::SendFromPhone(const StanzaAddress& chat,
                                                   const corvane::proto::Message& content,
                                                   const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  // Phone takes mu_ and lets go of it before deliveryMu_ is taken, which keeps the lock order.
  auto phone = Phone(to->pn);
  if (!phone) return base::Fail(phone.error());
  base::MutexLock delivery(deliveryMu_);
  auto built = BuildFromPhone(*phone, *to, chat, content, options);
  if (!built) return base::Fail(built.error());
  {
    base::MutexLock lock(mu_);
    resendSources_[built->stanza.attr("id")] = {.sender = *phone, .content = content,
                                                .options = options, .phoneChat = chat};
  }
  return deliver(*to, std::move(*built));
}

base::Result<SentMessage> WaService::SendPeerMessage(const corvane::proto::Message& content,
                                                     const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  auto phone = Phone(to->pn);
  if (!phone) return base::Fail(phone.error());
  base::MutexLock delivery(deliveryMu_);
  auto built = BuildPeerMessage(*phone, *to, content, options);
  if (!built) return base::Fail(built.error());
  return deliver(*to, std::move(*built));
}

base::Result<SentMessage> WaService::SendUnavailable(const std::shared_ptr<Contact>& sender,
                                                     const std::string& unavailableType,
                                                     const SendOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  return deliver(*to, {.stanza = BuildUnavailable(*sender, unavailableType, options)});
}

// Sends the same stanza, id included, once more as a new outbox entry. Handled then reports false
// for that id until the client acknowledges again. The new entry carries no pre-key details; those
// stay with the first one.
base::Result<SentMessage> WaService::Redeliver(const SentMessage& message) {
  auto to = receiver(message.to);
  if (!to) return base::Fail(to.error());
  base::MutexLock delivery(deliveryMu_);
  return deliver(*to, {.stanza = message.stanza});
}

void WaService::SetOfflinePreview(bool on) {
  base::MutexLock lock(mu_);
  offlinePreview_ = on;
}

// True only when every outbox entry with this id is handled. An id that was never sent gives
// false, as does one with two deliveries of which one is still open.
bool WaService::Handled(const std::string& id) const {
  base::MutexLock lock(mu_);
  bool any = false;
  for (const auto& o : outbox_) {
    if (o.stanza.attr("id") != id) continue;
    if (!o.handled) return false;
    any = true;
  }
  return any;
}

// Sends a device that just logged in what it has not acknowledged yet, then makes its connection
// the live one. Needs c.device to be set.
void WaService::flushOutbox(Connection& c) {
  const std::string key = c.device->Text();
  // Held from reading the outbox until live_ is set. A concurrent delivery therefore comes either
  // before, and is among the pending ones, or after, and finds the live connection; without the
  // lock it could fall between the two and wait for another login.
  base::MutexLock delivery(deliveryMu_);
  std::vector<Stanza> pending;
  bool preview = false;
  {
    base::MutexLock lock(mu_);
    for (const auto& o : outbox_) {
      if (o.to == key && !o.handled) pending.push_back(o.stanza);
    }
    preview = offlinePreview_;
  }
  const int n = static_cast<int>(pending.size());
  // With two messages pending, the client gets the preview for 2 if that is switched on, both
  // stanzas in outbox order, and the closing stanza with count 2. With none pending, nothing is
  // sent.
  if (n > 0) {
    if (preview) c.session->SendStanza(OfflinePreviewStanza(n, 0, n, 0, 0));
    for (const auto& stanza : pending) c.session->SendStanza(stanza);
    c.session->SendStanza(OfflineStanza(n));
  }
  base::MutexLock lock(mu_);
  live_[key] = c.session;
}

// Records a client stanza and marks the outbox entries it acknowledges. Receipts and acks both
// count, whichever their type, but only entries addressed to this connection's device are touched.
void WaService::noteClientStanza(Connection& c, const Stanza& stanza) {
  std::vector<std::string> ids{stanza.attr("id")};
  const bool receipt = stanza.tag == "receipt";
  if (receipt) {
    // One receipt may cover several messages: with id A and list items B and C, the entries of all
    // three are marked.
    if (const Stanza* list = stanza.child("list")) {
      for (const auto& item : list->children()) ids.push_back(item.attr("id"));
    }
  }
  // A retry receipt says that the message arrived but could not be read. It stops redelivery at
  // login, yet must not count as an answer to the pre-key message; a plain ack does not count as
  // one either.
  const bool answers = receipt && stanza.attr("type") != kRetryReceipt;
  std::vector<PreKeySent> answered;
  {
    base::MutexLock lock(mu_);
    clientStanzas_.push_back({.connection = c.index, .stanza = stanza});
    if ((receipt || stanza.tag == "ack") && c.device) {
      const std::string key = c.device->Text();
      for (auto& o : outbox_) {
        if (o.to != key || std::find(ids.begin(), ids.end(), o.stanza.attr("id")) == ids.end()) {
          continue;
        }
        o.handled = true;
        if (answers) answered.insert(answered.end(), o.preKeys.begin(), o.preKeys.end());
      }
    }
  }
  // Done after mu_ is released, on details copied out of the outbox.
  for (const auto& p : answered) p.sender->MarkAnswered(p.device, p.remote, p.baseKey);
  changed();
}

std::vector<ClientStanzaRecord> WaService::ClientStanzas() const {
  base::MutexLock lock(mu_);
  return clientStanzas_;
}

bool WaService::WaitClientStanzas(
    const std::function<bool(const std::vector<ClientStanzaRecord>&)>& pred,
    std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(ClientStanzas()); }, timeout);
}

// ---- Linking by QR code. ----

void WaService::SetPairingRefs(int count) {
  base::MutexLock lock(mu_);
  pairingRefs_ = count;
}
void WaService::SetShortLinkHost(std::string host) {
  base::MutexLock lock(mu_);
  shortLinkHost_ = std::move(host);
}
std::string WaService::ShortLinkHost() const {
  base::MutexLock lock(mu_);
  return shortLinkHost_;
}

std::vector<PairingRecord> WaService::Pairings() const {
  base::MutexLock lock(mu_);
  return pairingRecords_;
}
bool WaService::WaitPairings(const std::function<bool(const std::vector<PairingRecord>&)>& pred,
                             std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(Pairings()); }, timeout);
}

// Adds a pairing record and wakes the waiters. It takes mu_ itself, so callers record only after
// leaving their locked block.
void WaService::record(PairingRecord r) {
  {
    base::MutexLock lock(mu_);
    pairingRecords_.push_back(std::move(r));
  }
  changed();
}

// Opens a pairing for a registering client: makes the refs its QR codes will carry, stores them
// with the client's keys and sends them. ScanQR later finds the connection by one of these refs.
void WaService::startPairing(Connection& c, const RegistrationKeys& keys) {
  Pairing pairing{.session = c.session, .keys = keys};
  const base::Bytes noise = c.session->ClientStatic();
  // A static key of another length cannot be compared with the one in a scanned code, so no
  // pairing starts.
  if (noise.size() != pairing.noiseKey.size()) return;
  std::copy(noise.begin(), noise.end(), pairing.noiseKey.begin());
  int count = 0;
  {
    base::MutexLock lock(mu_);
    count = pairingRefs_;
    // Connection index and running counter keep ids apart: connection 2 with the counter at 5 gets
    // "sim-pair-2-6".
    pairing.pairDeviceId = fmt::format("sim-pair-{}-{}", c.index, ++nextId_);
  }
  auto refs = NewPairingRefs(count);
  if (!refs) {
    record({.connection = c.index, .step = PairStep::kEnded, .detail = refs.error().text()});
    c.session->Close(0);
    return;
  }
  pairing.refs = std::move(*refs);
  Stanza pairDevice = PairDeviceStanza(pairing.pairDeviceId, pairing.refs);
  {
    base::MutexLock lock(mu_);
    // Stored before the stanza goes out, so the client's answer and a quick scan both find the
    // pairing. A failed send leaves it in place and shows up in the record's detail.
    pairings_[c.index] = std::move(pairing);
  }
  std::string detail;
  if (auto s = c.session->SendStanza(pairDevice); !s) detail = "not sent: " + s.error().text();
  record({.connection = c.index, .step = PairStep::kRefsSent, .stanza = pairDevice,
          .detail = std::move(detail)});
}

// Acts as a phone scanning the code: finds the connection that shows it, reserves the pairing,
// begins the link in the accounts and sends the result to the client. The link is complete only
// when pairingAnswer has checked the client's signed reply. A failure after the reservation undoes
// it.
base::Result<ScanResult> WaService::ScanQR(std::string_view text, const ScanOptions& options) {
  auto refuse = [&](int connection, base::Error err) -> base::Result<ScanResult> {
    record({.connection = connection, .step = PairStep::kScanRefused, .detail = err.text()});
    return base::Fail(std::move(err));
  };
  auto code = ParseQRText(text, ShortLinkHost());
  if (!code) return refuse(-1, code.error());

  // Two outcomes are told apart by what stays unset: -1 means that no open pairing shows this ref,
  // while an index without a session means that the ref was found but the keys differ.
  int connection = -1;
  std::shared_ptr<Session> session;
  RegistrationKeys keys;
  std::string successId;
  {
    base::MutexLock lock(mu_);
    for (auto& [index, p] : pairings_) {
      if (std::find(p.refs.begin(), p.refs.end(), code->ref) == p.refs.end()) continue;
      auto s = p.session.lock();
      // A pairing already taken by another scan, or whose connection is gone, is treated like an
      // unknown ref.
      if (p.stage != Pairing::Stage::kShowing || !s || s->WaitClosed(std::chrono::nanoseconds(0))) {
        break;
      }
      // The code has to carry the same noise and identity keys the connection registered with, so
      // that a ref copied into another client's code links nothing.
      if (p.noiseKey != code->noiseKey || p.keys.identity != code->identityKey) {
        connection = index;
        break;
      }
      connection = index;
      session = std::move(s);
      keys = p.keys;
      // A scan without multidevice leaves the pairing as it was, and its codes can be scanned
      // again.
      if (options.fault != ScanFault::kWithoutMultidevice) {
        // Taken: a second scan of this connection's codes is refused from now on.
        p.stage = Pairing::Stage::kAwaitingSign;
        p.successId = fmt::format("sim-pair-{}-{}", index, ++nextId_);
        successId = p.successId;
      }
      break;
    }
  }
  if (!session) {
    return refuse(connection, connection < 0 ? kErrQRUnknownRef : kErrQRKeyMismatch);
  }
  if (options.fault == ScanFault::kWithoutMultidevice) {
    ScanResult result{.connection = connection, .sent = DowngradeWebclientStanza()};
    if (auto s = session->SendStanza(result.sent); !s) return base::Fail(s.error());
    record({.connection = connection, .step = PairStep::kScanned, .stanza = result.sent,
            .detail = "scanned without multidevice"});
    return result;
  }
  // Frees the reservation, so the codes that are still showing can be scanned again after a failed
  // attempt.
  auto backOut = [&] {
    base::MutexLock lock(mu_);
    if (auto it = pairings_.find(connection); it != pairings_.end()) {
      it->second.stage = Pairing::Stage::kShowing;
      it->second.successId.clear();
    }
  };
  auto device = accounts_.BeginLink({.phone = options.phone,
                                     .lid = options.lid,
                                     .device = options.device,
                                     .hosted = options.hosted,
                                     .identity = keys.identity});
  if (!device) {
    backOut();
    return refuse(connection, device.error());
  }
  auto sent = PairSuccessStanza({.id = successId,
                                 .unixTime = base::systemClock().now().unix(),
                                 .device = *device,
                                 .advSecret = code->advSecret,
                                 .businessName = options.businessName,
                                 .platform = options.platform,
                                 .props = options.props,
                                 .fault = options.fault});
  if (!sent) {
    accounts_.AbandonLink(*ParseAddress(device->jid));
    backOut();
    return base::Fail(sent.error());
  }
  {
    base::MutexLock lock(mu_);
    if (auto it = pairings_.find(connection); it != pairings_.end()) it->second.device = *device;
  }
  // The phone's answer goes out after the device is noted, so the confirmation finds it.
  if (auto s = session->SendStanza(*sent); !s) {
    accounts_.AbandonLink(*ParseAddress(device->jid));
    backOut();
    return base::Fail(s.error());
  }
  record({.connection = connection, .step = PairStep::kScanned, .stanza = *sent,
          .detail = fmt::format("ref {} client type {}", code->ref, code->clientType)});
  return ScanResult{.connection = connection, .device = *device, .sent = *sent};
}

bool WaService::pairingAnswer(Connection& c, const Stanza& stanza) {
  const std::string id = stanza.attr("id");
  std::optional<LinkedDevice> device;
  RegistrationKeys keys;
  bool refsAck = false;
  bool linking = false;
  {
    base::MutexLock lock(mu_);
    linking = pairings_.contains(c.index);
  }
  // An answer on a connection that is not linking (say to a request a test pushed) is kept
  // with the client's other stanzas.
  if (!linking) {
    noteClientStanza(c, stanza);
    return true;
  }
  {
    base::MutexLock lock(mu_);
    auto it = pairings_.find(c.index);
    if (it == pairings_.end()) return true;
    Pairing& p = it->second;
    if (id == p.pairDeviceId) {
      refsAck = true;
    } else if (p.stage == Pairing::Stage::kAwaitingSign && id == p.successId && p.device) {
      device = p.device;
      keys = p.keys;
      p.stage = Pairing::Stage::kDone;
    } else {
      return true;
    }
  }
  const bool isError = stanza.attr("type") == "error";
  if (refsAck) {
    record({.connection = c.index,
            .step = isError ? PairStep::kClientError : PairStep::kRefsAcknowledged,
            .stanza = stanza});
    return true;
  }
  const auto address = *ParseAddress(device->jid);
  if (isError) {
    // The device refused what the phone sent; it disconnects by itself.
    PairingRecord r{.connection = c.index, .step = PairStep::kClientError, .stanza = stanza};
    if (const Stanza* e = stanza.child("error")) {
      r.errorText = e->attr("text");
      try {
        r.errorCode = std::stoi(e->attr("code"));
      } catch (const std::exception&) {
        r.detail = "error code \"" + e->attr("code") + "\" is no number";
      }
    } else {
      r.detail = "no <error> child";
    }
    accounts_.AbandonLink(address);
    record(std::move(r));
    return true;
  }
  auto sign = CheckPairDeviceSign(stanza, id, *device, keys.identity);
  if (!sign) {
    // The stand-in's own answer: the device is not linked, which the device_removed conflict
    // tells the client, so that it drops the identity it stored.
    accounts_.AbandonLink(address);
    record({.connection = c.index, .step = PairStep::kSignRejected, .stanza = stanza,
            .detail = sign.error().text()});
    c.session->SendStanza(StreamErrorStanza("401", Conflict::kDeviceRemoved));
    c.session->Close(1000);
    return false;
  }
  auto linked = accounts_.FinishLink(
      address, keys.registrationId,
      {.id = keys.signedPreKeyId, .pub = keys.signedPreKey, .signature = keys.signedPreKeySignature});
  if (!linked) {
    record({.connection = c.index, .step = PairStep::kSignRejected, .stanza = stanza,
            .detail = linked.error().text()});
    c.session->Close(0);
    return false;
  }
  record({.connection = c.index, .step = PairStep::kLinked, .stanza = stanza,
          .detail = device->jid});
  // As the service does after pairing: a fresh login is asked for, and the stream ends.
  c.session->SendStanza(StreamErrorStanza("515"));
  c.session->Close(1000);
  return false;
}

// Clears up when a connection ends, whatever the reason. Connections that never paired have no
// entry and return at once.
void WaService::endPairing(int connection) {
  std::optional<LinkedDevice> pending;
  {
    base::MutexLock lock(mu_);
    auto it = pairings_.find(connection);
    if (it == pairings_.end()) return;
    // An answered pairing has its own record (linked, rejected or refused by the device).
    const bool answered = it->second.stage == Pairing::Stage::kDone;
    // The scan had begun a link that the client never answered; it is abandoned below so that no
    // half-linked device remains in the accounts.
    if (it->second.stage == Pairing::Stage::kAwaitingSign) pending = it->second.device;
    pairings_.erase(it);
    if (answered) return;
  }
  if (pending) accounts_.AbandonLink(*ParseAddress(pending->jid));
  record({.connection = connection, .step = PairStep::kEnded});
}

// Cuts the connections whose pairing is still open. The sessions are collected under mu_ and
// closed after it is released, and each connection's thread then removes its own pairing.
void WaService::DropPairingConnections() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    base::MutexLock lock(mu_);
    for (auto& [index, p] : pairings_) {
      if (p.stage == Pairing::Stage::kDone) continue;
      if (auto s = p.session.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->Close(0);
}

// ---- Users, notifications and the client's sends. ----

void WaService::ensurePhone(const Connection& c) {
  if (c.device) Phone(*c.device);  // a failure leaves the account without phone, as before
}

IqOutcome WaService::answer(Connection& c, const Stanza& iq, const BundleLayout& layout) {
  const std::string xmlns = iq.attr("xmlns");
  if (xmlns == "usync" || xmlns == "encrypt") ensurePhone(c);
  if (xmlns == "usync") {
    if (!c.device) return IqFailure(iq.attr("id"), kIqNotAuthorized, "usync: no logged-in device");
    UserProfiles profiles;
    {
      base::MutexLock lock(mu_);
      profiles = profiles_;
    }
    IqOutcome o = AnswerUsync(iq, accounts_, profiles);
    if (iq.attr("to") != ServerAddress().Text()) {
      o.problems.push_back(fmt::format("usync to \"{}\", want the server", iq.attr("to")));
    }
    return o;
  }
  if (xmlns == "w:m") return answerMediaConn(iq);
  if (xmlns == kAppStateXmlns) return appState_->Answer(iq, Media());
  if (xmlns == "privacy") {
    PrivacyOutcome p = AnswerPrivacy(iq);
    base::MutexLock lock(mu_);
    for (auto& t : p.issued) issuedTokens_.push_back({.connection = c.index, .token = std::move(t)});
    return std::move(p.outcome);
  }
  WithheldBundles withheld;
  {
    base::MutexLock lock(mu_);
    withheld = withheld_;
  }
  return AnswerIq(iq, {.device = c.device}, accounts_, layout, withheld);
}

void WaService::SetProfile(const std::string& phone, UserProfile profile) {
  base::MutexLock lock(mu_);
  profiles_[phone] = std::move(profile);
}

// Uses the script queue, so it applies once and ranks below drops and silence. The empty id is
// replaced by the request's own when the answer is sent.
void WaService::FailNextUsync(int code) {
  ScriptNextQuery("usync", IqError("", code, "internal-server-error"));
}

// Entries are keyed by phone-number address. A device given by its LID is converted if its account
// is known, so both forms share one entry; an unknown address is kept as given.
void WaService::WithholdBundle(const StanzaAddress& device, BundleWithheld how) {
  StanzaAddress pn = device;
  if (auto account = accounts_.FindAccount(device)) {
    pn = {.user = account->phone, .device = device.device,
          .server = std::string(corvane::DefaultUserServer)};
  }
  base::MutexLock lock(mu_);
  withheld_[pn.Text()] = how;
}

void WaService::ClearWithheldBundles() {
  base::MutexLock lock(mu_);
  withheld_.clear();
}

std::vector<TokenIssueRecord> WaService::IssuedTokens() const {
  base::MutexLock lock(mu_);
  return issuedTokens_;
}

// Sends a notification through the outbox like a message, so it also waits for a device that is
// offline. Takes deliveryMu_, which the caller must not hold.
base::Result<SentMessage> WaService::notify(const Receiver& to, Stanza stanza) {
  base::MutexLock delivery(deliveryMu_);
  return deliver(to, {.stanza = std::move(stanza)});
}

namespace {

std::string idOr(const std::string& id) { return id.empty() ? NewMessageID() : id; }

// The address of an account without a device part. Both LID forms give the LID user and server;
// the remaining forms give the phone number.
StanzaAddress accountAddress(const AccountInfo& a, AddressForm form) {
  const bool lid = form == AddressForm::kLID || form == AddressForm::kHostedLID;
  return {.user = lid ? a.lid : a.phone,
          .server = std::string(lid ? corvane::HiddenUserServer : corvane::DefaultUserServer)};
}

std::string hashOf(std::span<const StanzaAddress> list, NoticeHash hash) {
  return hash == NoticeHash::kRight ? ParticipantHash(list) : WrongParticipantHash(list);
}

}  // namespace

// Changes the contact's devices if asked to, then tells the companion. The change comes first
// because the hashes have to cover the list as it stands afterwards. A change that is neither an
// addition nor a removal sends the notice without touching the contact.
base::Result<SentMessage> WaService::NotifyDeviceChange(const std::shared_ptr<Contact>& contact,
                                                        DeviceChange change, std::uint16_t device,
                                                        const NoticeOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  if (change == DeviceChange::kAdd) {
    if (auto s = contact->AddDevice(device); !s) return base::Fail(s.error());
  } else if (change == DeviceChange::kRemove) {
    if (auto s = contact->RemoveDevice(device); !s) return base::Fail(s.error());
  }
  auto account = accounts_.FindAccount(contact->Address(0));
  if (!account) return base::Failf("sim: no account {}", contact->phone());
  const auto pnList =
      DeviceAddresses(account->phone, corvane::DefaultUserServer, account->devices);
  const auto lidList = DeviceAddresses(account->lid, corvane::HiddenUserServer, account->devices);
  DeviceListNotice n{.id = idOr(options.id), .t = options.t.value_or(now()), .change = change};
  // A notice in LID form carries LID addresses and one hash. The phone-number form carries both
  // addresses of the account and of the device, and a hash over each of the two lists.
  if (options.from == AddressForm::kLID) {
    n.account = accountAddress(*account, AddressForm::kLID);
    n.device = contact->Address(device, AddressForm::kLID);
    n.deviceHash = hashOf(lidList, options.hash);
  } else {
    n.account = accountAddress(*account, AddressForm::kPN);
    n.lid = accountAddress(*account, AddressForm::kLID);
    n.device = contact->Address(device, AddressForm::kPN);
    n.deviceLID = contact->Address(device, AddressForm::kLID);
    n.deviceHash = hashOf(pnList, options.hash);
    n.deviceLIDHash = hashOf(lidList, options.hash);
  }
  return notify(*to, DeviceListNotification(n));
}

base::Result<SentMessage> WaService::NotifyOwnDevices(const NoticeOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  // Creates the phone if needed before the device list is read. A failure is not reported here;
  // the notice is then built from the account as it stands.
  Phone(to->pn);
  auto account = accounts_.FindAccount(to->pn);
  if (!account) return base::Failf("sim: no account {}", to->pn.Text());
  const StanzaAddress from = accountAddress(*account, options.from);
  const auto list = DeviceAddresses(from.user, from.server, account->devices);
  return notify(*to, OwnDevicesNotification(idOr(options.id), options.t.value_or(now()), from,
                                            list, hashOf(list, options.hash)));
}

base::Result<SentMessage> WaService::NotifyIdentityChange(const std::shared_ptr<Contact>& contact,
                                                          const NoticeOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  return notify(*to, IdentityChangeNotification(idOr(options.id), options.t.value_or(now()),
                                                contact->Address(0, options.from)));
}

// Sends a contact's privacy token and remembers it as the one expected back. An empty token in the
// options is replaced by 24 random bytes, and without a token time the notice's own time is used.
base::Result<SentMessage> WaService::SendPrivacyToken(const std::shared_ptr<Contact>& contact,
                                                      const PrivacyTokenOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  base::Bytes token = options.token;
  if (token.empty()) {
    token.resize(kTokenSize);
    if (RAND_bytes(token.data(), static_cast<int>(token.size())) != 1) {
      return base::Failf("sim: no random bytes");
    }
  }
  const std::int64_t t = options.t.value_or(now());
  PrivacyTokenNotice n{.id = idOr(options.id),
                       .t = t,
                       .from = contact->Address(0, AddressForm::kPN),
                       .senderLID = contact->Address(0, AddressForm::kLID),
                       .receiver = {.user = to->pn.user,
                                    .server = std::string(corvane::DefaultUserServer)},
                       .token = token,
                       .tokenTime = options.tokenTime.value_or(t)};
  {
    base::MutexLock lock(mu_);
    // Stored before the notice goes out, so a message the client sends right after receiving it is
    // checked against this token. A newer token from the same contact replaces the older one.
    contactTokens_[contact->phone()] = token;
  }
  return notify(*to, PrivacyTokenNotification(n));
}

void WaService::SetAckFault(AckFaultOptions options) {
  base::MutexLock lock(mu_);
  ackFault_ = std::move(options);
}

std::vector<Delivery> WaService::Deliveries() const {
  base::MutexLock lock(mu_);
  return deliveries_;
}

bool WaService::WaitDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                               std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(Deliveries()); }, timeout);
}

// Finds who plays a device, given its phone-number address. Device 0 is looked up among the
// companions' phones first, then among the contacts; null means that nobody plays it.
std::shared_ptr<Contact> WaService::playerOf(const StanzaAddress& device) const {
  base::MutexLock lock(mu_);
  if (device.device == 0) {
    if (auto it = phones_.find(device.user); it != phones_.end()) return it->second;
  }
  for (const auto& c : contacts_) {
    if (c->phone() == device.user && c->HasDevice(device.device)) return c;
  }
  return nullptr;
}

// Gathers what CheckFanout needs to judge a client's message: the sender's account and keys, the
// recipient and the token expected from it. c.device must be set. Parts that cannot be found stay
// at their defaults.
FanoutParties WaService::parties(const Connection& c, const Stanza& stanza) {
  FanoutParties p{.sender = *c.device};
  auto own = accounts_.FindAccount(*c.device);
  if (own) p.own = *own;
  p.senderLID = {.user = p.own.lid, .device = c.device->device,
                 .server = std::string(corvane::HiddenUserServer)};
  if (auto keys = accounts_.Keys(*c.device)) p.senderIdentity = keys->identity;
  if (auto key = accounts_.AccountIdentity(c.device->user)) p.accountKey = key->pub;
  if (auto to = ParseAddress(stanza.attr("to"))) {
    p.recipient = accounts_.FindAccount(*to);
    if (p.recipient) {
      base::MutexLock lock(mu_);
      if (auto it = contactTokens_.find(p.recipient->phone); it != contactTokens_.end()) {
        p.expectedToken = it->second;
      }
    }
  }
  // Calls playerOf, which takes mu_, so it may run only while that lock is free. The sender's
  // address is captured by value because the function outlives this scope. An empty result means
  // that no simulated device holds the keys, which differs from a failed decryption.
  p.decrypt = [this, senderLID = p.senderLID](const StanzaAddress& device, std::string_view type,
                                              std::span<const std::uint8_t> ciphertext)
      -> std::optional<PeerDecryption> {
    auto player = playerOf(device);
    if (!player) return std::nullopt;
    auto message = player->Decrypt(device.device, senderLID, type, ciphertext);
    return PeerDecryption{.message = std::move(message),
                          .senderIdentity = player->RemoteIdentity(device.device, senderLID)};
  };
  return p;
}

bool WaService::takeMessage(Connection& c, const Stanza& stanza) {
  if (!c.device) return true;  // nothing is sent before a login
  ensurePhone(c);
  const Stanza* enc = stanza.child("enc");
  const std::string key = fmt::format(
      "{}|{}|{}|{}", c.device->Text(), stanza.attr("id"), stanza.attr("to"),
      stanza.child("participants") != nullptr ? "fanout" : (enc ? enc->attr("count") : ""));
  AckFaultOptions fault;
  std::optional<std::size_t> index;
  {
    base::MutexLock lock(mu_);
    fault = ackFault_;
    if (ackFault_.span == FaultSpan::kNextSend && --ackFault_.times <= 0) ackFault_ = {};
    if (auto it = deliveryKeys_.find(key); it != deliveryKeys_.end()) {
      index = it->second;
      ++deliveries_[*index].resends;
    }
  }
  Stanza ack{.tag = "ack"};
  ack.attrs["class"] = "message";
  ack.attrs["from"] = stanza.attr("to");
  ack.attrs["id"] = stanza.attr("id");
  ack.attrs["t"] = std::to_string(now());
  if (!index) {
    Delivery d = CheckFanout(stanza, parties(c, stanza));
    d.connection = c.index;
    d.ackFault = fault.fault;
    base::MutexLock lock(mu_);
    index = deliveries_.size();
    deliveryKeys_[key] = *index;
    deliveries_.push_back(std::move(d));
  }
  // The contacts' devices receipt once, with the first ack the service does not refuse.
  std::vector<StanzaAddress> receipts;
  {
    base::MutexLock lock(mu_);
    const Delivery& d = deliveries_[*index];
    if (!d.phash.empty()) ack.attrs["phash"] = d.phash;
    if (!receipted_.contains(*index)) {
      for (const auto& copy : d.copies) {
        if (!copy.own && copy.message) receipts.push_back(copy.device);
      }
    }
  }
  auto finish = [&](std::optional<Stanza> sent) {
    {
      base::MutexLock lock(mu_);
      if (sent) deliveries_[*index].ack = std::move(sent);
    }
    changed();
  };
  switch (fault.fault) {
    case AckFault::kDropConnection:
      c.session->Close(0);
      finish(std::nullopt);
      return false;
    case AckFault::kWithheld:
      finish(std::nullopt);
      return true;
    case AckFault::kDelayed:
      if (stopping_.wait(base::Context::Background(), fault.delay)) return false;
      break;
    case AckFault::kError:
      ack.attrs["error"] = fault.error;
      receipts.clear();  // the service did not take it
      break;
    case AckFault::kWrongPhash:
      ack.attrs["phash"] = WrongParticipantHash({});
      break;
    case AckFault::kNone:
      break;
  }
  if (!receipts.empty()) {
    base::MutexLock lock(mu_);
    receipted_.insert(*index);
  }
  c.session->SendStanza(ack);
  for (const auto& from : receipts) {
    Stanza r{.tag = "receipt"};
    r.attrs["from"] = from;
    r.attrs["id"] = stanza.attr("id");
    r.attrs["t"] = ack.attr("t");
    c.session->SendStanza(r);
  }
  finish(ack);
  // The owner's phone answers what it was asked, after the service took the request.
  std::optional<std::pair<std::string, corvane::proto::Message>> request;
  {
    base::MutexLock lock(mu_);
    const Delivery& d = deliveries_[*index];
    if (d.peer && d.resends == 0) {
      for (const auto& copy : d.copies) {
        if (copy.own && copy.device.device == 0 && copy.message) {
          request.emplace(d.id, *copy.message);
        }
      }
    }
  }
  if (request) answerPhoneRequest(*c.device, request->first, request->second);
  return true;
}

// Records a client's retry receipt and, if automatic resending is on, has the original sender
// encrypt the message again. No lock may be held here, since the send functions take both. With
// resending off, the receipt is recorded without an error.
void WaService::takeClientRetry(Connection& c, const Stanza& receipt) {
  ClientRetryRecord record{.connection = c.index, .stanza = receipt,
                           .parsed = ParseClientRetryReceipt(receipt)};
  std::optional<ResendSource> source;
  bool resend = false;
  {
    base::MutexLock lock(mu_);
    resend = autoResend_;
    if (auto it = resendSources_.find(record.parsed.id); it != resendSources_.end()) {
      source = it->second;
    }
  }
  if (resend && !c.device) {
    record.error = "no logged-in device";
  } else if (resend && !source) {
    record.error = "no stand-in peer sent this message";
  } else if (resend && !record.parsed.count) {
    record.error = "the receipt has no retry count";
  } else if (resend) {
    // The sender answers on the connection the receipt came from, to the device that sent it.
    SendOptions o = source->options;
    // The resend keeps the original id, by which the client matches it to the message it could not
    // read.
    o.id = record.parsed.id;
    o.to = c.device;
    o.retryCount = *record.parsed.count;
    // A fault set on the first send is not repeated; otherwise the retry would fail in the same
    // way.
    o.fault = MessageFault::kNone;
    o.bundle = record.parsed.bundle;
    // The receipt should name the sending device, by phone number or LID; for messages from the
    // account's phone that is device 0. A mismatch is noted as a problem, but the message is still
    // sent again.
    if (auto to = ParseAddress(receipt.attr("to"));
        !to || to->user.empty() ||
        (to->user != source->sender->phone() && to->user != source->sender->lid()) ||
        to->device != (source->phoneChat ? 0 : o.device)) {
      record.parsed.problems.push_back(
          fmt::format("to \"{}\" is not the device that sent the message", receipt.attr("to")));
    }
    auto sent = source->phoneChat
                    ? SendFromPhone(*source->phoneChat, source->content, o)
                    : SendMessage(source->sender, source->content, o);
    if (sent) {
      record.resent = std::move(*sent);
    } else {
      record.error = sent.error().text();
    }
  }
  {
    base::MutexLock lock(mu_);
    clientRetries_.push_back(std::move(record));
  }
  changed();
}

}  // namespace velkor::sim::wa
