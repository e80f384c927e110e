// The QR channel: the event handler that turns the client's events into items, and the emitter
// that shows one code after another.
#include <type_traits>
#include <utility>
#include <variant>

#include "corvane/pair/pairing.h"

namespace corvane::pair {

const base::Error kErrQRAfterConnect =
    base::Error::Sentinel("GetQRChannel must be called before connecting");
const base::Error kErrQRAlreadyPaired = base::Error::Sentinel(
    "GetQRChannel can only be called when there's no user ID in the client's Store");

// State shared by the event handler and the emitter tasks for one handed-out channel. The
// registered handler and running emitters own it through shared pointers, while Pairing keeps only
// weak ones. Whoever turns `closed` from false to true takes on closing `out`, which keeps it from
// being closed twice.
struct Pairing::Channel {
  Channel(base::Context c, std::pair<base::Context, std::function<void()>> deliver)
      : ctx(std::move(c)), deliverCtx(std::move(deliver.first)), endDeliveries(deliver.second) {}
  const base::Context ctx;
  // Bounds the blocking deliveries: ends with `ctx` or when the client closes.
  const base::Context deliverCtx;
  const std::function<void()> endDeliveries;
  const QRChannel out = std::make_shared<base::Chan<QRChannelItem>>(kQRChannelSize);
  // Set once, by whoever closes `out`; codes are offered only while it is clear.
  std::atomic<bool> closed{false};
  // Orders setting `closed` with the offer of a code, so that no code follows a final item.
  base::Mutex mu;
  // Set by finish() to wake an emitter that may be waiting up to 60 seconds on the current code.
  base::Event stop;
  base::Chan<events::RotateADVSecret> rotate{kRotateQueueSize};
  std::atomic<std::uint32_t> handlerID{0};

  // Sets `closed`; true when this call set it.
  bool claim() {
    base::MutexLock lock(mu);
    // exchange returns the previous value, so of several racing callers just the first gets true.
    return !closed.exchange(true);
  }
};

namespace {

std::string itemText(const QRChannelItem& item) {
  return fmt::format("{{Event:{} Timeout:{} Error:{}}}", item.Event,
                     base::formatDuration(item.Timeout),
                     item.Error ? item.Error->text() : std::string("<nil>"));
}

QRChannelItem itemOf(std::string_view event) { return QRChannelItem{.Event = std::string(event)}; }

}  // namespace

base::Result<QRChannel> Pairing::GetQRChannel(const base::Context& ctx) {
  if (client_.IsConnected()) return base::Fail(kErrQRAfterConnect);
  if (client_.device()->ID) return base::Fail(kErrQRAlreadyPaired);
  auto ch = std::make_shared<Channel>(ctx, base::Context::WithCancel(ctx));
  {
    base::MutexLock lock(channelsMu_);
    // Drops entries whose channel is gone, so repeated calls do not grow the list.
    std::erase_if(channels_, [](const auto& w) { return w.expired(); });
    channels_.push_back(ch);
    // Checked under the same lock that Close() takes: a channel is either in the list when Close()
    // walks it or sees closed_ here, so none keeps an unbounded delivery.
    if (closed_) ch->endDeliveries();
  }
  // The handler's copy of `ch` keeps the channel state alive until the handler is removed.
  ch->handlerID = client_.AddEventHandler([this, ch](const Event& e) { onEvent(ch, e); });
  return ch->out;
}

void Pairing::onEvent(const std::shared_ptr<Channel>& ch, const Event& event) {
  if (ch->closed) {
    log_->Debugf("Dropping event of type {}, channel is closed", EventTypeName(event));
    return;
  }
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::QR>) {
          // Showing the codes takes minutes, so it runs as a task with its own copy of them; the
          // handler must return because the registry is locked while it runs.
          if (!client_.spawn([this, ch, codes = e.Codes] { emit(ch, codes); })) {
            log_->Warnf("Client is closing, QR emitter not started");
          }
        } else if constexpr (std::is_same_v<T, events::QRScannedWithoutMultidevice>) {
          // Not a final item: `closed` stays clear and the emitter goes on, so the owner can scan
          // again.
          ch->out->send(itemOf(kQRScannedWithoutMultidevice), ch->deliverCtx);
        } else if constexpr (std::is_same_v<T, events::RotateADVSecret>) {
          // Handed over without waiting; the emitter owns the codes and does the replacing, so the
          // strings need no lock.
          if (!ch->rotate.try_send(e)) log_->Warnf("Rotate ADV channel didn't accept event");
        } else if constexpr (std::is_same_v<T, events::PairSuccess>) {
          finish(ch, itemOf(kQRSuccess));
        } else if constexpr (std::is_same_v<T, events::PairError>) {
          QRChannelItem item = itemOf(kQRError);
          item.Error = e.Error;
          finish(ch, std::move(item));
        } else if constexpr (std::is_same_v<T, events::Disconnected>) {
          // A lost connection is reported just like running out of codes.
          finish(ch, itemOf(kQRTimeout));
        } else if constexpr (std::is_same_v<T, events::ClientOutdated>) {
          finish(ch, itemOf(kQRClientOutdated));
        } else if constexpr (std::is_same_v<T, events::Connected> ||
                             std::is_same_v<T, events::LoggedOut> ||
                             std::is_same_v<T, events::TemporaryBan> ||
                             std::is_same_v<T, events::ConnectFailure>) {
          finish(ch, itemOf(kQRUnexpectedState));
        }
      },
      event);
}

void Pairing::Close() {
  base::MutexLock lock(channelsMu_);
  closed_ = true;
  for (const auto& w : channels_)
    if (auto ch = w.lock()) ch->endDeliveries();
}

void Pairing::removeHandlerLater(const std::shared_ptr<Channel>& ch) {
  const std::uint32_t id = ch->handlerID;
  // Not from the handler itself: the registry is locked while it runs.
  if (!client_.spawn([this, id] { client_.RemoveEventHandler(id); })) {
    log_->Debugf("Client is closing, QR event handler left registered");
  }
}

void Pairing::finish(const std::shared_ptr<Channel>& ch, QRChannelItem item) {
  // Comes before the send, which can block on a full buffer, so the emitter stops without waiting
  // for the program to read.
  ch->stop.set();
  if (ch->claim()) {
    log_->Debugf("Closing channel with status {}", itemText(item));
    ch->out->send(std::move(item), ch->deliverCtx);
    ch->out->close();
  } else {
    log_->Debugf("Got status {}, but channel is already closed", itemText(item));
  }
  removeHandlerLater(ch);
}

void Pairing::abandon(const std::shared_ptr<Channel>& ch) {
  // Expects `closed` to be set by the caller already. It runs in the emitter's task, not in a
  // handler, so removing the handler and disconnecting directly is allowed here.
  ch->out->close();
  client_.RemoveEventHandler(ch->handlerID);
  client_.Disconnect();
}

void Pairing::emit(const std::shared_ptr<Channel>& ch, std::vector<std::string> codes) {
  base::Timers& timers = client_.timers();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (ch->closed) {
      log_->Debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    // Six codes: at i = 0 six remain, giving 60 seconds, then five times 20, 160 seconds in all. A
    // set of five gets 20 seconds each, 100 in all.
    const auto timeout = codes.size() - i == kFullQRSet ? kFirstCodeTimeout : kCodeTimeout;
    // Offers codes[i]; false when the emitter must end.
    auto offer = [&] {
      bool accepted = false;
      {
        base::MutexLock lock(ch->mu);
        if (ch->closed) {
          log_->Debugf("QR code channel is closed, exiting QR emitter");
          return false;
        }
        accepted = ch->out->try_send(
            QRChannelItem{.Event = std::string(kQRCode), .Code = codes[i], .Timeout = timeout});
        // Set directly because claim() would take `mu` again. A refused code means the buffer of 8
        // is full, taken as a program that no longer reads.
        if (!accepted) ch->closed = true;
      }
      if (!accepted) {
        log_->Warnf("Output channel didn't accept code, exiting QR emitter");
        abandon(ch);
      }
      return accepted;
    };
    if (!offer()) return;
    for (bool next = false; !next;) {
      // Made anew on each pass, so a code offered again after a rotation gets its full time.
      auto alarm = timers.after(timeout);
      switch (base::select({&ch->stop, &client_.expectedDisconnect(), ch->ctx.waitable(),
                            &ch->rotate, alarm.get()})) {
        case 0:
          log_->Debugf("Got signal to stop QR emitter");
          return;
        case 1:
          log_->Debugf("Client is expected to disconnect, stopping QR emitter");
          // Returns without claiming the channel, so a later event such as PairSuccess can still
          // deliver the final item.
          return;
        case 2:
          log_->Debugf("Context is done, stopping QR emitter");
          // No final item is sent: deliveries are bounded by this same context, which has ended.
          if (ch->claim()) abandon(ch);
          return;
        case 3: {
          auto rot = ch->rotate.try_recv();
          if (!rot) break;
          log_->Debugf("Rotating ADV secrets in remaining QR codes");
          // Starts at the code on show, which is then offered again with the new secret; earlier
          // codes have had their turn.
          for (std::size_t j = i; j < codes.size(); ++j) {
            // Works on the finished text, so both secrets must be in the base64 form the code
            // carries. A code without the old secret stays unchanged.
            if (auto at = codes[j].find(rot->OldSecret); at != std::string::npos) {
              codes[j].replace(at, rot->OldSecret.size(), rot->NewSecret);
            }
          }
          if (!offer()) return;
          break;
        }
        default:
          next = true;
      }
    }
  }
  // The last code's time is up. Claiming first settles the race with finish(), so just one of the
  // two sends a final item.
  if (!ch->claim()) {
    log_->Debugf("Ran out of QR codes, but channel is already closed");
    return;
  }
  log_->Infof("Ran out of QR codes, closing channel with status {} and disconnecting client",
              kQRTimeout);
  ch->out->send(itemOf(kQRTimeout), ch->deliverCtx);
  abandon(ch);
}

}  // namespace corvane::pair
