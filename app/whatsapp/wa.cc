#include "app/whatsapp/wa.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/service_errors.h"
#include "app/campaign/recipients.h"
#include "app/core/text.h"
#include "app/core/proclog.h"
#include "app/whatsapp/qr_image.h"
#include "base/files.h"
#include "base/log.h"
#include "corvane/proto/e2e.pb.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kCannotOpen = "تعذّر فتح بيانات واتساب: ";
constexpr std::string_view kCannotRead = "تعذّر قراءة بيانات واتساب: ";
constexpr std::string_view kWillRetry = "تعذّر الاتصال بواتساب، ستُعاد المحاولة تلقائيًا.";
constexpr std::string_view kQRExpired = "انتهت مدة رمز QR. اضغط «اربط واتساب» مرة أخرى.";
constexpr std::string_view kLinkUnreachable =
    "تعذّر الوصول إلى واتساب: تحقق من اتصال هذا الحاسوب بالإنترنت، ثم اضغط «اربط واتساب» لتعيد "
    "المحاولة.";
constexpr std::string_view kLinkDropped =
    "انقطع الاتصال بواتساب أثناء الربط: تحقق من الإنترنت، ثم اضغط «اربط واتساب» لتعيد المحاولة.";
// A channel that ends this long before its last code was due to expire ended by a lost
// connection, not by the owner running out of codes.
constexpr base::Duration kEarlyEnd = std::chrono::seconds(5);
constexpr std::string_view kLinkFailed = "لم يكتمل الربط: ";
constexpr std::string_view kReplaced = "فُتح نفس الربط في مكان آخر. أعد تشغيل البرنامج.";
constexpr std::string_view kLoggedOut =
    "أُلغي ربط هذا الحاسوب من هاتفك. اربطه من جديد لتشغيل المساعد.";
constexpr std::string_view kConnectionLost = "انقطع الاتصال بواتساب، ستُعاد المحاولة تلقائيًا.";
constexpr std::string_view kNoServiceRoot =
    "لا يمكن الاتصال بواتساب: إعدادات الخدمة ناقصة في هذه النسخة من البرنامج (مفتاح شهادة "
    "الخادم غير مضبوط). ثبّت نسخة كاملة من البرنامج أو اضبط VELKOR_SERVICE.";
constexpr std::string_view kOutdated =
    "رفضت واتساب هذه النسخة من البرنامج لأنها قديمة. حدّث البرنامج ثم أعد تشغيله.";
constexpr std::string_view kBadNumber = "رقم غير صالح";
// How long a customer's photo or voice note may take to arrive.
constexpr base::Duration kMediaTimeout = std::chrono::seconds(60);
constexpr std::string_view kScannedWithoutMultidevice =
    "هاتفك لا يدعم ربط الأجهزة. حدّث تطبيق واتساب في الهاتف ثم أعد المحاولة.";
constexpr std::string_view kUnknownCustomer = "زبون";
constexpr std::string_view kDamagedChats =
    "تعذّرت قراءة ملف المحادثات الأخيرة ({}) لأن محتواه تالف، فحُفظ كما هو باسم {} في مجلد "
    "البيانات. بدأ البرنامج بلا محادثات سابقة، فلن يرد المساعد إلا على الرسائل الجديدة.";
constexpr std::string_view kChatsInMemory =
    "تعذّر فتح ملف المحادثات الأخيرة ({}): {}. ستبقى المحادثات في الذاكرة فقط، فقد تضيع رسالة "
    "لم يُرد عليها إن أُغلق البرنامج.";
// How many unreadable messages the adapter remembers having told the owner of.
constexpr std::size_t kUnreadableRemembered = 100;

// What the program tells the owner when a connect fails and the client will not try again.
std::string connectProblem(const base::Error& err) {
  if (base::Is(err, corvane::kErrNoServiceRoot)) return std::string(kNoServiceRoot);
  return "تعذّر الاتصال بواتساب: " + err.text();
}

// Why WhatsApp suspends an account for a while, as the owner should read it.
std::string banReason(int code) {
  switch (code) {
    case 101: return "أرسلت رسائل كثيرة إلى أشخاص لم يحفظوا رقمك";
    case 102: return "حظرك عدد كبير من الناس";
    case 103: return "أنشأت مجموعات كثيرة مع أشخاص لم يحفظوا رقمك";
    case 104: return "أرسلت الرسالة نفسها إلى عدد كبير من الناس";
    case 106: return "أرسلت رسائل كثيرة إلى قائمة بث";
    // Codes without a text of their own get a general reason, so the owner's sentence is never
    // left open.
    default: return "ربما خالفت شروط استخدام واتساب";
  }
}

// "2026-12-16 14:30" in the machine's zone.
std::string localMinute(const base::Time& t) { return t.local().dateMinute(); }

// The path goes into a "file:" address, where the separator is a forward slash: "C:\data\wa.db"
// becomes "C:/data/wa.db".
std::string withSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The image or audio record inside `content` (past one disappearing-message wrapper and one
// view-once wrapper) that the adapter fetches; null for other content.
const corvane::proto::Message* fetchedMedia(const corvane::proto::Message& content) {
  const corvane::proto::Message* inner = &content;
  if (inner->has_ephemeralmessage() && inner->ephemeralmessage().has_message())
    inner = &inner->ephemeralmessage().message();
  if (inner->has_viewoncemessage() && inner->viewoncemessage().has_message())
    inner = &inner->viewoncemessage().message();
  return inner->has_imagemessage() || inner->has_audiomessage() ? inner : nullptr;
}

// Six decimals, whatever the machine's locale.
std::string degrees(double value) { return fmt::format("{:.6f}", value); }

}  // namespace

// Derives the message ID from the account and the key alone, so sending the same reply again
// carries the same ID, while another account or key gives another one. An empty key gives an empty
// ID.
std::string replyMessageID(std::string_view ownUser, std::string_view key) {
  if (key.empty()) return "";
  std::string digest = hashOf({"velkor reply", ownUser, key});
  // Four characters of prefix and 18 of the digest make an ID of 22, upper-cased below.
  std::string id = "3EB0" + digest.substr(0, 18);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

namespace {

// The preview a message carries, when it is small enough to keep.
base::Bytes thumbnailOf(const std::string& jpeg) {
  if (jpeg.empty() || jpeg.size() > kMaxThumbnailBytes) return {};
  return base::Bytes(jpeg.begin(), jpeg.end());
}

}  // namespace

ReadContent readMessage(const corvane::proto::Message* content) {
  if (!content) return {};
  if (content->has_ephemeralmessage() && content->ephemeralmessage().has_message())
    return readMessage(&content->ephemeralmessage().message());
  if (content->has_viewoncemessage() && content->viewoncemessage().has_message())
    return readMessage(&content->viewoncemessage().message());
  if (!content->conversation().empty()) return {.text = content->conversation()};
  if (content->has_extendedtextmessage()) return {.text = content->extendedtextmessage().text()};
  if (content->has_imagemessage()) {
    const auto& image = content->imagemessage();
    return {.text = image.caption(),
            .attachment = Attachment{.Type = "image",
                                     .MimeType = image.mimetype(),
                                     .Thumbnail = thumbnailOf(image.jpegthumbnail())}};
  }
  if (content->has_audiomessage()) {
    const auto& audio = content->audiomessage();
    return {.attachment = Attachment{
                .Type = "audio", .MimeType = audio.mimetype(), .Seconds = audio.seconds()}};
  }
  if (content->has_videomessage()) {
    const auto& video = content->videomessage();
    return {.text = video.caption(),
            .attachment = Attachment{.Type = "video",
                                     .Thumbnail = thumbnailOf(video.jpegthumbnail()),
                                     .Seconds = video.seconds()}};
  }
  if (content->has_documentmessage()) {
    return {.text = content->documentmessage().caption(),
            .attachment = Attachment{.Type = "file"}};
  }
  if (content->has_stickermessage()) return {.attachment = Attachment{.Type = "sticker"}};
  if (content->has_locationmessage()) {
    const auto& place = content->locationmessage();
    return {.text = "[موقع: " + place.name() + " " + place.address() + " " +
                    std::string(kMapLink) + degrees(place.degreeslatitude()) + "," +
                    degrees(place.degreeslongitude()) + "]"};
  }
  if (content->has_contactmessage()) {
    const auto& contact = content->contactmessage();
    return {.text = "[جهة اتصال: " + contact.displayname() + "]\n" + contact.vcard()};
  }
  return {};
}

std::string_view linkStateName(LinkState state) {
  switch (state) {
    case LinkState::kStarting: return "starting";
    case LinkState::kUnlinked: return "unlinked";
    case LinkState::kConnecting: return "connecting";
    case LinkState::kQR: return "qr";
    case LinkState::kConnected: return "connected";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new state lacks a name.
  return "";
}

// Builds the owner's text for the three refusals handle passes in; another event gives an empty
// string. `now` is a parameter so that the end of a ban can be computed from a given clock.
std::string refusalProblem(const corvane::Event& event, const base::Time& now) {
  if (const auto* ban = std::get_if<corvane::events::TemporaryBan>(&event)) {
    std::string text = "أوقفت واتساب حسابك مؤقتًا: " + banReason(ban->Code.Code) + ".";
    // The ban's length counts from `now`: two hours at 14:30 gives an end of 16:30. Without a
    // length the sentence is left out.
    if (ban->Expire.count() > 0) {
      text += " ينتهي الإيقاف في " + localMinute(now.add(ban->Expire)) + ".";
    }
    return text + " أوقف الإرسال الجماعي، ولن يتصل البرنامج قبل أن تعيد تشغيله.";
  }
  if (std::holds_alternative<corvane::events::ClientOutdated>(event)) return std::string(kOutdated);
  if (const auto* failure = std::get_if<corvane::events::ConnectFailure>(&event)) {
    std::string text = "رفضت واتساب الاتصال (" + std::to_string(failure->Reason.Code);
    if (!failure->Message.empty()) text += ": " + failure->Message;
    return text + "). لن تُعاد المحاولة تلقائيًا؛ أعد تشغيل البرنامج، وإن تكرر ذلك فألغِ الربط ثم اربط من جديد.";
  }
  return "";
}

WA::WA(std::string dbPath, corvane::ServiceConfig service, OnNew onNew, OnStop onStop,
       Options options)
    : dbPath_(std::move(dbPath)),
      service_(std::move(service)),
      onNew_(std::move(onNew)),
      onStop_(std::move(onStop)),
      options_(options) {
  for (int i = 0; i < kMediaWorkers; ++i)
    mediaTasks_.spawn([this](const base::Context& ctx) { mediaWorker(ctx); });
}

WA::~WA() {
  lifetime_.second();
  mediaJobs_.close();
  mediaTasks_.stop();
  std::shared_ptr<corvane::Client> client;
  {
    base::MutexLock lock(mu_);
    client = std::move(client_);
  }
  if (client) client->Disconnect();
  tasks_.close();
  tasks_.joinAll();
  while (mediaJobs_.try_recv()) {
  }
  client.reset();
  base::MutexLock lock(mu_);
  if (container_) container_->Close();
}

base::Status WA::Start(const base::Context& ctx) {
  std::string address = "file:" + withSlashes(dbPath_) +
                        "?_pragma=foreign_keys(1)&_pragma=busy_timeout(10000)"
                        "&_pragma=journal_mode(WAL)";
  auto container = corvane::sqlstore::Container::New(ctx, "sqlite", address,
                                                     std::make_shared<WaLogger>("db"));
  if (!container) {
    setState(LinkState::kUnlinked, std::string(kCannotOpen) + container.error().text());
    return base::Fail(container.error());
  }
  auto device = (*container)->GetFirstDevice(ctx);
  if (!device) {
    setState(LinkState::kUnlinked, std::string(kCannotRead) + device.error().text());
    return base::Fail(device.error());
  }
  // Read before the client exists: nothing else touches the record yet.
  const std::string ownUser = (*device)->ID ? (*device)->ID->User : "";
  const std::string ownName = (*device)->PushName;
  std::shared_ptr<corvane::Client> client = newClient(*device);
  {
    base::MutexLock lock(mu_);
    container_ = *container;
    ownUser_ = ownUser;
    ownName_ = ownName;
    installClientLocked(client);
  }
  openChats(!ownUser.empty());
  if (ownUser.empty()) {
    setState(LinkState::kUnlinked, "");
    return {};
  }
  setState(LinkState::kConnecting, "");
  if (auto st = client->ConnectContext(ctx); !st) {
    // A first attempt that may heal is retried in the background and returns no error; what
    // comes here will not heal by itself.
    setState(LinkState::kConnecting, base::Is(st.error(), corvane::kErrNoServiceRoot)
                                         ? connectProblem(st.error())
                                         : std::string(kWillRetry));
    return base::Fail(st.error());
  }
  return {};
}

std::shared_ptr<corvane::Client> WA::newClient(std::shared_ptr<corvane::Device> device) {
  auto client = std::shared_ptr<corvane::Client>(
      corvane::NewClient(std::move(device), {.Log = std::make_shared<WaLogger>("client"),
                                             .Service = service_,
                                             .Timers = options_.timers,
                                             .EnableAutoReconnect = true,
                                             .InitialAutoReconnect = true,
                                             .BackgroundEventCtx = ctx_}));
  corvane::Client* raw = client.get();
  client->AddEventHandler([this, raw](const corvane::Event& e) { handle(raw, e); });
  return client;
}

void WA::installClientLocked(std::shared_ptr<corvane::Client> client) {
  std::shared_ptr<corvane::Client> old = std::exchange(client_, std::move(client));
  if (old) retire(std::move(old));
}

// Disconnects a replaced client in a task, because the caller holds mu_ and, after a logout, is
// still inside that client's own event handler.
void WA::retire(std::shared_ptr<corvane::Client> client) {
  bool started = tasks_.spawn([client]() mutable {
    client->Disconnect();
    // Drops the task's own reference as soon as the client is offline, without waiting for the
    // closure to be destroyed.
    client.reset();
  });
  // Only at destruction does the group refuse tasks; the destructor disconnects and joins.
  if (!started) client->Disconnect();
}

// Compares by address. A null pointer matches while there is no client, which lets handleEvent
// work before Start. The answer holds only for the moment of the call, as the lock is released on
// return.
bool WA::isCurrent(const corvane::Client* client) {
  base::MutexLock lock(mu_);
  return client_.get() == client;
}

nlohmann::ordered_json WA::Status() {
  base::MutexLock lock(mu_);
  json status{{"state", linkStateName(state_)}, {"problem", problem_}};
  if (state_ == LinkState::kQR && !qr_.empty()) {
    if (qrImageFor_ != qr_) {
      auto image = qrDataAddress(qr_);
      qrImage_ = image ? *image : "";
      qrImageFor_ = qr_;
    }
    if (!qrImage_.empty()) {
      status["qr"] = qrImage_;
      auto left = std::chrono::ceil<std::chrono::seconds>(qrUntil_ - std::chrono::steady_clock::now());
      status["qrLeft"] = std::max<long long>(0, left.count());
    }
  }
  if (!ownUser_.empty()) {
    status["phone"] = "+" + ownUser_;
    status["name"] = ownName_;
  }
  return status;
}

bool WA::Connected() {
  base::MutexLock lock(mu_);
  return state_ == LinkState::kConnected;
}

base::Status WA::Link() {
  std::shared_ptr<corvane::Client> client;
  {
    base::MutexLock lock(mu_);
    if (!client_) return base::Failf("WhatsApp is still starting");
    if (!ownUser_.empty() || linking_) return {};
    linking_ = true;
    problem_.clear();  // the last attempt's end is not this one's
    client = client_;
  }
  auto channel = client->Pairing().GetQRChannel(ctx_);
  base::Status st = channel ? client->ConnectContext(ctx_)
                            : base::Status(base::Fail(channel.error()));
  if (!st) {
    base::MutexLock lock(mu_);
    linking_ = false;
    if (base::Is(st.error(), corvane::kErrNoServiceRoot)) problem_ = connectProblem(st.error());
    return st;
  }
  bool started = tasks_.spawn([this, client, ch = *channel] { readQR(client, ch); });
  if (!started) {
    base::MutexLock lock(mu_);
    linking_ = false;
  }
  return {};
}

void WA::readQR(std::shared_ptr<corvane::Client> client, corvane::pair::QRChannel channel) {
  // The channel reports a connection that failed or dropped as a timeout too; the codes seen so
  // far tell the two apart.
  bool sawCode = false;
  std::chrono::steady_clock::time_point lastCodeUntil;
  while (auto item = channel->recv(ctx_)) {
    if (!isCurrent(client.get())) continue;
    if (item->Event == corvane::pair::kQRCode) {
      sawCode = true;
      lastCodeUntil = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(item->Timeout);
      base::MutexLock lock(mu_);
      state_ = LinkState::kQR;
      qr_ = item->Code;
      qrUntil_ = lastCodeUntil;
      problem_.clear();
    } else if (item->Event == corvane::pair::kQRSuccess) {
      setState(LinkState::kConnecting, "");
    } else if (item->Event == corvane::pair::kQRTimeout) {
      client->Disconnect();
      std::string_view why = kQRExpired;
      if (!sawCode) why = kLinkUnreachable;
      else if (std::chrono::steady_clock::now() + kEarlyEnd < lastCodeUntil) why = kLinkDropped;
      setState(LinkState::kUnlinked, std::string(why));
    } else if (item->Event == corvane::pair::kQRScannedWithoutMultidevice) {
      // The channel stays open: the owner may scan again with an updated phone.
      base::MutexLock lock(mu_);
      problem_ = std::string(kScannedWithoutMultidevice);
    } else if (item->Error) {
      client->Disconnect();
      setState(LinkState::kUnlinked, std::string(kLinkFailed) + item->Error->text());
    } else if (item->Event == corvane::pair::kQRClientOutdated) {
      client->Disconnect();
      setState(LinkState::kUnlinked, std::string(kOutdated));
    } else if (item->Event == corvane::pair::kQRUnexpectedState) {
      // A refusal or a login during linking: the event itself said what happened.
      client->Disconnect();
      base::MutexLock lock(mu_);
      if (state_ != LinkState::kConnected) state_ = LinkState::kUnlinked;
      qr_.clear();
    }
  }
  base::MutexLock lock(mu_);
  linking_ = false;
}

base::Status WA::Unlink(const base::Context& ctx) {
  std::shared_ptr<corvane::Client> client;
  std::shared_ptr<corvane::sqlstore::Container> container;
  bool linked = false;
  {
    base::MutexLock lock(mu_);
    client = client_;
    container = container_;
    linked = !ownUser_.empty();
  }
  if (!client || !container) return base::Fail(kErrNotLinked);
  if (!linked) {
    client->Disconnect();
  } else if (auto st = client->Logout(ctx); !st) {
    base::logf("WhatsApp logout: {}", st.error().text());
    client->Disconnect();
    if (auto del = client->Store()->Delete(ctx); !del)
      base::logf("WhatsApp: deleting the device data: {}", del.error().text());
  }
  reset();
  return {};
}

void WA::reset(std::optional<std::string> problem) {
  {
    base::MutexLock storeLock(storeMu_);
    if (store_) {
      if (auto st = store_->Clear(); !st) base::logf("WhatsApp chats file: {}", st.error().text());
    }
  }
  std::shared_ptr<corvane::sqlstore::Container> container;
  {
    base::MutexLock lock(mu_);
    container = container_;
  }
  std::shared_ptr<corvane::Client> fresh;
  if (container) {
    auto device = container->NewDevice();
    if (device) {
      fresh = newClient(*device);
    } else {
      base::logf("WhatsApp: new device: {}", device.error().text());
    }
  }
  base::MutexLock lock(mu_);
  chats_.clear();
  conversations_.reset();
  ownUser_.clear();
  ownName_.clear();
  if (fresh) installClientLocked(std::move(fresh));
  state_ = LinkState::kUnlinked;
  qr_.clear();
  if (problem) problem_ = std::move(*problem);
}

void WA::handle(corvane::Client* client, const corvane::Event& event) {
  if (!isCurrent(client)) return;  // a retired client's last words
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, corvane::events::Connected>) {
          setState(LinkState::kConnected, "");
          // Fails until the account's name has come with the app state; the next login
          // tries again.
          if (client) {
            if (auto st = client->Users().SendPresence(ctx_, "available"); !st)
              base::logf("WhatsApp presence: {}", st.error().text());
          }
        } else if constexpr (std::is_same_v<E, corvane::events::PushNameSetting>) {
          base::MutexLock lock(mu_);
          ownName_ = e.Name;
        } else if constexpr (std::is_same_v<E, corvane::events::AppStateSyncComplete>) {
          // A full sync sets the name without an event of its own; the record has it, and
          // this runs on the task that wrote it.
          if (client) {
            std::string name = client->Store()->PushName;
            base::MutexLock lock(mu_);
            if (!name.empty()) ownName_ = std::move(name);
          }
        } else if constexpr (std::is_same_v<E, corvane::events::PairSuccess>) {
          base::MutexLock lock(mu_);
          ownUser_ = e.ID.User;
        } else if constexpr (std::is_same_v<E, corvane::events::Message>) {
          onMessage(client, e);
        } else if constexpr (std::is_same_v<E, corvane::events::UndecryptableMessage>) {
          onUndecryptable(e);
        } else if constexpr (std::is_same_v<E, corvane::events::StreamReplaced>) {
          setState(LinkState::kUnlinked, std::string(kReplaced));
        } else if constexpr (std::is_same_v<E, corvane::events::LoggedOut>) {
          base::logf("WhatsApp logged out: {}", e.Reason.String());
          reset(std::string(kLoggedOut));
        } else if constexpr (std::is_same_v<E, corvane::events::Disconnected>) {
          base::MutexLock lock(mu_);
          if (state_ == LinkState::kConnected) {
            state_ = LinkState::kConnecting;
            problem_ = std::string(kConnectionLost);
          }
        } else if constexpr (std::is_same_v<E, corvane::events::TemporaryBan> ||
                             std::is_same_v<E, corvane::events::ClientOutdated> ||
                             std::is_same_v<E, corvane::events::ConnectFailure>) {
          // Refusals that do not heal: the client does not try again, and the owner must know
          // why instead of watching "connecting" for ever. Linking reports its own end.
          base::logf("WhatsApp refused the login: {}", corvane::EventTypeName(event));
          base::MutexLock lock(mu_);
          if (linking_ && state_ == LinkState::kQR) return;
          problem_ = refusalProblem(event, Now());
          if (state_ != LinkState::kUnlinked) state_ = LinkState::kConnecting;
        }
      },
      event);
}

std::shared_ptr<corvane::Client> WA::currentClient() {
  base::MutexLock lock(mu_);
  return client_;
}

// Handles an event as though the current client had sent it.
void WA::handleEvent(const corvane::Event& event) { handle(currentClient().get(), event); }

void WA::onMessage(corvane::Client* client, const corvane::events::Message& event) {
  const corvane::MessageInfo& info = event.Info;
  if (info.IsGroup || info.Chat.Server == corvane::BroadcastServer ||
      info.Chat.Server == corvane::NewsletterServer) {
    return;
  }
  ReadContent read = readMessage(event.Message.get());
  if (read.text.empty() && !read.attachment) return;
  const bool incoming = !info.IsFromMe;
  Message record{.ID = info.ID,
                 .Text = read.text,
                 .Direction = incoming ? MessageDirection::kIncoming : MessageDirection::kOutgoing,
                 .CreatedAt = info.Timestamp.utc()};
  // A customer's photo or voice note is fetched off this task: the message is listed at once
  // with its attachment pending, and the assistant waits for it.
  const bool fetch = read.attachment && incoming && event.Message &&
                     fetchedMedia(*event.Message) != nullptr;
  if (read.attachment) {
    read.attachment->Pending = fetch;
    record.Attachments.push_back(std::move(*read.attachment));
  }
  const ChatKey key = canonicalChat(client, info.Chat, incoming ? info.SenderAlt : info.RecipientAlt);
  add(key, incoming ? info.PushName : "", std::move(record));
  if (fetch) queueMedia(client, event);
  if (!incoming) return;
  if (onStop_ && isOptOut(read.text)) {
    // The number to stop writing to. A LID chat whose number is not known at all is recorded
    // under the LID's digits: the runner also skips a recipient its LID stopped.
    onStop_(key.chat.User);
  }
  if (onNew_) onNew_();
}

// Tells the owner once about a customer's message that could not be decrypted. Nothing is added to
// the chat.
void WA::onUndecryptable(const corvane::events::UndecryptableMessage& event) {
  const corvane::MessageInfo& info = event.Info;
  // Only a customer's private message is the owner's concern; "hide" marks content the sender's
  // own app would not show either (edits, reactions and the like).
  if (info.IsFromMe || info.IsGroup || info.Chat.Server == corvane::BroadcastServer ||
      info.Chat.Server == corvane::NewsletterServer || event.DecryptFailMode == "hide") {
    return;
  }
  {
    base::MutexLock lock(mu_);
    // Includes the chat, so equal message IDs in two chats count as two messages.
    const std::string id = info.Chat.String() + "/" + info.ID;
    if (std::find(unreadable_.begin(), unreadable_.end(), id) != unreadable_.end()) return;
    unreadable_.push_back(id);
    // The 101st entry pushes out the oldest, which keeps the search above short.
    if (unreadable_.size() > kUnreadableRemembered) unreadable_.pop_front();
  }
  // Reached with mu_ released, which matters because customerLabel takes it.
  if (!options_.onNotice) return;
  options_.onNotice(fmt::format(
      "وصلت من {} رسالة تعذّرت قراءتها، فطُلب من واتساب إعادة إرسالها. إن لم يصله رد قريبًا "
      "فراجع المحادثة من هاتفك.",
      customerLabel(info)));
}

// Names the customer for a notice: the name in the message, else the one known from the chat, else
// a general word. The number follows in brackets when the chat or the sender's other address has
// one. Takes mu_, so the caller must not hold it.
std::string WA::customerLabel(const corvane::MessageInfo& info) {
  std::string name = info.PushName;
  if (name.empty()) {
    base::MutexLock lock(mu_);
    if (auto it = chats_.find(info.Chat.String()); it != chats_.end())
      name = it->second.conv.ParticipantName;
  }
  if (name.empty()) name = kUnknownCustomer;
  std::string phone;
  if (info.Chat.Server == corvane::DefaultUserServer) {
    phone = info.Chat.User;
  } else if (info.SenderAlt.Server == corvane::DefaultUserServer) {
    phone = info.SenderAlt.User;
  }
  return phone.empty() ? name : name + " (+" + phone + ")";
}

WA::ChatKey WA::canonicalChat(corvane::Client* client, const corvane::JID& chat,
                              const corvane::JID& alt) {
  ChatKey key{.chat = chat.ToNonAD()};
  const bool pn = key.chat.Server == corvane::DefaultUserServer;
  const bool lid = key.chat.Server == corvane::HiddenUserServer;
  if (!pn && !lid) return key;
  // The other address: as the message named it, else from the client's LID map.
  corvane::JID other = alt.ToNonAD();
  const std::string_view otherServer = pn ? corvane::HiddenUserServer : corvane::DefaultUserServer;
  if (other.Server != otherServer) {
    other = {};
    if (client && client->Store()) {
      auto found = client->Store()->GetAltJID(ctx_, key.chat);
      if (found) {
        other = found->ToNonAD();
      } else {
        base::logf("WhatsApp: the other address of {}: {}", key.chat.String(), found.error().text());
      }
    }
    if (other.Server != otherServer) return key;
  }
  if (lid) std::swap(key.chat, other);
  key.other = std::move(other);
  return key;
}

void WA::add(const ChatKey& key, const std::string& name, Message message) {
  base::MutexLock storeLock(storeMu_);
  if (adoptOther(key) && options_.onChatMoved)
    options_.onChatMoved(key.other.String(), key.chat.String());
  addHoldingStore(key.chat, name, std::move(message));
}

namespace {

// What the chats file keeps of a message: everything but the media.
Message withoutMedia(const Message& message) {
  Message onDisk{.ID = message.ID,
                 .Text = message.Text,
                 .Direction = message.Direction,
                 .CreatedAt = message.CreatedAt};
  for (const Attachment& a : message.Attachments)
    onDisk.Attachments.push_back(Attachment{
        .Type = a.Type, .MimeType = a.MimeType, .Thumbnail = a.Thumbnail, .Seconds = a.Seconds});
  return onDisk;
}

}  // namespace

bool WA::adoptOther(const ChatKey& key) {
  if (key.other.IsZero()) return false;
  base::MutexLock lock(mu_);
  auto old = chats_.find(key.other.String());
  if (old == chats_.end()) return !chats_.contains(key.chat.String());
  auto [it, created] = chats_.try_emplace(key.chat.String());
  Chat& into = it->second;
  if (created) {
    into = std::move(old->second);
    into.conv.ID = key.chat.String();
    into.conv.ParticipantID = key.chat.User;
    if (key.chat.Server == corvane::DefaultUserServer)
      into.conv.URL = std::string(kClickToChat) + key.chat.User;
  } else {
    for (Message& m : old->second.messages) {
      const bool known = std::any_of(into.messages.begin(), into.messages.end(),
                                     [&](const Message& k) { return k.ID == m.ID; });
      if (!known) into.messages.push_back(std::move(m));
    }
    std::stable_sort(into.messages.begin(), into.messages.end(),
                     [](const Message& a, const Message& b) { return a.CreatedAt < b.CreatedAt; });
    if (into.messages.size() > kChatMessages)
      into.messages.erase(into.messages.begin(), into.messages.end() - kChatMessages);
    if (into.conv.ParticipantName.empty())
      into.conv.ParticipantName = old->second.conv.ParticipantName;
  }
  into.conv.UpdatedTime = Now().utc();
  chats_.erase(old);
  conversations_.reset();
  if (store_) {
    std::vector<Message> onDisk;
    for (const Message& m : into.messages) onDisk.push_back(withoutMedia(m));
    const Conversation conv = into.conv;
    lock.unlock();
    if (auto st = store_->Replace(key.other.String(), conv, onDisk, kChatMessages); !st)
      base::logf("WhatsApp chats file: {}", st.error().text());
  }
  return true;
}

void WA::add(const corvane::JID& chat, const std::string& name, Message message) {
  base::MutexLock storeLock(storeMu_);
  addHoldingStore(chat, name, std::move(message));
}

void WA::addHoldingStore(const corvane::JID& chat, const std::string& name, Message message) {
  const Message onDisk = withoutMedia(message);
  // With a chats file the previews live there alone, read when a chat is shown: ten thousand
  // chats of photos would otherwise hold their previews in memory for nothing.
  if (store_)
    for (Attachment& a : message.Attachments) base::Bytes().swap(a.Thumbnail);
  Conversation conv;
  {
    base::MutexLock lock(mu_);
    const std::string id = chat.String();
    auto [it, created] = chats_.try_emplace(id);
    Chat& c = it->second;
    if (created) {
      c.conv = Conversation{.ID = id,
                            .Platform = "whatsapp",
                            .AccountID = "whatsapp",
                            .ParticipantID = chat.User,
                            .UpdatedTime = Now().utc()};
      if (chat.Server == corvane::DefaultUserServer) c.conv.URL = std::string(kClickToChat) + chat.User;
    }
    conversations_.reset();
    const bool renamed = !name.empty() && name != c.conv.ParticipantName;
    if (!name.empty()) c.conv.ParticipantName = name;
    bool known = false;
    for (const Message& m : c.messages) known = known || m.ID == message.ID;
    if (known && !renamed) return;
    if (!known) {
      // The oldest give way in place: a full chat keeps its 40 slots, and the messages that
      // stay are moved, not copied with their media (a copy into a new list of 39 also grew to
      // 78 slots at the push below).
      if (c.messages.size() >= kChatMessages)
        c.messages.erase(c.messages.begin(), c.messages.end() - (kChatMessages - 1));
      c.messages.push_back(std::move(message));
      c.conv.UpdatedTime = Now().utc();
    }
    conv = c.conv;
  }
  // Written before the client's handler returns: the client receipts the message only then,
  // and the service never delivers a receipted message again.
  if (store_) {
    if (auto st = store_->Add(conv, onDisk, kChatMessages); !st)
      base::logf("WhatsApp chats file: {}", st.error().text());
  }
}

void WA::openChats(bool linked) {
  if (options_.chatsPath.empty()) return;
  const std::filesystem::path path = base::pathFromUtf8(options_.chatsPath);
  auto opened = OpenChats(path, linked, Now().local());
  if (!opened) {
    base::logf("WhatsApp chats file: {}", opened.error().text());
    if (options_.onNotice) {
      options_.onNotice(fmt::format(fmt::runtime(kChatsInMemory), base::asText(path.filename()),
                                    opened.error().text()));
    }
    return;
  }
  if (!opened->setAsideAs.empty()) {
    base::logf("WhatsApp chats file damaged, set aside as {}", base::asText(opened->setAsideAs));
    if (options_.onNotice) {
      options_.onNotice(fmt::format(fmt::runtime(kDamagedChats), base::asText(path.filename()),
                                    base::asText(opened->setAsideAs.filename())));
    }
  }
  base::MutexLock storeLock(storeMu_);
  store_ = std::move(opened->store);
  base::MutexLock lock(mu_);
  for (StoredChat& stored : opened->chats) {
    std::string id = stored.conv.ID;
    chats_[std::move(id)] =
        Chat{.conv = std::move(stored.conv), .messages = std::move(stored.messages)};
  }
  conversations_.reset();
}

base::Result<base::Bytes> WA::downloadMedia(const base::Context& parent,
                                            corvane::Client* client,
                                            const corvane::proto::Message& content) {
  const corvane::proto::Message* inner = fetchedMedia(content);
  if (!inner) return base::Bytes{};
  const bool image = inner->has_imagemessage();
  if (!client) return base::Fail(base::Errorf("no client"));
  const std::uint64_t length =
      image ? inner->imagemessage().filelength() : inner->audiomessage().filelength();
  if (length > kMaxMediaBytes) {
    return base::Fail(base::Errorf("{} bytes, over the {}-byte ceiling", length, kMaxMediaBytes));
  }
  // The ceiling is on the encrypted file the service holds: the plaintext, up to a block of
  // padding and the 10-byte MAC.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kMediaTimeout);
  const corvane::media::DownloadOptions options{.MaxSize = kMaxMediaBytes + 16 + 10};
  base::Result<base::Bytes> data = client->Media().Download(
      ctx,
      image ? corvane::media::Downloadable(inner->imagemessage())
            : corvane::media::Downloadable(inner->audiomessage()),
      options);
  cancel();
  return data;
}

void WA::queueMedia(corvane::Client* client, const corvane::events::Message& event) {
  std::shared_ptr<corvane::Client> current = currentClient();
  if (!current || current.get() != client) {
    mediaFetched(event.Info, base::Fail(base::Errorf("no current client")));
    return;
  }
  if (!mediaJobs_.try_send(MediaJob{.client = std::move(current),
                                    .content = event.Message,
                                    .info = event.Info})) {
    mediaFetched(event.Info, base::Fail(base::Errorf("{} downloads already waiting", kMediaQueued)));
  }
}

void WA::mediaWorker(const base::Context& ctx) {
  while (std::optional<MediaJob> job = mediaJobs_.recv(ctx)) {
    base::Result<base::Bytes> data = downloadMedia(ctx, job->client.get(), *job->content);
    job->client.reset();
    // The adapter is closing: nothing is recorded and nobody told.
    if (ctx.done()) return;
    mediaFetched(job->info, std::move(data));
  }
}

void WA::mediaFetched(const corvane::MessageInfo& info, base::Result<base::Bytes> data) {
  std::string type;
  {
    base::MutexLock lock(mu_);
    // Found by its ID and pending attachment rather than by the chat's key: a chat may have
    // been keyed anew, or forgotten, while the fetch ran.
    for (auto& [key, chat] : chats_) {
      for (Message& m : chat.messages) {
        if (m.ID != info.ID) continue;
        for (Attachment& a : m.Attachments) {
          if (!a.Pending) continue;
          a.Pending = false;
          type = a.Type;
          if (data) a.Data = std::move(*data);
        }
        if (type.empty()) continue;
        chat.conv.UpdatedTime = Now().utc();
        conversations_.reset();
        break;
      }
      if (!type.empty()) break;
    }
    if (data) {
      std::vector<std::vector<Message>*> all;
      all.reserve(chats_.size());
      for (auto& [key, chat] : chats_) all.push_back(&chat.messages);
      boundMedia(all, MediaBudget{});
    }
  }
  if (type.empty()) return;
  if (!data) {
    base::logf("WhatsApp media download: {}", data.error().text());
    tellMediaMissing(type, info);
  }
  if (onNew_) onNew_();
}

namespace {

// Frees an attachment's data: clear() alone would keep the buffer.
void dropData(Attachment& a) { base::Bytes().swap(a.Data); }

}  // namespace

void boundMedia(const std::vector<std::vector<Message>*>& chats, const MediaBudget& budget) {
  struct Held {
    base::Time at;
    std::size_t order;  // newest first within a chat, for items of the same second
    Attachment* attachment;
  };
  std::vector<Held> held;
  std::uint64_t total = 0;
  for (std::vector<Message>* messages : chats) {
    std::uint64_t inChat = 0;
    bool newest = true;
    for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
      for (auto a = m->Attachments.rbegin(); a != m->Attachments.rend(); ++a) {
        if (a->Data.empty()) continue;
        if (!newest && inChat + a->Data.size() > budget.perChat) {
          dropData(*a);
          continue;
        }
        newest = false;
        inChat += a->Data.size();
        held.push_back(Held{m->CreatedAt, held.size(), &*a});
      }
    }
    total += inChat;
  }
  if (total <= budget.total) return;
  std::sort(held.begin(), held.end(), [](const Held& x, const Held& y) {
    return x.at != y.at ? x.at < y.at : x.order > y.order;
  });
  for (const Held& h : held) {
    if (total <= budget.total) break;
    total -= h.attachment->Data.size();
    dropData(*h.attachment);
  }
}

void WA::tellMediaMissing(const std::string& type, const corvane::MessageInfo& info) {
  if (!options_.onNotice) return;
  const std::string_view what = type == "image" ? "صورة" : "رسالة صوتية";
  options_.onNotice(fmt::format(
      "تعذّر تحميل {} أرسلها {}، فلم يعرف المساعد منها إلا أنها {}. راجعها من هاتفك إن "
      "احتاج الرد إليها.",
      what, customerLabel(info), what));
}

base::Result<ConversationList> WA::Conversations(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (state_ != LinkState::kConnected) return base::Fail(kErrNotLinked);
  }
  return Kept(ctx);
}

base::Result<ConversationList> WA::Kept(const base::Context&) {
  base::MutexLock lock(mu_);
  if (state_ != LinkState::kConnected && ownUser_.empty() && chats_.empty())
    return base::Fail(kErrNotLinked);
  if (!conversations_) {
    auto list = std::make_shared<std::vector<Conversation>>();
    list->reserve(chats_.size());
    for (const auto& [id, chat] : chats_) list->push_back(chat.conv);
    conversations_ = std::move(list);
  }
  return conversations_;
}

// Returns a copy, media included, so the caller can read it without the lock. An unknown chat
// gives an empty list, not an error, and the link state is not asked.
base::Result<std::vector<Message>> WA::Messages(const base::Context&,
                                                const std::string& conversationID,
                                                const std::string&) {
  base::MutexLock lock(mu_);
  auto it = chats_.find(conversationID);
  if (it == chats_.end()) return std::vector<Message>{};
  return it->second.messages;
}

base::Result<std::vector<Message>> WA::Shown(const base::Context&,
                                             const std::string& conversationID,
                                             const std::string&) {
  std::vector<Message> shown;
  {
    base::MutexLock lock(mu_);
    auto it = chats_.find(conversationID);
    if (it == chats_.end()) return shown;
    shown.reserve(it->second.messages.size());
    for (const Message& m : it->second.messages) shown.push_back(withoutMedia(m));
  }
  bool withPreviews = false;
  for (const Message& m : shown)
    for (const Attachment& a : m.Attachments)
      withPreviews = withPreviews || a.Type == "image" || a.Type == "video";
  if (withPreviews) {
    base::MutexLock storeLock(storeMu_);
    if (store_) {
      auto previews = store_->Previews(conversationID);
      if (!previews) base::logf("WhatsApp chats file: {}", previews.error().text());
      for (Message& m : shown) {
        if (!previews) break;
        auto kept = previews->find(m.ID);
        if (kept == previews->end()) continue;
        for (std::size_t i = 0; i < m.Attachments.size() && i < kept->second.size(); ++i)
          m.Attachments[i].Thumbnail = std::move(kept->second[i]);
      }
    }
  }
  std::stable_sort(shown.begin(), shown.end(), [](const Message& a, const Message& b) {
    return a.CreatedAt < b.CreatedAt;
  });
  return shown;
}

base::Time WA::Now() {
  return options_.timers ? options_.timers->wallNow() : base::systemClock().now();
}

base::Status WA::sendAndRecord(const base::Context& ctx, corvane::Client& client,
                               const corvane::JID& to, const ChatKey& chat,
                               const corvane::proto::Message& content, const std::string& text,
                               std::string id) {
  auto sent = client.Sending().SendMessage(ctx, to, content, {.ID = std::move(id)});
  if (!sent) return base::Fail(sent.error());
  base::Time at = sent->Timestamp.isZero() ? Now() : sent->Timestamp;
  add(chat, "", Message{.ID = sent->ID,
                      .Text = text,
                      .Direction = MessageDirection::kOutgoing,
                      .CreatedAt = at.utc()});
  return {};
}

base::Status WA::Send(const base::Context& ctx, const std::string& conversationID,
                      const std::string&, const std::string& text, const std::string& key) {
  auto to = corvane::ParseJID(conversationID);
  if (!to) return base::Fail(base::Error::Typed(HTTPError{400, "", std::string(kBadNumber)}));
  std::shared_ptr<corvane::Client> client;
  std::string own;
  {
    base::MutexLock lock(mu_);
    if (!client_ || state_ != LinkState::kConnected) return base::Fail(kErrNotLinked);
    client = client_;
    own = ownUser_;
  }
  corvane::proto::Message content;
  content.set_conversation(text);
  return sendAndRecord(ctx, *client, *to, canonicalChat(client.get(), *to), content, text,
                       replyMessageID(own, key));
}

void WA::Typing(const base::Context& ctx, const std::string& conversationID, const std::string&) {
  auto to = corvane::ParseJID(conversationID);
  if (!to) return;
  std::shared_ptr<corvane::Client> client = currentClient();
  if (!client) return;
  (void)client->Users().SendChatPresence(ctx, *to, "composing", "");
}

void WA::Answered(const std::string& conversationID,
                  const std::vector<std::string>& messageIDs) {
  base::MutexLock lock(mu_);
  auto it = chats_.find(conversationID);
  if (it == chats_.end()) return;
  for (Message& m : it->second.messages) {
    if (std::find(messageIDs.begin(), messageIDs.end(), m.ID) == messageIDs.end()) continue;
    for (Attachment& a : m.Attachments) dropData(a);
  }
}

base::Result<std::pair<corvane::JID, bool>> WA::Resolve(const base::Context& ctx,
                                                        const std::string& phone) {
  std::shared_ptr<corvane::Client> client;
  {
    base::MutexLock lock(mu_);
    if (!client_ || state_ != LinkState::kConnected) return base::Fail(kErrNotLinked);
    client = client_;
  }
  auto found = client->Users().IsOnWhatsApp(ctx, {"+" + phone});
  if (!found) return base::Fail(found.error());
  for (const corvane::user::IsOnWhatsAppResponse& r : *found)
    if (r.IsIn) return std::pair{r.JID, true};
  return std::pair{corvane::JID{}, false};
}

base::Status WA::SendTo(const base::Context& ctx, const corvane::JID& to, const std::string& text,
                        const base::Bytes& image, const std::string& mime,
                        const std::string& key) {
  std::shared_ptr<corvane::Client> client;
  std::string own;
  {
    base::MutexLock lock(mu_);
    if (!client_ || state_ != LinkState::kConnected) return base::Fail(kErrNotLinked);
    client = client_;
    own = ownUser_;
  }
  corvane::proto::Message content;
  if (image.empty()) {
    content.set_conversation(text);
  } else {
    auto uploaded = client->Media().Upload(ctx, image, corvane::media::MediaImage);
    if (uploaded.Error) {
      const base::Error& err = *uploaded.Error;
      return base::Fail(senderError(base::Wrapf(err, "upload: {}", err)));
    }
    const corvane::media::UploadResponse* up = &uploaded.Response;
    corvane::proto::ImageMessage* img = content.mutable_imagemessage();
    img->set_caption(text);
    img->set_mimetype(mime);
    img->set_url(up->URL);
    img->set_directpath(up->DirectPath);
    img->set_mediakey(std::string(up->MediaKey.begin(), up->MediaKey.end()));
    img->set_fileencsha256(std::string(up->FileEncSHA256.begin(), up->FileEncSHA256.end()));
    img->set_filesha256(std::string(up->FileSHA256.begin(), up->FileSHA256.end()));
    img->set_filelength(up->FileLength);
  }
  auto sent = sendAndRecord(ctx, *client, to, canonicalChat(client.get(), to), content, text,
                            replyMessageID(own, key));
  if (!sent) return base::Fail(senderError(sent.error()));
  return {};
}

// Translates the client library's errors into the program's own: a lost connection becomes
// kErrNotLinked and either timeout kErrDeadlineExceeded, with the first error kept in the text.
// Others pass through unchanged.
base::Error senderError(const base::Error& err) {
  if (err.As<corvane::DisconnectedError>() != nullptr || base::Is(err, corvane::kErrNotConnected))
    return base::Wrapf(kErrNotLinked, "WhatsApp connection lost: {}", err);
  if (base::Is(err, corvane::message::kErrMessageTimedOut) || base::Is(err, corvane::kErrIQTimedOut))
    return base::Wrapf(base::kErrDeadlineExceeded, "{}", err);
  return err;
}

// Changes state and problem together, so an empty `problem` clears the previous one. Takes mu_
// itself and must not be called while it is held.
void WA::setState(LinkState state, std::string problem) {
  base::MutexLock lock(mu_);
  state_ = state;
  problem_ = std::move(problem);
  // A code is of no use outside its state and would otherwise linger until the next login.
  if (state != LinkState::kQR) qr_.clear();
}

}  // namespace velkor
