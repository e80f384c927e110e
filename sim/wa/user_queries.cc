#include "sim/wa/user_queries.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "corvane/service.h"
#include "sim/wa/service_stanzas.h"

namespace velkor::sim::wa {

namespace {

// The query children the stand-in knows; any other is a problem.
constexpr std::string_view kQueryChildren[] = {"contact", "devices",          "lid",     "status",
                                               "picture", "business",         "username",
                                               "disappearing_mode"};
constexpr std::string_view kUsyncModes[] = {"query", "full", "delta"};
constexpr std::string_view kDevicesVersion = "2";
constexpr std::string_view kTrustedContact = "trusted_contact";

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool oneOf(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Text content as the codec may deliver it: tokens and packed strings as text, other text as
// bytes.
std::optional<std::string> textOf(const Stanza& s) {
  // Absent content counts as empty text, which the caller then reports as no phone number. Child
  // stanzas as content give no text at all.
  if (const auto* t = std::get_if<std::string>(&s.content)) return *t;
  if (const auto* b = std::get_if<base::Bytes>(&s.content)) return std::string(b->begin(), b->end());
  if (std::holds_alternative<std::monostate>(s.content)) return std::string();
  return std::nullopt;
}

// The digits of a contact text: a leading "+" and a trailing "@c.us" are dropped.
std::string contactDigits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::string suffix = fmt::format("@{}", corvane::LegacyUserServer);
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

StanzaAddress pnAddress(const std::string& phone) {
  return {.user = phone, .server = std::string(corvane::DefaultUserServer)};
}
StanzaAddress lidAddress(const std::string& lid) {
  return {.user = lid, .server = std::string(corvane::HiddenUserServer)};
}

// Which details the client asked for. The known children `username` and `disappearing_mode` have
// no flag, since they are accepted but add nothing to the answer.
struct Query {
  bool contact = false;
  bool lidAddressing = false;  // contact asked `addressing_mode` "lid"
  bool devices = false;
  bool lid = false;
  bool status = false;
  bool picture = false;
  bool business = false;
};

Query readQuery(const Stanza* query, std::vector<std::string>& problems) {
  Query q;
  // Without a query every flag stays false, so users are still listed but carry no details.
  if (query == nullptr) {
    problems.push_back("usync: no <query>");
    return q;
  }
  for (const auto& c : query->children()) {
    if (!oneOf(c.tag, kQueryChildren)) {
      problems.push_back(fmt::format("usync: unknown query child <{}>", c.tag));
      continue;
    }
    if (c.tag == "contact") {
      q.contact = true;
      q.lidAddressing = c.attr("addressing_mode") == "lid";
    } else if (c.tag == "devices") {
      q.devices = true;
      // A wrong version is only noted; the device list is answered all the same.
      if (c.attr("version") != kDevicesVersion) {
        problems.push_back(fmt::format("usync: devices version \"{}\", want \"{}\"",
                                       c.attr("version"), kDevicesVersion));
      }
    } else if (c.tag == "lid") {
      q.lid = true;
    } else if (c.tag == "status") {
      q.status = true;
    } else if (c.tag == "picture") {
      q.picture = true;
    } else if (c.tag == "business") {
      q.business = true;
    }
  }
  return q;
}

// One answered `user`, or none when the entry named nobody.
std::optional<Stanza> answerUser(const Stanza& user, int index, const Query& q,
                                 const AccountBook& accounts, const UserProfiles& profiles,
                                 std::vector<std::string>& problems) {
  // The position in the list, counted from 0, lets a test find the faulty entry.
  const std::string where = fmt::format("usync: user {}", index);
  if (user.tag != "user") {
    problems.push_back(fmt::format("{}: tag <{}>, want <user>", where, user.tag));
    return std::nullopt;
  }
  Stanza out{.tag = "user"};
  std::vector<Stanza> children;
  // Stays empty when the lookup finds nobody; the answer below depends on it for "in" or "out" and
  // for all details but the contact.
  std::optional<AccountInfo> account;
  std::optional<std::string> contactText;
  // A `contact` child takes precedence: when there is one, a `jid` on the same user is not read.
  if (const Stanza* contact = user.child("contact")) {
    contactText = textOf(*contact);
    if (!contactText) {
      problems.push_back(fmt::format("{}: <contact> without text", where));
      return std::nullopt;
    }
    const std::string number = contactDigits(*contactText);
    // A text that is no number leaves the account empty, so the user is still answered, as "out"
    // when contact was asked, with neither `jid` nor `pn_jid`.
    if (!digits(number)) {
      problems.push_back(fmt::format("{}: contact \"{}\" is no phone number", where, *contactText));
    } else {
      account = accounts.FindAccount(pnAddress(number));
      if (account) {
        // Asked for "+15550100" with LID addressing, an account whose LID is 77 gets `jid` 77@lid;
        // one without a LID falls back to its phone-number address.
        out.attrs["jid"] = q.lidAddressing && !account->lid.empty() ? lidAddress(account->lid)
                                                                    : pnAddress(account->phone);
      }
      // Set whether or not an account was found, so the client can match an unknown number to its
      // question.
      out.attrs["pn_jid"] = pnAddress(number);
    }
  } else if (user.attrs.contains("jid")) {
    auto jid = ParseAddress(user.attr("jid"));
    if (!jid || jid->user.empty() ||
        (jid->server != corvane::DefaultUserServer && jid->server != corvane::HiddenUserServer)) {
      problems.push_back(fmt::format("{}: jid \"{}\" is no user address", where, user.attr("jid")));
      return std::nullopt;
    }
    // A device part is reported but does not stop the lookup, which goes on with the address as
    // given.
    if (jid->device != 0 || jid->rawAgent != 0) {
      problems.push_back(fmt::format("{}: jid {} names a device, want the account", where,
                                     jid->Text()));
    }
    account = accounts.FindAccount(*jid);
    // Returned exactly as asked, even when no account was found, so that the client can match the
    // answer to its entry.
    out.attrs["jid"] = user.attrs.at("jid");
    if (account && jid->server == corvane::HiddenUserServer) {
      out.attrs["pn_jid"] = pnAddress(account->phone);
    }
  } else {
    problems.push_back(fmt::format("{}: neither jid nor contact", where));
    return std::nullopt;
  }

  // This is the one detail given without an account, since "out" is itself the answer.
  if (q.contact) {
    Stanza contact{.tag = "contact"};
    contact.attrs["type"] = account ? "in" : "out";
    if (contactText && !contactText->empty()) contact.content = *contactText;
    children.push_back(std::move(contact));
  }
  if (account) {
    // Profiles are keyed by phone number, so a user asked by LID is looked up through the
    // account's phone. An account need not have a profile; the details taken from it are then left
    // out.
    const UserProfile* profile = nullptr;
    if (auto it = profiles.find(account->phone); it != profiles.end()) profile = &it->second;
    if (q.devices) {
      std::vector<Stanza> list;
      for (std::uint16_t d : account->devices) {
        Stanza device{.tag = "device"};
        device.attrs["id"] = std::to_string(d);
        list.push_back(std::move(device));
      }
      Stanza deviceList{.tag = "device-list", .content = std::move(list)};
      children.push_back({.tag = "devices", .content = std::vector<Stanza>{std::move(deviceList)}});
    }
    if (q.lid && !account->lid.empty()) {
      Stanza lid{.tag = "lid"};
      lid.attrs["val"] = lidAddress(account->lid);
      children.push_back(std::move(lid));
    }
    if (q.status && profile != nullptr && !profile->status.empty()) {
      children.push_back({.tag = "status", .content = profile->status});
    }
    if (q.picture && profile != nullptr && !profile->pictureId.empty()) {
      Stanza picture{.tag = "picture"};
      picture.attrs["id"] = profile->pictureId;
      children.push_back(std::move(picture));
    }
    if (q.business && profile != nullptr && profile->business) {
      // Copied whole, so whoever fills the profile decides the tag, attributes and children of
      // this part.
      children.push_back(*profile->business);
    }
  }
  // With no details to give, the user stanza keeps empty content rather than an empty list of
  // children.
  if (!children.empty()) out.content = std::move(children);
  return out;
}

}  // namespace

IqOutcome AnswerUsync(const Stanza& iq, const AccountBook& accounts, const UserProfiles& profiles) {
  const std::string id = iq.attr("id");
  std::vector<std::string> problems;
  // A wrong type or a missing <usync> leaves nothing to answer and fails the iq; the faults found
  // further down are only added to the problems.
  if (iq.attr("type") != "get") {
    return IqFailure(id, kIqBadRequest, fmt::format("usync: type \"{}\", want \"get\"", iq.attr("type")));
  }
  const Stanza* usync = iq.child("usync");
  if (usync == nullptr) return IqFailure(id, kIqBadRequest, "usync: no <usync>");
  for (std::string_view key : {"sid", "context", "last", "index"}) {
    if (usync->attr(key).empty()) problems.push_back(fmt::format("usync: no `{}`", key));
  }
  if (!oneOf(usync->attr("mode"), kUsyncModes)) {
    problems.push_back(fmt::format("usync: mode \"{}\"", usync->attr("mode")));
  }
  const Query q = readQuery(usync->child("query"), problems);
  const Stanza* list = usync->child("list");
  std::vector<Stanza> users;
  if (list == nullptr) {
    problems.push_back("usync: no <list>");
  } else {
    int index = 0;
    for (const auto& user : list->children()) {
      // The index moves on for skipped entries too, so the numbers in the problems match the
      // client's list and not the shorter list of answers.
      if (auto answered = answerUser(user, index++, q, accounts, profiles, problems)) {
        users.push_back(std::move(*answered));
      }
    }
  }
  Stanza reply{.tag = "usync"};
  for (std::string_view key : {"sid", "mode", "last", "index", "context"}) {
    // Attributes the client left out stay out of the reply instead of coming back empty.
    if (auto it = usync->attrs.find(key); it != usync->attrs.end()) reply.attrs[std::string(key)] = it->second;
  }
  reply.content = std::vector<Stanza>{Stanza{.tag = "list", .content = std::move(users)}};
  Stanza answer = IqResult(id);
  answer.content = std::vector<Stanza>{std::move(reply)};
  return {.answer = std::move(answer), .problems = std::move(problems)};
}

PrivacyOutcome AnswerPrivacy(const Stanza& iq) {
  const std::string id = iq.attr("id");
  const Stanza* tokens = iq.child("tokens");
  // Both conditions are needed: a "get", or a "set" without tokens, is some other privacy query
  // and is answered as not implemented.
  if (iq.attr("type") != "set" || tokens == nullptr) {
    return {.outcome = IqFailure(id, kIqNotImplemented,
                                 fmt::format("privacy: unknown query {}", iq.Text()))};
  }
  PrivacyOutcome out;
  int index = 0;
  for (const auto& token : tokens->children()) {
    const std::string where = fmt::format("privacy: token {}", index++);
    if (token.tag != "token") {
      out.outcome.problems.push_back(fmt::format("{}: tag <{}>, want <token>", where, token.tag));
      continue;
    }
    auto jid = ParseAddress(token.attr("jid"));
    const std::string t = token.attr("t");
    std::int64_t time = 0;
    // The end pointer is compared below because from_chars stops at the first character that does
    // not fit: "12x" gives 12 with the end at "x". It takes no leading plus sign, reports overflow
    // through ec, and reads "-5" as a number, which the test for a positive time catches.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), time);
    // Faults are collected per token, so one with both a bad address and a bad time yields two
    // problems.
    std::vector<std::string> wrong;
    if (!jid || jid->user.empty() ||
        (jid->server != corvane::DefaultUserServer && jid->server != corvane::HiddenUserServer)) {
      wrong.push_back(fmt::format("jid \"{}\" is no user address", token.attr("jid")));
    } else if (jid->device != 0) {
      wrong.push_back(fmt::format("jid {} names a device", jid->Text()));
    }
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || time <= 0) {
      wrong.push_back(fmt::format("t \"{}\" is no time", t));
    }
    if (token.attr("type") != kTrustedContact) {
      wrong.push_back(fmt::format("type \"{}\", want \"{}\"", token.attr("type"), kTrustedContact));
    }
    // One fault is enough to keep the token out of the issued list, while the tokens after it are
    // still read.
    if (!wrong.empty()) {
      for (auto& w : wrong) out.outcome.problems.push_back(fmt::format("{}: {}", where, w));
      continue;
    }
    out.issued.push_back({.jid = *jid, .t = time, .type = token.attr("type")});
  }
  // The index counts children of whatever tag, so this is reported only when <tokens> is empty.
  if (index == 0) out.outcome.problems.push_back("privacy: <tokens> holds no token");
  // The client gets a plain result even when tokens were turned down; only the problems and the
  // shorter issued list show it.
  out.outcome.answer = IqResult(id);
  return out;
}

bool IsUserLookup(const Stanza& iq) {
  if (iq.tag != "iq" || iq.attr("xmlns") != "usync") return false;
  const Stanza* usync = iq.child("usync");
  const Stanza* query = usync != nullptr ? usync->child("query") : nullptr;
  return query != nullptr && (query->child("contact") != nullptr || query->child("lid") != nullptr);
}

}  // namespace velkor::sim::wa
