// The usync query and what is built on it: device lists, IsOnWhatsApp and GetUserInfo.
#include <algorithm>

#include "corvane/binary/attrs.h"
#include "corvane/iq/errors.h"
#include "corvane/message/info.h"
#include "corvane/user/state.h"
#include "corvane/util/hashutil.h"

namespace corvane::user {
namespace {

// The nesting matches the path readVerifiedName follows in an answer: a verified_name element
// inside business.
Node verifiedNameQuery() {
  return Node{.Tag = "business", .Content = std::vector<Node>{Node{.Tag = "verified_name"}}};
}

// GetUserDevices and GetUserInfo both send this element and read the matching part of the answer
// with parseDeviceList. The version is sent as text.
Node devicesQuery() { return Node{.Tag = "devices", .Attrs = {{"version", std::string("2")}}}; }

// The devices of one user element of an answer. `user` is the account (without device).
std::vector<JID> parseDeviceList(const JID& user, const Node& userNode) {
  std::vector<JID> devices;
  // A missing list shows only in the tag of the returned node, so an account without one gives an
  // empty vector and no error.
  const Node& list = userNode.GetChildByTag("devices", "device-list");
  if (list.Tag != "device-list") return devices;
  for (const Node& device : list.GetChildren()) {
    if (device.Tag != "device") continue;
    auto ag = device.AttrGetter();
    const auto [id, hasID] = ag.GetInt64("id", Presence::kOptional);
    // The range check must come before the narrowing cast below: without it, an id of 65536 would
    // wrap to device 0. Entries with a missing or out-of-range id are skipped, and the rest of the
    // list is still used.
    if (!hasID || id < 0 || id > 0xFFFF) continue;
    JID jid = user;
    jid.Device = static_cast<std::uint16_t>(id);
    // Hosted devices live on a separate server: a LID account moves to HostedLIDServer, any other
    // account to HostedServer. The user part stays that of the account.
    if (ag.OptionalBool("is_hosted")) {
      jid.Server = std::string(user.Server == HiddenUserServer ? HostedLIDServer : HostedServer);
      jid.RawAgent = 0;
    }
    devices.push_back(std::move(jid));
  }
  return devices;
}

// Both a missing name and one that does not parse give nullopt. Only the second is logged, so one
// unreadable name does not cost the caller the rest of the answer.
std::optional<VerifiedName> readVerifiedName(Logger& log, const JID& user, const Node& userNode) {
  const auto vn = userNode.GetOptionalChildByTag("business", "verified_name");
  if (!vn.found) return std::nullopt;
  auto parsed = message::ParseVerifiedName(vn.node);
  if (!parsed) {
    log.Warnf("Failed to parse {}'s verified name details: {}", user.String(), parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Text content may be held as a string or as bytes, and both are accepted. A node with child nodes
// or no content gives an empty string.
std::string textContent(const Node& node) {
  if (const auto* s = std::get_if<std::string>(&node.Content)) return *s;
  if (const auto* b = std::get_if<base::Bytes>(&node.Content)) return std::string(base::asText(*b));
  return {};
}

}  // namespace

// Sorting the texts makes the hash independent of the order of `devices`, though a repeated device
// still changes it. Only the first 6 of the 32 digest bytes are kept; they encode to 8 base64
// characters, so the result is 10 characters long with the "2:" prefix.
std::string ParticipantListHash(std::span<const JID> devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const JID& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  const auto digest = hashutil::SHA256({base::asBytes(joined)});
  return "2:" + base::base64Encode(std::span(digest.data(), 6), base::Base64::kStdRaw);
}

Manager::Manager(ClientPort& client) : client_(client), state_(std::make_unique<State>()) {}
Manager::~Manager() = default;

base::Result<Node> Manager::USync(const base::Context& ctx, const std::vector<JID>& jids,
                                  const std::string& mode, const std::string& context,
                                  std::vector<Node> query, const USyncExtra& extra) {
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const JID& jid : jids) {
    if (jid.Server == LegacyUserServer) {
      users.push_back(Node{.Tag = "user",
                           .Content = std::vector<Node>{Node{.Tag = "contact",
                                                             .Content = jid.String()}}});
      continue;
    }
    if (jid.Server != DefaultUserServer && jid.Server != HiddenUserServer) {
      return base::Failf("unknown user server '{}'", jid.Server);
    }
    Node user{.Tag = "user", .Attrs = {{"jid", jid}}};
    std::vector<Node> children;
    if (jid.IsBot()) {
      std::string persona;
      if (auto it = extra.BotPersonaIDs.find(jid); it != extra.BotPersonaIDs.end()) {
        persona = it->second;
      }
      children.push_back(Node{
          .Tag = "bot",
          .Content = std::vector<Node>{Node{.Tag = "profile",
                                            .Attrs = {{"persona_id", std::move(persona)}}}}});
    }
    if (extra.PrivacyTokens && QualifiesForTokens(jid)) {
      auto token = TokenFor(ctx, jid);
      if (!token) {
        client_.log()->Warnf("Failed to get privacy token for usync status query to {}: {}",
                             jid.String(), token.error());
      } else if (*token) {
        children.push_back(Node{.Tag = "tctoken", .Content = std::move(**token)});
      }
    }
    if (!children.empty()) user.Content = std::move(children);
    users.push_back(std::move(user));
  }

  Node usync{.Tag = "usync",
             .Attrs = {{"sid", client_.GenerateRequestID()},
                       {"mode", mode},
                       {"last", std::string("true")},
                       {"index", std::string("0")},
                       {"context", context}},
             .Content = std::vector<Node>{Node{.Tag = "query", .Content = std::move(query)},
                                          Node{.Tag = "list", .Content = std::move(users)}}};
  auto resp = client_.SendIQ(ctx, InfoQuery{.Namespace = "usync",
                                             .Type = "get",
                                             .To = ServerJID(),
                                             .Content = std::vector<Node>{std::move(usync)}});
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "failed to send usync query: {}", resp.error()));
  const auto list = resp->GetOptionalChildByTag("usync", "list");
  if (!list.found) {
    return base::Fail(base::Error::Typed(ElementMissingError{.Tag = "list", .In = "response to usync query"}));
  }
  return list.node;
}

// Takes what it can from the cache and asks for all remaining accounts in one query. Cached
// devices and bots come first in the result and queried devices after them, so its order need not
// follow `jids`.
base::Result<std::vector<JID>> Manager::GetUserDevices(const base::Context& ctx,
                                                       const std::vector<JID>& jids) {
  State& st = *state_;
  // The lock stays held during the network request. A concurrent ForgetDevices therefore waits
  // until the answer is stored and then removes it, so the older answer cannot reappear in the
  // cache afterwards.
  base::MutexLock lock(st.devicesMu);
  std::vector<JID> result;
  std::vector<JID> ask;
  for (const JID& requested : jids) {
    const JID account = requested.ToNonAD();
    // An empty cached list counts as a miss, so an account that last answered without devices is
    // asked about again.
    if (auto it = st.devices.find(account); it != st.devices.end() && !it->second.empty()) {
      result.insert(result.end(), it->second.begin(), it->second.end());
    } else if (requested.IsBot()) {
      result.push_back(requested);
    } else if (account.Server == MessengerServer) {
      return base::Failf("device lists of {} accounts are not supported", MessengerServer);
    } else if (std::find(ask.begin(), ask.end(), account) == ask.end()) {
      // Several devices of one account reduce to the same account JID, which is asked for once.
      // Otherwise its devices would be added to the result once per request.
      ask.push_back(account);
    }
  }
  if (ask.empty()) return result;

  auto list = USync(ctx, ask, "query", "message", {devicesQuery()});
  if (!list) return base::Fail(list.error());
  for (const Node& user : list->GetChildren()) {
    if (user.Tag != "user") continue;
    const auto jid = user.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    const JID account = jid->ToNonAD();
    auto devices = parseDeviceList(account, user);
    // The copy into the result has to come before the next line moves the vector into the cache.
    // The cache key is the account without device, the same form that the lookup above and
    // ForgetDevices use.
    result.insert(result.end(), devices.begin(), devices.end());
    st.devices[account] = std::move(devices);
  }
  return result;
}

// Accepts any device JID of the account, since the key is reduced first. The next GetUserDevices
// call for the account no longer finds it in the cache.
void Manager::ForgetDevices(const JID& account) {
  base::MutexLock lock(state_->devicesMu);
  state_->devices.erase(account.ToNonAD());
}

// The answers follow the server's list, not `phones`, and may be fewer. Callers match them to
// their input through Query.
base::Result<std::vector<IsOnWhatsAppResponse>> Manager::IsOnWhatsApp(
    const base::Context& ctx, const std::vector<std::string>& phones) {
  std::vector<JID> jids;
  jids.reserve(phones.size());
  for (const auto& phone : phones) jids.push_back(NewJID(phone, LegacyUserServer));
  std::vector<Node> query{
      Node{.Tag = "contact", .Attrs = {{"addressing_mode", std::string("lid")}}},
      verifiedNameQuery(), Node{.Tag = "disappearing_mode"}, Node{.Tag = "username"}};
  auto list = USync(ctx, jids, "query", "interactive", std::move(query));
  if (!list) return base::Fail(list.error());

  const std::string contactSuffix = "@" + std::string(LegacyUserServer);
  auto log = client_.log();
  std::vector<IsOnWhatsAppResponse> out;
  std::vector<LIDMapping> pairs;
  for (const Node& user : list->GetChildren()) {
    if (user.Tag != "user") continue;
    auto ag = user.AttrGetter();
    const auto jid = ag.OptionalJID("jid");
    const auto pn = ag.OptionalJID("pn_jid");
    // An element with neither address cannot be tied to an account and is dropped. With only one
    // of them, JID takes whichever is present.
    if (!jid && !pn) continue;
    IsOnWhatsAppResponse r;
    r.JID = jid ? *jid : *pn;
    if (pn) r.PhoneNumber = *pn;
    // Only a LID together with a phone number address is worth storing. Device parts are removed,
    // so the mapping holds for the whole account.
    if (r.JID.Server == HiddenUserServer && r.PhoneNumber.Server == DefaultUserServer) {
      pairs.push_back(LIDMapping{.LID = r.JID.ToNonAD(), .PN = r.PhoneNumber.ToNonAD()});
    }
    r.VerifiedName = readVerifiedName(*log, r.JID, user);
    const Node& contact = user.GetChildByTag("contact");
    if (contact.Tag == "contact") {
      r.IsIn = contact.AttrGetter().OptionalString("type") == "in";
      r.Query = textContent(contact);
      // USync sent the number with the legacy server appended. Cutting that suffix off turns
      // "4912345@" plus the server back into 4912345, the text the caller passed.
      if (r.Query.ends_with(contactSuffix)) r.Query.resize(r.Query.size() - contactSuffix.size());
    }
    out.push_back(std::move(r));
  }
  if (!pairs.empty()) {
    // A failed store fails the whole lookup here, whereas GetUserInfo logs the same failure and
    // still returns its answers.
    if (auto st = client_.device()->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
      return base::Fail(base::Wrapf(st.error(), "failed to store LID mappings: {}", st.error()));
    }
  }
  return out;
}

// The map is keyed by the JID in the answer, so an account the server leaves out has no entry, and
// a repeated JID keeps only its last element.
base::Result<std::map<JID, UserInfo>> Manager::GetUserInfo(const base::Context& ctx,
                                                           const std::vector<JID>& jids) {
  std::vector<Node> query{verifiedNameQuery(), Node{.Tag = "status"}, Node{.Tag = "picture"},
                          devicesQuery(), Node{.Tag = "lid"}};
  auto list = USync(ctx, jids, "full", "background", std::move(query),
                    USyncExtra{.PrivacyTokens = true});
  if (!list) return base::Fail(list.error());

  auto log = client_.log();
  std::map<JID, UserInfo> out;
  std::vector<LIDMapping> pairs;
  for (const Node& user : list->GetChildren()) {
    if (user.Tag != "user") continue;
    const auto jid = user.AttrGetter().OptionalJID("jid");
    if (!jid) continue;
    UserInfo info;
    info.VerifiedName = readVerifiedName(*log, *jid, user);
    if (const Node& status = user.GetChildByTag("status"); status.Tag == "status") {
      info.Status = textContent(status);
    }
    if (const Node& picture = user.GetChildByTag("picture"); picture.Tag == "picture") {
      info.PictureID = picture.AttrGetter().OptionalString("id");
    }
    // These devices go to the caller only; the cache used by GetUserDevices is neither read nor
    // updated.
    info.Devices = parseDeviceList(jid->ToNonAD(), user);
    if (const Node& lid = user.GetChildByTag("lid"); lid.Tag == "lid") {
      info.LID = lid.AttrGetter().OptionalJIDOrEmpty("val");
    }
    // Only a phone number and its LID make a pair; anything else would poison the map.
    if (info.LID.Server == HiddenUserServer && jid->Server == DefaultUserServer) {
      pairs.push_back(LIDMapping{.LID = info.LID.ToNonAD(), .PN = jid->ToNonAD()});
    }
    out[*jid] = std::move(info);
  }
  if (!pairs.empty()) {
    if (auto st = client_.device()->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
      log->Errorf("Failed to place LID mappings from USync call: {}", st.error());
    }
  }
  return out;
}

}  // namespace corvane::user
