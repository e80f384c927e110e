// The service's media hosts and retry receipts (wa_service.h).
#include <fmt/format.h>

#include "base/time.h"
#include "corvane/service.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim::wa {

namespace {

namespace pb = corvane::proto;

constexpr std::string_view kMediaConn = "media_conn";

// SendMedia falls back on this when the caller left mediaType empty. A voice note and plain audio
// get different values, "ptt" and "audio", so the two kinds must stay apart up to here. The empty
// return is reached only by a value outside the listed kinds.
std::string mediaTypeAttr(MediaKind kind) {
  switch (kind) {
    case MediaKind::kImage: return "image";
    case MediaKind::kVoiceNote: return "ptt";
    case MediaKind::kAudio: return "audio";
    case MediaKind::kVideo: return "video";
    case MediaKind::kDocument: return "document";
  }
  return "";
}

}  // namespace

// The first successful call wins: a later one returns success, ignores its options and keeps the
// running host. The lock is held across Start, so two callers at once cannot both start a host. A
// failed start leaves media_ empty, and the call can be repeated.
base::Status WaService::StartMediaHost(MediaHostOptions options) {
  base::MutexLock lock(mu_);
  if (media_) return {};
  auto host = MediaHost::Start(std::move(options));
  if (!host) return base::Fail(host.error());
  media_ = std::move(*host);
  return {};
}

// The service keeps ownership, and the callers here use the pointer after mu_ is released. That
// relies on StartMediaHost leaving a host in place once it is set. Null means that none was
// started.
MediaHost* WaService::Media() const {
  base::MutexLock lock(mu_);
  return media_.get();
}

void WaService::SetMediaConn(MediaConnOptions options) {
  base::MutexLock lock(mu_);
  mediaConn_ = options;
}

// Arms one fault for one answer: answerMediaConn takes it and sets kNone again. Arming twice
// before a query keeps only the later fault.
void WaService::FailNextMediaConn(MediaConnFault fault) {
  base::MutexLock lock(mu_);
  mediaConnFault_ = fault;
}

// A malformed query is still answered when a host runs; what was wrong with it travels beside the
// answer in problems. Each fault leaves out one part of an otherwise complete answer.
IqOutcome WaService::answerMediaConn(const Stanza& iq) {
  const std::string id = iq.attr("id");
  std::vector<std::string> problems;
  if (iq.attr("type") != "set") problems.push_back(fmt::format("media_conn: type \"{}\", want \"set\"", iq.attr("type")));
  const auto children = iq.children();
  if (children.size() != 1 || children[0].tag != kMediaConn || !children[0].attrs.empty()) {
    problems.push_back("media_conn: want exactly one <media_conn/> without attributes");
  }
  MediaHost* host = nullptr;
  MediaConnOptions o;
  MediaConnFault fault;
  {
    // Host, options and fault are taken in one critical section, so an answer never mixes two
    // configurations and two queries cannot both use the same fault. The calls on the host below
    // then run without mu_.
    base::MutexLock lock(mu_);
    host = media_.get();
    o = mediaConn_;
    fault = mediaConnFault_;
    mediaConnFault_ = MediaConnFault::kNone;
  }
  if (host == nullptr) return IqFailure(id, kIqNotImplemented, "media_conn: no media host started");
  Stanza conn{.tag = std::string(kMediaConn)};
  if (fault != MediaConnFault::kNoAuth) conn.attrs["auth"] = host->IssueAuth();
  if (fault != MediaConnFault::kNoTTL) conn.attrs["ttl"] = std::to_string(o.ttl);
  if (fault != MediaConnFault::kNoAuthTTL) conn.attrs["auth_ttl"] = std::to_string(o.authTTL);
  if (fault != MediaConnFault::kNoMaxBuckets) conn.attrs["max_buckets"] = std::to_string(o.maxBuckets);
  std::vector<Stanza> hosts;
  if (fault != MediaConnFault::kNoHosts) {
    const auto names = host->Hostnames();
    // At least one host is listed and never more than there are names: with two names, hosts = 5
    // gives 2 and hosts = 0 gives 1.
    const int n = std::clamp(o.hosts, 1, static_cast<int>(names.size()));
    for (int i = 0; i < n; ++i) {
      Stanza h{.tag = "host"};
      // Only the first entry loses its hostname. The element itself stays in the list, and any
      // further hosts remain complete.
      if (!(i == 0 && fault == MediaConnFault::kHostWithoutHostname)) {
        h.attrs["hostname"] = names[static_cast<std::size_t>(i)];
      }
      hosts.push_back(std::move(h));
    }
  }
  if (!hosts.empty()) conn.content = std::move(hosts);
  Stanza answer = IqResult(id);
  answer.content = std::vector<Stanza>{std::move(conn)};
  return {.answer = std::move(answer), .problems = std::move(problems)};
}

// The upload comes first and the message it returns is what gets sent, so a failed upload sends
// nothing. Media() has released mu_ by then, so the upload does not hold up the service.
base::Result<SentMessage> WaService::SendMedia(const std::shared_ptr<Contact>& sender,
                                               const MediaContent& content, SendOptions options) {
  MediaHost* host = Media();
  if (host == nullptr) return base::Failf("sim: no media host started");
  auto message = UploadContactMedia(*host, content);
  if (!message) return base::Fail(message.error());
  // "text" counts as not chosen and becomes "media"; any other type the caller set is kept.
  if (options.type == "text") options.type = "media";
  if (options.mediaType.empty()) options.mediaType = mediaTypeAttr(content.kind);
  return SendMessage(sender, *message, options);
}

base::Result<SentMessage> WaService::SendImage(const std::shared_ptr<Contact>& sender,
                                               base::Bytes bytes, std::string caption,
                                               SendOptions options) {
  return SendMedia(sender,
                   {.kind = MediaKind::kImage, .bytes = std::move(bytes), .caption = std::move(caption)},
                   std::move(options));
}

base::Result<SentMessage> WaService::SendVoiceNote(const std::shared_ptr<Contact>& sender,
                                                   base::Bytes bytes, SendOptions options) {
  return SendMedia(sender, {.kind = MediaKind::kVoiceNote, .bytes = std::move(bytes)},
                   std::move(options));
}

// Defines one member overload per record type. The wa:: qualifier is needed: inside the member, a
// plain OpenMedia would find the members and hide the namespace function that does the work.
#define VELKOR_OPEN_MEDIA(Record)                                                   \
  base::Result<base::Bytes> WaService::OpenMedia(const pb::Record& m) const {       \
    const MediaHost* host = Media();                                                \
    if (host == nullptr) return base::Failf("sim: no media host started");          \
    return wa::OpenMedia(*host, m);                                                 \
  }
VELKOR_OPEN_MEDIA(ImageMessage)
VELKOR_OPEN_MEDIA(AudioMessage)
VELKOR_OPEN_MEDIA(VideoMessage)
VELKOR_OPEN_MEDIA(DocumentMessage)
#undef VELKOR_OPEN_MEDIA

base::Result<Stanza> WaService::SendRetryReceipt(const std::shared_ptr<Contact>& contact,
                                                 const std::string& messageId,
                                                 const RetryReceiptOptions& options) {
  auto to = receiver(options.to);
  if (!to) return base::Fail(to.error());
  // The message as the client sent it, if it did: its chat and time.
  std::optional<StanzaAddress> chat;
  std::optional<std::int64_t> sentAt;
  bool isPhone = false;
  {
    // Searches from the newest delivery back and skips resends, so chat and time come from the
    // original message. An unknown id leaves both empty, and the receipt is still built from the
    // fallbacks below.
    base::MutexLock lock(mu_);
    for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
      if (it->id != messageId || it->resend) continue;
      chat = it->to;
      // The time the service gave the message: its ack's.
      try {
        sentAt = std::stoll(it->ack ? it->ack->attr("t") : it->stanza.attr("t"));
      } catch (const std::exception&) {
      }
      break;
    }
    if (auto it = phones_.find(contact->phone()); it != phones_.end() && it->second == contact) {
      isPhone = true;
    }
  }
  const AddressForm form = options.from.value_or(
      chat && chat->server == corvane::DefaultUserServer ? AddressForm::kPN : AddressForm::kLID);
  // The phone is recognised by being the same Contact object, not just by its number. It acts as
  // device 0 whatever options.device says.
  const std::uint16_t device = isPhone ? 0 : options.device;
  auto bundle = contact->OwnBundle(device);
  if (!bundle) return base::Fail(bundle.error());
  if (options.dropSession) {
    if (auto s = contact->DropSession(device, to->lid); !s) return base::Fail(s.error());
  }
  RetryReceiptRequest request{.from = contact->Address(device, form),
                        .id = messageId,
                        .count = options.count,
                        .t = options.t.value_or(sentAt.value_or(base::systemClock().now().unix())),
                        .registrationId = bundle->registrationId};
  if (isPhone && chat) request.recipient = chat;
  // Without an explicit choice, keys go along from the second retry on: count 1 sends none, count
  // 2 does. Setting options.keys overrides this either way.
  if (options.keys.value_or(options.count >= 2)) {
    request.keys = RetryKeys{.identity = bundle->identity,
                          .preKey = bundle->oneTimePreKey,
                          .signedPreKey = bundle->signedPreKey};
  }
  Stanza receipt = BuildRetryReceipt(request);
  // mu_ was released after the lookup, so the two locks are not nested here. deliveryMu_ is held
  // until deliver has returned.
  base::MutexLock delivery(deliveryMu_);
  auto sent = deliver(*to, {.stanza = receipt});
  if (!sent) return base::Fail(sent.error());
  return receipt;
}

std::vector<Delivery> WaService::Resends() const {
  base::MutexLock lock(mu_);
  std::vector<Delivery> out;
  for (const auto& d : deliveries_) {
    if (d.resend) out.push_back(d);
  }
  return out;
}

void WaService::SetAutoResend(bool on) {
  base::MutexLock lock(mu_);
  autoResend_ = on;
}

std::vector<ClientRetryRecord> WaService::ClientRetries() const {
  base::MutexLock lock(mu_);
  return clientRetries_;
}

// Each check of the condition takes a fresh copy through ClientRetries, which locks and releases
// mu_ itself. That function therefore no longer holds the lock when pred runs.
bool WaService::WaitClientRetries(
    const std::function<bool(const std::vector<ClientRetryRecord>&)>& pred,
    std::chrono::nanoseconds timeout) const {
  return waitChange([&] { return pred(ClientRetries()); }, timeout);
}

}  // namespace velkor::sim::wa
