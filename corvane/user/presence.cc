// Presence: announcing this client available or away, showing typing in a chat, and the
// contacts' presence and typing as events.
#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/message/info.h"
#include "corvane/user/state.h"

namespace corvane::user {
namespace {

// The unified-session id is the time three days ahead, in milliseconds, within a week.
constexpr std::int64_t kUnifiedSessionOffsetMs = 3LL * 24 * 3600 * 1000;
constexpr std::int64_t kUnifiedSessionWindowMs = 7LL * 24 * 3600 * 1000;

}  // namespace

// A sentinel, so callers can recognise this refusal with Is instead of comparing texts.
const base::Error kErrNoPushName = base::Error::Sentinel("can't send presence without PushName set");

void Manager::sendTelemetry() {
  // Nanoseconds are cut down to milliseconds, and the server offset, held in seconds, is converted
  // to the same unit before the two are added.
  const std::int64_t nowMs = client_.timers().wallNow().unixNanos() / 1'000'000 +
                             std::chrono::milliseconds(client_.serverTimeOffset()).count();
  // With a clock at 1 800 000 000 s and no offset, the sum is 1 800 259 200 000 ms; the remainder
  // after 2976 whole weeks of 604 800 000 ms is 374 400 000.
  const std::int64_t id = (nowMs + kUnifiedSessionOffsetMs) % kUnifiedSessionWindowMs;
  Node ib{.Tag = "ib",
          .Content = std::vector<Node>{
              Node{.Tag = "unified_session", .Attrs = {{"id", std::to_string(id)}}}}};
  if (auto st = client_.SendNode(client_.backgroundContext(), ib); !st) {
    client_.log()->Debugf("Failed to send unified_session telemetry: {}", st.error());
  }
}

base::Status Manager::SendPresence(const base::Context& ctx, const std::string& state) {
  const std::string pushName = client_.device()->PushName;
  // Checked first, so a refused call leaves the active flag alone and sends nothing.
  if (pushName.empty()) return base::Fail(kErrNoPushName);
  if (state == "available") {
    background([this] { sendTelemetry(); });
    // Set before the stanza is sent and not rolled back, so the flag keeps its new value even if
    // SendNode fails. States other than "available" clear it.
    client_.setActive(true);
  } else {
    client_.setActive(false);
  }
  return client_.SendNode(
      ctx, Node{.Tag = "presence", .Attrs = {{"type", state}, {"name", pushName}}});
}

base::Status Manager::SendChatPresence(const base::Context& ctx, const JID& jid,
                                       const std::string& state, const std::string& media) {
  Node child{.Tag = state};
  // The state becomes the child's tag. Media is attached only while composing: "paused" with
  // "audio" goes out as a plain paused element.
  if (state == "composing" && !media.empty()) child.Attrs["media"] = media;
  return client_.SendNode(ctx, Node{.Tag = "chatstate",
                                    .Attrs = {{"to", jid}},
                                    .Content = std::vector<Node>{std::move(child)}});
}

void Manager::HandleChatState(const base::Context&, const Node& node) {
  auto log = client_.log();
  auto device = client_.device();
  // ID is optional; without one an empty JID takes the place of the own phone number.
  message::OwnAddresses own{.PN = device->ID.value_or(JID{}), .LID = device->LID};
  auto source = message::ParseMessageSource(node, own, true);
  if (!source) {
    log->Warnf("Failed to parse chat state update: {}", source.error());
    return;
  }
  const auto& children = node.GetChildren();
  // The state is read from the first child, so none or several would leave it undefined or
  // ambiguous and no event is raised.
  if (children.size() != 1) {
    log->Warnf("Failed to parse chat state update: unexpected number of children in element ({})",
               children.size());
    return;
  }
  const Node& child = children.front();
  if (child.Tag != "composing" && child.Tag != "paused") {
    // Only a log line: the event below still goes out with the unknown tag as its state.
    log->Warnf("Unrecognized chat presence state {}", child.Tag);
  }
  client_.DispatchEvent(events::ChatPresence{.Source = std::move(*source),
                                             .State = child.Tag,
                                             .Media = child.AttrGetter().OptionalString("media")});
}

// The attribute getter collects errors, and one check before the dispatch covers them all. A
// missing sender or malformed "last" suppresses the event, while an unknown type merely leaves
// Unavailable at its default.
void Manager::HandlePresence(const base::Context&, const Node& node) {
  auto log = client_.log();
  auto ag = node.AttrGetter();
  events::Presence evt{.From = ag.JID("from")};
  const std::string type = ag.OptionalString("type");
  if (type == "unavailable") {
    evt.Unavailable = true;
  } else if (!type.empty()) {
    log->Debugf("Unrecognized presence type '{}' in presence event from {}", type,
                evt.From.String());
  }
  // "deny" has to be filtered out before parsing: read as a time it would record an error and cost
  // the whole event, not just the last-seen time.
  if (const std::string last = ag.OptionalString("last"); !last.empty() && last != "deny") {
    evt.LastSeen = ag.UnixTime("last");
  }
  if (!ag.OK()) {
    log->Warnf("Error parsing presence event: {}", *ag.Error());
    return;
  }
  client_.DispatchEvent(evt);
}

}  // namespace corvane::user
