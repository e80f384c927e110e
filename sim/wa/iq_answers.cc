/*
 * Routes an info query by its xmlns to a handler, which checks it and returns an IqOutcome: the
 * stanza to send back plus a line for each problem found. The AccountBook is the only state
 * changed here; a passive switch or a removed device is merely reported in the outcome for the
 * caller to act on. Handlers differ in strictness: an upload with any problem is refused whole and
 * stores nothing, while a logout or fetch can record a lesser problem and still succeed. So an
 * outcome with problems is not necessarily an error answer.
 */
#include "sim/wa/iq_answers.h"

#include <set>

#include <fmt/format.h>

#include "corvane/service.h"
#include "sim/wa/service_stanzas.h"

namespace velkor::sim::wa {

namespace {

constexpr std::size_t kRegistrationIdSize = 4;
// Key ids travel in three bytes, so an id above 0xffffff would lose its top bits in bigEndian.
constexpr std::size_t kKeyIdSize = 3;
// Used in two ways: as the content of <type>, and as the byte put before the signed prekey when
// its signature is checked.
constexpr std::uint8_t kCurveKeyType = 0x05;
// The order of an upload's children.
constexpr std::string_view kUploadOrder[] = {"registration", "type", "identity", "list", "skey"};

// Null both for a missing stanza and for one whose content is not bytes, so callers can pass the
// result of child() straight in.
const base::Bytes* bytesOf(const Stanza* s) {
  return s == nullptr ? nullptr : std::get_if<base::Bytes>(&s->content);
}

// Fills from the last byte backwards: 0x010203 in 3 bytes puts 03 at index 2, then 02, then 01 at
// index 0. The size must not exceed 4, because shifting a 32-bit value by 32 or more is undefined.
base::Bytes bigEndian(std::uint32_t v, std::size_t size) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Inverse of bigEndian: the bytes 00 01 02 read as 258. Callers pass 3 or 4 bytes whose length
// sizedChild has checked; beyond 4 the leading bytes would be shifted out.
std::uint32_t readBigEndian(const base::Bytes& b) {
  std::uint32_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

Stanza bytesNode(std::string tag, base::Bytes content) {
  return {.tag = std::move(tag), .content = std::move(content)};
}

// Copies exactly N bytes without looking at the size, so b must hold at least N. The callers get
// that from sizedChild.
template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(const base::Bytes& b) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin(), N, out.begin());
  return out;
}

// Reads a byte child of `parent` that must have exactly `size` bytes.
const base::Bytes* sizedChild(const Stanza& parent, std::string_view tag, std::size_t size,
                              const std::string& where, std::vector<std::string>& problems) {
  // Each null return below goes with a new problem line. answerUpload depends on this pairing:
  // once its problem list is empty, it dereferences these pointers without another check.
  const base::Bytes* b = bytesOf(parent.child(tag));
  if (b == nullptr) {
    problems.push_back(fmt::format("{}: no <{}> with bytes", where, tag));
    return nullptr;
  }
  if (b->size() != size) {
    problems.push_back(fmt::format("{}: <{}> has {} bytes, want {}", where, tag, b->size(), size));
    return nullptr;
  }
  return b;
}

Stanza result(const std::string& id, std::vector<Stanza> children = {}) {
  Stanza s = IqResult(id);
  // Without children the content stays as IqResult made it, rather than becoming an empty child
  // list.
  if (!children.empty()) s.content = std::move(children);
  return s;
}

IqOutcome failed(const std::string& id, int code, std::string problem) {
  return IqFailure(id, code, std::move(problem));
}

// Needs no logged-in device and changes nothing itself. The requested state goes into the outcome:
// true for <passive/>, false for <active/>, and unset when the query is refused.
IqOutcome answerPassive(const Stanza& iq, const std::string& id) {
  auto children = iq.children();
  if (iq.attr("type") != "set" || children.size() != 1 ||
      (children[0].tag != "passive" && children[0].tag != "active")) {
    return failed(id, kIqBadRequest, "passive: want a set with one <passive/> or <active/>");
  }
  IqOutcome o{.answer = result(id)};
  o.passive = children[0].tag == "passive";
  return o;
}

IqOutcome answerLogout(const Stanza& iq, const std::string& id, const IqAsker& asker,
                       AccountBook& accounts) {
  const Stanza* remove = iq.child("remove-companion-device");
  if (iq.attr("type") != "set" || remove == nullptr) {
    return failed(id, kIqNotImplemented, fmt::format("md: unknown query {}", iq.Text()));
  }
  if (!asker.device) return failed(id, kIqNotAuthorized, "md: no logged-in device");
  std::vector<std::string> problems;
  // A wrong reason is only noted; the removal still goes ahead and is answered with a result.
  if (remove->attr("reason") != "user_initiated") {
    problems.push_back(fmt::format("md: reason \"{}\", want \"user_initiated\"", remove->attr("reason")));
  }
  auto jid = ParseAddress(remove->attr("jid"));
  // User and server must both match, but the device number is left out of the comparison: device 4
  // may remove device 7 of the same user.
  if (!jid || jid->user != asker.device->user || jid->server != asker.device->server) {
    // A companion removes itself or another device of its own account, never someone else's.
    return failed(id, kIqBadRequest,
                  fmt::format("md: jid \"{}\" is not of the account", remove->attr("jid")));
  }
  if (!accounts.Remove(*jid)) {
    return failed(id, kIqNotFound, fmt::format("md: no device {}", jid->Text()));
  }
  IqOutcome o{.answer = result(id), .problems = std::move(problems)};
  o.removed = *jid;
  return o;
}

// Collects every problem before deciding, so one answer reports them all. Nothing reaches the
// AccountBook until all the checks here have passed.
IqOutcome answerUpload(const Stanza& iq, const std::string& id, const IqAsker& asker,
                       AccountBook& accounts) {
  if (!asker.device) return failed(id, kIqNotAuthorized, "upload: no logged-in device");
  std::vector<std::string> problems;
  auto children = iq.children();
  std::vector<std::string_view> order;
  for (const auto& c : children) order.push_back(c.tag);
  // The four-iterator form also compares lengths, so a missing or extra child counts as a wrong
  // order. An upload without <skey> therefore gets two problem lines, this one and the one for the
  // absent child.
  if (!std::equal(order.begin(), order.end(), std::begin(kUploadOrder), std::end(kUploadOrder))) {
    std::string got;
    for (auto t : order) got += fmt::format("<{}>", t);
    problems.push_back(fmt::format(
        "upload: children {}, want <registration><type><identity><list><skey>", got));
  }
  const base::Bytes* reg = sizedChild(iq, "registration", kRegistrationIdSize, "upload", problems);
  const base::Bytes* type = sizedChild(iq, "type", 1, "upload", problems);
  if (type != nullptr && (*type)[0] != kCurveKeyType) {
    problems.push_back(fmt::format("upload: <type> is {:02x}, want 05", (*type)[0]));
  }
  const base::Bytes* identity = sizedChild(iq, "identity", kCurveKeySize, "upload", problems);

  std::vector<OneTimePreKey> keys;
  const Stanza* list = iq.child("list");
  if (list == nullptr) problems.push_back("upload: no <list>");
  std::set<std::uint32_t> ids;
  if (list != nullptr) {
    int n = 0;
    for (const auto& key : list->children()) {
      // Numbers the children by position from 0, counting those with a wrong tag too, so the index
      // in a message matches the place in the list.
      const std::string where = fmt::format("upload: key {}", n++);
      if (key.tag != "key") {
        problems.push_back(fmt::format("{}: tag <{}>, want <key>", where, key.tag));
        continue;
      }
      const base::Bytes* kid = sizedChild(key, "id", kKeyIdSize, where, problems);
      const base::Bytes* value = sizedChild(key, "value", kCurveKeySize, where, problems);
      if (kid == nullptr || value == nullptr) continue;
      const std::uint32_t keyId = readBigEndian(*kid);
      // insert reports false for an id seen before. The repeated key is still appended below, but
      // the recorded problem makes the whole upload fail, so it is never stored.
      if (!ids.insert(keyId).second) {
        problems.push_back(fmt::format("{}: id {} twice in the list", where, keyId));
      }
      keys.push_back({.id = keyId, .pub = arrayOf<kCurveKeySize>(*value)});
    }
  }

  std::optional<SignedPreKey> signedKey;
  if (const Stanza* skey = iq.child("skey"); skey == nullptr) {
    problems.push_back("upload: no <skey>");
  } else {
    const base::Bytes* kid = sizedChild(*skey, "id", kKeyIdSize, "upload: skey", problems);
    const base::Bytes* value = sizedChild(*skey, "value", kCurveKeySize, "upload: skey", problems);
    const base::Bytes* sig =
        sizedChild(*skey, "signature", kXEdDSASignatureSize, "upload: skey", problems);
    if (kid != nullptr && value != nullptr && sig != nullptr) {
      signedKey = SignedPreKey{.id = readBigEndian(*kid),
                               .pub = arrayOf<kCurveKeySize>(*value),
                               .signature = arrayOf<kXEdDSASignatureSize>(*sig)};
      // Without a usable identity there is no key to verify with, and that problem has already
      // been recorded above.
      if (identity != nullptr) {
        // The signature covers the type byte followed by the public key, not the key alone;
        // leaving out the prefix would make correctly signed keys fail.
        base::Bytes signedData{kCurveKeyType};
        signedData.insert(signedData.end(), value->begin(), value->end());
        if (!VerifyXEdDSA(*identity, signedData, *sig)) {
          problems.push_back("upload: skey: not signed by the identity key");
        }
      }
    }
  }

  if (!problems.empty()) {
    // The <error> answer carries just the code and its usual text; failed() records the first
    // problem, and the next line replaces that with the full list, which includes it.
    IqOutcome o = failed(id, kIqBadRequest, problems.front());
    o.problems = std::move(problems);
    return o;
  }
  // The dereferences rely on the empty problem list: a null reg or identity, or an unset
  // signedKey, would have added a line and returned above.
  if (auto s = accounts.Upload(*asker.device, readBigEndian(*reg),
                               arrayOf<kCurveKeySize>(*identity), *signedKey, keys);
      !s) {
    // Only an unknown device becomes a 404; any other refusal by the AccountBook is answered as a
    // bad request.
    const bool unknown = s.error().Is(kErrUnknownDevice);
    return failed(id, unknown ? kIqNotFound : kIqBadRequest,
                  fmt::format("upload: {}", s.error().text()));
  }
  return {.answer = result(id)};
}

// One shape serves both kinds of prekey: the signed one passes its signature, a one-time prekey
// passes null and gets no <signature> child.
Stanza keyNode(std::string tag, std::uint32_t keyId, const CurveKey& pub,
               const XEdDSASignature* signature) {
  std::vector<Stanza> parts{bytesNode("id", bigEndian(keyId, kKeyIdSize)),
                            bytesNode("value", base::Bytes(pub.begin(), pub.end()))};
  if (signature != nullptr) {
    parts.push_back(bytesNode("signature", base::Bytes(signature->begin(), signature->end())));
  }
  return {.tag = std::move(tag), .content = std::move(parts)};
}

// The jid is the attribute value from the request, put back unchanged, so the client finds the
// user under the address it asked for.
Stanza bundleUser(const StanzaAttr& jid, const PreKeyBundle& b, const BundleLayout& layout) {
  std::vector<Stanza> material{
      bytesNode("type", base::Bytes{kCurveKeyType}),
      bytesNode("identity", base::Bytes(b.identity.begin(), b.identity.end())),
      keyNode("skey", b.signedPreKey.id, b.signedPreKey.pub, &b.signedPreKey.signature)};
  // A bundle without a one-time prekey is still complete; the <key> child is simply absent.
  if (b.oneTimePreKey) {
    material.push_back(keyNode("key", b.oneTimePreKey->id, b.oneTimePreKey->pub, nullptr));
  }
  std::vector<Stanza> children{bytesNode("registration", bigEndian(b.registrationId, 4))};
  // The registration stays directly under <user> in both layouts; only type, identity, skey and
  // key move into <keys>.
  if (layout.keysWrapper) {
    children.push_back({.tag = "keys", .content = std::move(material)});
  } else {
    for (auto& m : material) children.push_back(std::move(m));
  }
  Stanza user{.tag = "user", .content = std::move(children)};
  user.attrs["jid"] = jid;
  return user;
}

// The error sits inside one <user>, so a fetch for several devices can fail for one and still
// deliver the others.
Stanza errorUser(const StanzaAttr& jid, int code, const std::string& text) {
  Stanza e{.tag = "error"};
  e.attrs["code"] = std::to_string(code);
  e.attrs["text"] = text;
  Stanza user{.tag = "user", .content = std::vector<Stanza>{std::move(e)}};
  user.attrs["jid"] = jid;
  return user;
}

// The phone-number address text of a device given by either address, as WithheldBundles keys it.
std::string withheldKey(const AccountBook& accounts, const StanzaAddress& device) {
  auto account = accounts.FindAccount(device);
  // An address that belongs to no known account is looked up under its own text.
  if (!account) return device.Text();
  return StanzaAddress{.user = account->phone, .device = device.device,
                       .server = std::string(corvane::DefaultUserServer)}
      .Text();
}

IqOutcome answerFetch(const Stanza& iq, const std::string& id, const IqAsker& asker,
                      AccountBook& accounts, const BundleLayout& layout,
                      const WithheldBundles& withheld) {
  if (!asker.device) return failed(id, kIqNotAuthorized, "fetch: no logged-in device");
  // Not null here: answerEncrypt calls this only after finding a <key> child.
  const Stanza* key = iq.child("key");
  std::vector<std::string> problems;
  std::vector<Stanza> users;
  // Tells an answer left empty on purpose from a query that named no usable user. Both end with no
  // users, but only the second is an error.
  bool leftOut = false;
  for (const auto& user : key->children()) {
    if (user.tag != "user") {
      problems.push_back(fmt::format("fetch: <{}> in <key>, want <user>", user.tag));
      continue;
    }
    if (user.attr("reason") != "identity") {
      problems.push_back(fmt::format("fetch: reason \"{}\", want \"identity\"", user.attr("reason")));
    }
    // The iterator keeps the attribute as it was sent, for echoing in the answer; the parsed
    // address serves only for lookups.
    auto it = user.attrs.find("jid");
    auto address = ParseAddress(user.attr("jid"));
    if (it == user.attrs.end() || !address || address->server.empty()) {
      problems.push_back("fetch: a <user> without a jid");
      continue;
    }
    // Must come before FetchBundle, which takes a one-time prekey from the device; a withheld
    // bundle should not use one up.
    if (auto w = withheld.find(withheldKey(accounts, *address)); w != withheld.end()) {
      if (w->second == BundleWithheld::kError) {
        users.push_back(errorUser(it->second, kIqNotFound, "item-not-found"));
      }
      leftOut = true;
      continue;
    }
    auto bundle = accounts.FetchBundle(*address);
    if (!bundle) {
      users.push_back(errorUser(it->second, kIqNotFound, "item-not-found"));
      continue;
    }
    users.push_back(bundleUser(it->second, *bundle, layout));
  }
  // If the only device asked for is withheld as kLeftOut, users is empty but leftOut is true, so
  // the client gets a result without any <user>.
  if (users.empty() && !leftOut) {
    IqOutcome o = failed(id, kIqBadRequest, "fetch: no <user> to answer");
    o.problems.insert(o.problems.end(), problems.begin(), problems.end());
    return o;
  }
  IqOutcome o;
  if (layout.listWrapper) {
    o.answer = result(id, {Stanza{.tag = "list", .content = std::move(users)}});
  } else {
    o.answer = result(id, std::move(users));
  }
  o.problems = std::move(problems);
  return o;
}

IqOutcome answerEncrypt(const Stanza& iq, const std::string& id, const IqAsker& asker,
                        AccountBook& accounts, const BundleLayout& layout,
                        const WithheldBundles& withheld) {
  const std::string type = iq.attr("type");
  // The count is tested first, so a get holding both <count> and <key> is answered as a count. A
  // set goes to the upload whatever its children are, and the upload reports what is wrong with
  // them.
  if (type == "get" && iq.child("count") != nullptr) {
    if (!asker.device) return failed(id, kIqNotAuthorized, "count: no logged-in device");
    Stanza count{.tag = "count"};
    count.attrs["value"] = std::to_string(accounts.PreKeyCount(*asker.device));
    return {.answer = result(id, {std::move(count)})};
  }
  if (type == "get" && iq.child("key") != nullptr) {
    return answerFetch(iq, id, asker, accounts, layout, withheld);
  }
  if (type == "set") return answerUpload(iq, id, asker, accounts);
  return failed(id, kIqNotImplemented, fmt::format("encrypt: unknown query {}", iq.Text()));
}

}  // namespace

// The code must be one of the four in the table, since at() throws std::out_of_range for any
// other.
IqOutcome IqFailure(const std::string& id, int code, std::string problem) {
  static const std::map<int, std::string> texts = {{kIqBadRequest, "bad-request"},
                                                   {kIqNotAuthorized, "not-authorized"},
                                                   {kIqNotFound, "item-not-found"},
                                                   {kIqNotImplemented, "feature-not-implemented"}};
  IqOutcome o{.answer = IqError(id, code, texts.at(code))};
  o.problems.push_back(std::move(problem));
  return o;
}

IqOutcome AnswerIq(const Stanza& iq, const IqAsker& asker, AccountBook& accounts,
                   const BundleLayout& layout, const WithheldBundles& withheld) {
  const std::string id = iq.attr("id");
  const std::string xmlns = iq.attr("xmlns");
  const std::string type = iq.attr("type");
  if (id.empty()) return failed(id, kIqBadRequest, "iq without an id");
  if (iq.attr("to") != ServerAddress().Text()) {
    // Every query of this kind goes to the server itself.
    IqOutcome o = failed(id, kIqBadRequest, fmt::format("iq to \"{}\", want the server", iq.attr("to")));
    // Only the namespaces handled below are refused for a wrong address. For any other, this
    // outcome is dropped and the query ends as 501 at the bottom, with a line about the unknown
    // query instead of the address.
    if (xmlns == "w:p" || xmlns == "passive" || xmlns == "md" || xmlns == "encrypt") return o;
  }
  if (xmlns == "w:p") {
    // A keep-alive is answered without looking at the asker, so it also works on a pairing
    // connection.
    if (type != "get" || !iq.children().empty()) {
      return failed(id, kIqBadRequest, "keep-alive: want a get without content");
    }
    return {.answer = result(id)};
  }
  if (xmlns == "passive") return answerPassive(iq, id);
  if (xmlns == "md") return answerLogout(iq, id, asker, accounts);
  if (xmlns == "encrypt") return answerEncrypt(iq, id, asker, accounts, layout, withheld);
  return failed(id, kIqNotImplemented, fmt::format("unknown query {}", iq.Text()));
}

}  // namespace velkor::sim::wa
