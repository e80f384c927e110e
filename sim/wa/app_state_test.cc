// The owner's phone as author of app state. What it serves is checked here by a device's view
// written in the test from the formulas alone (OpenSSL directly, not the phone's helpers): the
// five expanded keys, the content and index MACs, the LTHash, the snapshot and patch MACs.
#include "sim/wa/app_state.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "corvane/proto/client_payload.pb.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/proto/appstate.pb.h"
#include "sim/wa/media_crypto.h"
#include "sim/wa/service_stanzas.h"
#include "sim/wa/test_ca.h"
#include "sim/wa/testing/companion.h"
#include "sim/wa/x25519.h"
#include "sim/wa/xeddsa.h"

namespace velkor::sim::wa {
namespace {

namespace pb = corvane::proto;

// ---- The device's view, from the formulas. ----

std::string hkdf(const std::string& key, std::string_view info, std::size_t n) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(n, '\0');
  EXPECT_GT(EVP_PKEY_derive_init(ctx.get()), 0);
  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                              static_cast<int>(info.size()));
  EXPECT_GT(EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n), 0);
  return out;
}

std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string bigEndian(std::uint64_t v) {
  std::string s;
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

std::optional<std::string> cbcDecrypt(const std::string& key, const std::string& ivAndCt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* in = reinterpret_cast<const unsigned char*>(ivAndCt.data());
  std::string out(ivAndCt.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0, n2 = 0;
  if (ivAndCt.size() < 32 || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n1, in + 16, static_cast<int>(ivAndCt.size() - 16)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

struct Keys5 {
  std::string index, encryption, valueMac, snapshotMac, patchMac;
};
Keys5 keysOf(const std::string& keyData) {
  const std::string k = hkdf(keyData, "WhatsApp Mutation Keys", 160);
  return {k.substr(0, 32), k.substr(32, 32), k.substr(64, 32), k.substr(96, 32), k.substr(128, 32)};
}

using Hash = std::array<std::uint8_t, 128>;
void mix(Hash& h, const std::string& valueMac, int sign) {
  const std::string e = hkdf(valueMac, "WhatsApp Patch Integrity", 128);
  for (std::size_t i = 0; i < 128; i += 2) {
    const int word = h[i] | (h[i + 1] << 8);
    const int other = static_cast<std::uint8_t>(e[i]) | (static_cast<std::uint8_t>(e[i + 1]) << 8);
    const auto sum = static_cast<std::uint16_t>(word + sign * other);
    h[i] = static_cast<std::uint8_t>(sum);
    h[i + 1] = static_cast<std::uint8_t>(sum >> 8);
  }
}

// A linked device's state of one collection.
struct Device {
  std::map<std::string, std::string> keyData;  // by key ID
  Hash hash{};
  std::uint64_t version = 0;
  std::map<std::string, std::string> valueMacs;  // by index blob
};

struct Checks {
  bool index = true, content = true, ltHash = true, patchMac = true;
  std::vector<pb::SyncActionData> data;
  bool ok() const { return index && content && ltHash && patchMac; }
};

// Applies a patch (or, with no patch MAC, a snapshot) to the device's state, checking each MAC.
Checks check(Device& d, const std::string& name, std::uint64_t version, const std::string& keyID,
             const std::vector<pb::SyncdMutation>& mutations, const std::string& snapshotMac,
             const std::optional<std::string>& patchMac) {
  Checks c;
  Hash hash = d.hash;
  auto macs = d.valueMacs;
  std::string allMacs;
  for (const auto& m : mutations) {
    const auto& r = m.record();
    const Keys5 k = keysOf(d.keyData.at(r.keyid().id()));
    const std::string& blob = r.value().blob();
    const std::string ivAndCt = blob.substr(0, blob.size() - 32);
    const std::string valueMac = blob.substr(blob.size() - 32);
    const std::string content =
        hmac(EVP_sha512(), k.valueMac,
             std::string(1, static_cast<char>(m.operation() + 1)) + r.keyid().id() + ivAndCt +
                 bigEndian(r.keyid().id().size() + 1))
            .substr(0, 32);
    if (content != valueMac) c.content = false;
    if (!c.content) {
      // A value that fails its MAC is not decrypted.
    } else if (auto plain = cbcDecrypt(k.encryption, ivAndCt)) {
      pb::SyncActionData data;
      EXPECT_TRUE(data.ParseFromString(*plain));
      if (hmac(EVP_sha256(), k.index, data.index()) != r.index().blob()) c.index = false;
      c.data.push_back(std::move(data));
    } else {
      c.content = false;
    }
    if (auto it = macs.find(r.index().blob()); it != macs.end()) {
      mix(hash, it->second, -1);
      macs.erase(it);
    }
    if (m.operation() == pb::SyncdMutation::SET) {
      mix(hash, valueMac, +1);
      macs[r.index().blob()] = valueMac;
    }
    allMacs += valueMac;
  }
  const Keys5 k = keysOf(d.keyData.at(keyID));
  const std::string hashText(hash.begin(), hash.end());
  c.ltHash = hmac(EVP_sha256(), k.snapshotMac, hashText + bigEndian(version) + name) == snapshotMac;
  if (patchMac) {
    c.patchMac = hmac(EVP_sha256(), k.patchMac, snapshotMac + allMacs + bigEndian(version) + name) ==
                 *patchMac;
  }
  if (c.ok()) {
    d.hash = hash;
    d.version = version;
    d.valueMacs = std::move(macs);
  }
  return c;
}

// ---- Queries and answers. ----

struct Ask {
  std::string name;
  bool snapshot = false;
  std::optional<std::uint64_t> version;
};

Stanza syncQuery(const std::vector<Ask>& asks) {
  std::vector<Stanza> collections;
  for (const auto& a : asks) {
    Stanza c{.tag = "collection"};
    c.attrs["name"] = a.name;
    c.attrs["return_snapshot"] = std::string(a.snapshot ? "true" : "false");
    if (a.version) c.attrs["version"] = std::to_string(*a.version);
    collections.push_back(std::move(c));
  }
  Stanza iq{.tag = "iq", .content = std::vector<Stanza>{{.tag = "sync", .content = std::move(collections)}}};
  iq.attrs["id"] = std::string("q1");
  iq.attrs["xmlns"] = std::string(kAppStateXmlns);
  iq.attrs["type"] = std::string("set");
  iq.attrs["to"] = ServerAddress();
  return iq;
}

struct Served {
  Stanza collection;
  std::vector<pb::SyncdPatch> patches;
  std::optional<pb::ExternalBlobReference> snapshot;
};

Served served(const Stanza& answer, std::size_t at = 0) {
  Served s;
  const Stanza* sync = answer.child("sync");
  EXPECT_NE(sync, nullptr) << answer.Text();
  if (sync == nullptr || sync->children().size() <= at) return s;
  s.collection = sync->children()[at];
  if (const Stanza* p = s.collection.child("patches")) {
    for (const auto& patch : p->children()) {
      EXPECT_EQ(patch.tag, "patch");
      const auto& b = std::get<base::Bytes>(patch.content);
      pb::SyncdPatch decoded;
      EXPECT_TRUE(decoded.ParseFromArray(b.data(), static_cast<int>(b.size())));
      s.patches.push_back(std::move(decoded));
    }
  }
  if (const Stanza* snap = s.collection.child("snapshot")) {
    const auto& b = std::get<base::Bytes>(snap->content);
    s.snapshot.emplace();
    EXPECT_TRUE(s.snapshot->ParseFromArray(b.data(), static_cast<int>(b.size())));
  }
  return s;
}

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = makeTestCA();
    ASSERT_TRUE(ca) << ca.error().text();
    auto h = MediaHost::Start({.certPEM = ca->certPEM, .keyPEM = ca->keyPEM});
    ASSERT_TRUE(h) << h.error().text();
    media = std::move(*h);
  }

  Stanza ask(const std::vector<Ask>& asks) {
    IqOutcome o = phone.Answer(syncQuery(asks), media.get());
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
    return o.answer;
  }
  // The device learns every key the phone holds.
  Device device() {
    Device d;
    for (const auto& k : phone.Keys()) d.keyData[text(k.id)] = text(k.data);
    return d;
  }
  std::string download(const pb::ExternalBlobReference& ref) {
    auto file = media->Stored(ref.directpath());
    EXPECT_TRUE(file) << ref.directpath();
    if (!file) return {};
    auto plain = DecryptMedia(*file, base::asBytes(ref.mediakey()), kMediaAppState,
                              base::asBytes(ref.fileencsha256()), base::asBytes(ref.filesha256()));
    EXPECT_TRUE(plain) << plain.error().text();
    return plain ? text(*plain) : std::string();
  }
  std::vector<pb::SyncdMutation> mutationsOf(const pb::SyncdPatch& p) {
    if (!p.has_externalmutations()) return {p.mutations().begin(), p.mutations().end()};
    pb::SyncdMutations list;
    EXPECT_TRUE(list.ParseFromString(download(p.externalmutations())));
    return {list.mutations().begin(), list.mutations().end()};
  }
  Checks apply(Device& d, const std::string& name, const pb::SyncdPatch& p) {
    return check(d, name, p.version().version(), p.keyid().id(), mutationsOf(p), p.snapshotmac(),
                 p.patchmac());
  }
  Checks applySnapshot(Device& d, const std::string& name, const pb::ExternalBlobReference& ref) {
    pb::SyncdSnapshot s;
    EXPECT_TRUE(s.ParseFromString(download(ref)));
    std::vector<pb::SyncdMutation> sets;
    for (const auto& r : s.records()) {
      pb::SyncdMutation m;
      m.set_operation(pb::SyncdMutation::SET);
      *m.mutable_record() = r;
      sets.push_back(std::move(m));
    }
    return check(d, name, s.version().version(), s.keyid().id(), sets, s.mac(), std::nullopt);
  }

  std::unique_ptr<MediaHost> media;
  PhoneAppState phone;
};

// ---- Keys and hashes. ----

TEST_F(AppStateTest, ExpandedKeysAreTheFiveSlicesOfTheMutationKeysHKDF) {
  auto key = phone.NewKey();
  ASSERT_TRUE(key);
  auto mine = ExpandMutationKeys(key->data);
  ASSERT_TRUE(mine);
  const Keys5 want = keysOf(text(key->data));
  auto str = [](const AppStateKey& k) { return std::string(k.begin(), k.end()); };
  EXPECT_EQ(str(mine->index), want.index);
  EXPECT_EQ(str(mine->valueEncryption), want.encryption);
  EXPECT_EQ(str(mine->valueMac), want.valueMac);
  EXPECT_EQ(str(mine->snapshotMac), want.snapshotMac);
  EXPECT_EQ(str(mine->patchMac), want.patchMac);
}

TEST(LTHashTest, WordsAddLittleEndianModulo65536AndSubtractBack) {
  const base::Bytes mac(32, 0x42);
  // Every word 0xFFFF: adding any expansion word but 0 wraps.
  LTHash::Bytes full;
  full.fill(0xFF);
  LTHash h(full);
  ASSERT_TRUE(h.Add(mac));
  Hash want;
  want.fill(0xFF);
  mix(want, text(mac), +1);
  EXPECT_EQ(h.bytes(), want);
  ASSERT_TRUE(h.Subtract(mac));
  EXPECT_EQ(h.bytes(), full);

  LTHash a, b;
  const base::Bytes other(32, 0x17);
  ASSERT_TRUE(a.Add(mac) && a.Add(other));
  ASSERT_TRUE(b.Add(other) && b.Add(mac));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, LTHash());
}

// ---- Patches. ----

TEST_F(AppStateTest, EachActionIsAPatchTheDeviceVerifiesAndDecrypts) {
  struct Case {
    std::string what;
    std::function<base::Result<std::uint64_t>(PhoneAppState&)> commit;
    std::string_view collection;
    std::vector<std::string> index;
    pb::SyncdMutation::SyncdOperation op;
    std::function<bool(const pb::SyncActionValue&)> value;
  };
  const std::string chat = "21355500001@s.whatsapp.net";
  const std::vector<Case> cases = {
      {"push name", [](PhoneAppState& p) { return p.SetPushName("Velkor Shop"); }, kCriticalBlock,
       {"setting_pushName"}, pb::SyncdMutation::SET,
       [](const auto& v) { return v.pushnamesetting().name() == "Velkor Shop"; }},
      {"contact", [&](PhoneAppState& p) { return p.SetContactName(chat, "Alice Benali", "Alice"); },
       kCriticalUnblockLow, {"contact", chat}, pb::SyncdMutation::SET,
       [](const auto& v) {
         return v.contactaction().fullname() == "Alice Benali" && v.contactaction().firstname() == "Alice";
       }},
      {"contact removed", [&](PhoneAppState& p) { return p.RemoveContact(chat); },
       kCriticalUnblockLow, {"contact", chat}, pb::SyncdMutation::REMOVE,
       [](const auto& v) { return !v.has_contactaction(); }},
      {"mute", [&](PhoneAppState& p) { return p.Mute(chat, 1800000000000); }, kRegularHigh,
       {"mute", chat}, pb::SyncdMutation::SET,
       [](const auto& v) { return v.muteaction().muted() && v.muteaction().muteendtimestamp() == 1800000000000; }},
      {"unmute", [&](PhoneAppState& p) { return p.Mute(chat, 0); }, kRegularHigh, {"mute", chat},
       pb::SyncdMutation::SET,
       [](const auto& v) { return v.has_muteaction() && !v.muteaction().muted(); }},
      {"pin", [&](PhoneAppState& p) { return p.Pin(chat, true); }, kRegularLow, {"pin_v1", chat},
       pb::SyncdMutation::SET, [](const auto& v) { return v.pinaction().pinned(); }},
      {"archive", [&](PhoneAppState& p) { return p.Archive(chat, true); }, kRegularLow,
       {"archive", chat}, pb::SyncdMutation::SET,
       [](const auto& v) { return v.archivechataction().archived(); }},
      {"NCT salt", [](PhoneAppState& p) { return p.SetNctSalt(base::Bytes{1, 2, 3}); }, kRegular,
       {"nct_salt_sync"}, pb::SyncdMutation::SET,
       [](const auto& v) { return v.nctsaltsyncaction().salt() == std::string("\1\2\3"); }},
      {"NCT salt removed", [](PhoneAppState& p) { return p.RemoveNctSalt(); }, kRegular,
       {"nct_salt_sync"}, pb::SyncdMutation::REMOVE, [](const auto&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneAppState fresh;
    auto version = c.commit(fresh);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, 1u);
    IqOutcome o = fresh.Answer(syncQuery({{std::string(c.collection), false, 0}}), media.get());
    Served s = served(o.answer);
    ASSERT_EQ(s.patches.size(), 1u) << o.answer.Text();
    Device d;
    for (const auto& k : fresh.Keys()) d.keyData[text(k.id)] = text(k.data);
    Checks checks = apply(d, std::string(c.collection), s.patches[0]);
    EXPECT_TRUE(checks.ok()) << checks.index << checks.content << checks.ltHash << checks.patchMac;
    ASSERT_EQ(checks.data.size(), 1u);
    EXPECT_EQ(s.patches[0].mutations(0).operation(), c.op);
    EXPECT_EQ(nlohmann::json::parse(checks.data[0].index()).get<std::vector<std::string>>(), c.index);
    EXPECT_TRUE(c.value(checks.data[0].value()));
    EXPECT_GT(checks.data[0].value().timestamp(), 1700000000000);
    // The phone's own hash is the one the device arrives at.
    EXPECT_EQ(fresh.Hash(c.collection).bytes(), d.hash);
  }
}

TEST_F(AppStateTest, ARemoveSubtractsTheSetBeforeItInTheSamePatchOrAnEarlierOne) {
  const std::string a = "1@s.whatsapp.net", b = "2@s.whatsapp.net";
  pb::SyncActionValue pinned;
  pinned.mutable_pinaction()->set_pinned(true);
  ASSERT_TRUE(phone.Commit(kRegularLow, {{.index = {"pin_v1", a}, .value = pinned},
                                         {.op = AppStateOp::kRemove, .index = {"pin_v1", a}},
                                         {.index = {"pin_v1", b}, .value = pinned}}));
  ASSERT_TRUE(phone.Commit(kRegularLow, {{.op = AppStateOp::kRemove, .index = {"pin_v1", b}}}));
  EXPECT_EQ(phone.Hash(kRegularLow), LTHash());
  EXPECT_EQ(phone.Version(kRegularLow), 2u);

  Served s = served(ask({{std::string(kRegularLow), false, 0}}));
  ASSERT_EQ(s.patches.size(), 2u);
  Device d = device();
  EXPECT_TRUE(apply(d, "regular_low", s.patches[0]).ok());
  EXPECT_EQ(d.valueMacs.size(), 1u);  // only b's SET is live after the first patch
  EXPECT_TRUE(apply(d, "regular_low", s.patches[1]).ok());
  EXPECT_TRUE(d.valueMacs.empty());
  EXPECT_EQ(d.hash, Hash{});
}

TEST_F(AppStateTest, PatchesComeFromTheAskedVersionAFewAtATime) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(phone.Pin(fmt::format("{}@s.whatsapp.net", i), true));
  phone.SetPatchesPerAnswer(2);
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> versions;
    bool hasMore;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 2}, true}, {2, {3, 4}, true}, {3, {4, 5}, false},
                                         {5, {}, false}, {9, {}, false}}) {
    SCOPED_TRACE(c.from);
    Served s = served(ask({{std::string(kRegularLow), false, c.from}}));
    std::vector<std::uint64_t> got;
    for (const auto& p : s.patches) got.push_back(p.version().version());
    EXPECT_EQ(got, c.versions);
    EXPECT_EQ(s.collection.attr("has_more_patches"), c.hasMore ? "true" : "");
    EXPECT_EQ(s.collection.attr("name"), "regular_low");
    EXPECT_EQ(s.collection.child("patches") != nullptr, !c.versions.empty());
  }
  // The device follows has_more_patches to the end, every patch verified.
  Device d = device();
  std::uint64_t from = 0;
  for (bool more = true; more;) {
    Served s = served(ask({{std::string(kRegularLow), false, from}}));
    for (const auto& p : s.patches) ASSERT_TRUE(apply(d, "regular_low", p).ok());
    from = d.version;
    more = s.collection.attr("has_more_patches") == "true";
  }
  EXPECT_EQ(d.version, 5u);
  EXPECT_EQ(d.hash, phone.Hash(kRegularLow).bytes());
}

TEST_F(AppStateTest, SnapshotIsAnEncryptedBlobOfTheLiveRecords) {
  ASSERT_TRUE(phone.SetContactName("1@s.whatsapp.net", "One", "O"));
  ASSERT_TRUE(phone.SetContactName("2@s.whatsapp.net", "Two", "T"));
  ASSERT_TRUE(phone.RemoveContact("1@s.whatsapp.net"));
  Served s = served(ask({{std::string(kCriticalUnblockLow), true, std::nullopt}}));
  ASSERT_TRUE(s.snapshot);
  EXPECT_TRUE(s.patches.empty());
  EXPECT_TRUE(s.collection.attr("has_more_patches").empty());
  EXPECT_EQ(s.snapshot->filesizebytes(), download(*s.snapshot).size());
  Device d = device();
  Checks checks = applySnapshot(d, "critical_unblock_low", *s.snapshot);
  EXPECT_TRUE(checks.ok());
  ASSERT_EQ(checks.data.size(), 1u);
  EXPECT_EQ(checks.data[0].value().contactaction().fullname(), "Two");
  EXPECT_EQ(d.version, 3u);
  EXPECT_EQ(d.hash, phone.Hash(kCriticalUnblockLow).bytes());

  // A collection nothing was written to has neither.
  Served none = served(ask({{std::string(kRegular), true, std::nullopt}}));
  EXPECT_FALSE(none.snapshot);
  EXPECT_TRUE(none.collection.children().empty());
}

TEST_F(AppStateTest, ExternalMutationsAreABlobThePatchMacStillCovers) {
  ASSERT_TRUE(phone.SetPushName("Before"));
  pb::SyncActionValue v;
  v.mutable_pushnamesetting()->set_name("After");
  ASSERT_TRUE(phone.Commit(kCriticalBlock, {{.index = {"setting_pushName"}, .value = v}},
                           {.external = true}));
  Served s = served(ask({{std::string(kCriticalBlock), false, 0}}));
  ASSERT_EQ(s.patches.size(), 2u);
  EXPECT_FALSE(s.patches[0].has_externalmutations());
  ASSERT_TRUE(s.patches[1].has_externalmutations());
  EXPECT_EQ(s.patches[1].mutations_size(), 0);
  Device d = device();
  ASSERT_TRUE(apply(d, "critical_block", s.patches[0]).ok());
  Checks second = apply(d, "critical_block", s.patches[1]);
  EXPECT_TRUE(second.ok());
  ASSERT_EQ(second.data.size(), 1u);
  EXPECT_EQ(second.data[0].value().pushnamesetting().name(), "After");
  EXPECT_EQ(d.valueMacs.size(), 1u);  // the second SET replaced the first
}

// ---- Faults. ----

TEST_F(AppStateTest, EachIntegrityFaultFailsItsOwnCheckForOneAnswer) {
  struct Case {
    AppStateFault fault;
    bool snapshot;
    Checks want;
  };
  auto fails = [](bool index, bool content, bool ltHash, bool patchMac) {
    Checks c;
    c.index = !index;
    c.content = !content;
    c.ltHash = !ltHash;
    c.patchMac = !patchMac;
    return c;
  };
  const std::vector<Case> cases = {
      {AppStateFault::kIndexMac, false, fails(true, false, false, false)},
      {AppStateFault::kContentMac, false, fails(false, true, false, false)},
      {AppStateFault::kPatchMac, false, fails(false, false, false, true)},
      {AppStateFault::kLTHashValidPatchMac, false, fails(false, false, true, false)},
      {AppStateFault::kLTHashInvalidPatchMac, false, fails(false, false, true, true)},
      {AppStateFault::kIndexMac, true, fails(true, false, false, false)},
      {AppStateFault::kContentMac, true, fails(false, true, false, false)},
      {AppStateFault::kSnapshotMac, true, fails(false, false, true, false)},
  };
  ASSERT_TRUE(phone.SetPushName("One"));
  ASSERT_TRUE(phone.SetPushName("Two"));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("fault {} snapshot {}", static_cast<int>(c.fault), c.snapshot));
    for (bool spoilt : {true, false}) {  // the fault holds for one answer only
      if (spoilt) phone.Fail({.fault = c.fault, .collection = "critical_block"});
      Device d = device();
      Checks got;
      if (c.snapshot) {
        Served s = served(ask({{"critical_block", true, std::nullopt}}));
        ASSERT_TRUE(s.snapshot);
        got = applySnapshot(d, "critical_block", *s.snapshot);
      } else {
        Served first = served(ask({{"critical_block", false, 0}}));
        ASSERT_EQ(first.patches.size(), 2u);
        got = apply(d, "critical_block", first.patches[0]);
        // Only the first patch of an answer is spoilt.
        if (got.ok() || !spoilt) {
          EXPECT_TRUE(apply(d, "critical_block", first.patches[1]).ok());
        }
      }
      const Checks want = spoilt ? c.want : Checks{};
      EXPECT_EQ(got.index, want.index) << spoilt;
      EXPECT_EQ(got.content, want.content) << spoilt;
      EXPECT_EQ(got.ltHash, want.ltHash) << spoilt;
      EXPECT_EQ(got.patchMac, want.patchMac) << spoilt;
    }
    EXPECT_EQ(phone.Answers().back().fault, AppStateFault::kNone);
  }
}

TEST_F(AppStateTest, ServiceFaultsShapeTheAnswer) {
  ASSERT_TRUE(phone.Mute("1@s.whatsapp.net", -1));

  phone.Fail({.fault = AppStateFault::kRateLimited, .backoffSeconds = 30});
  Stanza limited = ask({{"regular_high", false, 0}});
  EXPECT_EQ(limited.attr("type"), "error");
  ASSERT_NE(limited.child("error"), nullptr) << limited.Text();
  EXPECT_EQ(limited.child("error")->attr("code"), "429");
  EXPECT_EQ(limited.child("error")->attr("backoff"), "30");
  EXPECT_EQ(phone.Answers().back().backoffSeconds, 30);

  phone.Fail({.fault = AppStateFault::kUnsolicitedSnapshot});
  Served unasked = served(ask({{"regular_high", false, 0}}));
  EXPECT_TRUE(unasked.snapshot);
  EXPECT_TRUE(unasked.patches.empty());

  phone.Fail({.fault = AppStateFault::kEmptyExternal});
  Served empty = served(ask({{"regular_high", false, 0}}));
  ASSERT_EQ(empty.patches.size(), 1u);
  ASSERT_TRUE(empty.patches[0].has_externalmutations());
  pb::SyncdMutations list;
  ASSERT_TRUE(list.ParseFromString(download(empty.patches[0].externalmutations())));
  EXPECT_EQ(list.mutations_size(), 0);

  // A rule for another collection leaves this one alone; the answer is whole again.
  phone.Fail({.fault = AppStateFault::kRateLimited, .collection = "regular"});
  Served right = served(ask({{"regular_high", false, 0}}));
  ASSERT_EQ(right.patches.size(), 1u);
  Device d = device();
  EXPECT_TRUE(apply(d, "regular_high", right.patches[0]).ok());
}

TEST_F(AppStateTest, MalformedQueriesAreRecordedProblems) {
  struct Case {
    std::string what;
    std::function<void(Stanza&)> spoil;
    std::string problem;
  };
  auto collection = [](Stanza& iq) -> Stanza& {
    return std::get<std::vector<Stanza>>(
        std::get<std::vector<Stanza>>(iq.content)[0].content)[0];
  };
  const std::vector<Case> cases = {
      {"type get", [](Stanza& iq) { iq.attrs["type"] = std::string("get"); }, "type \"get\""},
      {"not to the server", [](Stanza& iq) { iq.attrs["to"] = std::string("x@s.whatsapp.net"); },
       "want the server"},
      {"unknown collection", [&](Stanza& iq) { collection(iq).attrs["name"] = std::string("nope"); },
       "no collection \"nope\""},
      {"version with a snapshot",
       [&](Stanza& iq) { collection(iq).attrs["return_snapshot"] = std::string("true"); },
       "a version along with a snapshot request"},
      {"no version", [&](Stanza& iq) { collection(iq).attrs.erase("version"); },
       "neither a snapshot request nor a version"},
      {"return_snapshot missing", [&](Stanza& iq) { collection(iq).attrs.erase("return_snapshot"); },
       "return_snapshot \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stanza iq = syncQuery({{"regular", false, 0}});
    c.spoil(iq);
    IqOutcome o = phone.Answer(iq, media.get());
    ASSERT_EQ(o.problems.size(), 1u);
    EXPECT_NE(o.problems[0].find(c.problem), std::string::npos) << o.problems[0];
  }
  Stanza noSync = syncQuery({});
  noSync.content = {};
  EXPECT_EQ(phone.Answer(noSync, media.get()).answer.attr("type"), "error");
}

// ---- Key shares. ----

TEST_F(AppStateTest, AKeyKeptBackIsSharedOnlyWhenAsked) {
  auto share = phone.KeyShareMessage();  // makes the first key
  ASSERT_TRUE(share);
  ASSERT_EQ(share->protocolmessage().type(), pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  ASSERT_EQ(share->protocolmessage().appstatesynckeyshare().keys_size(), 1);
  const auto& first = share->protocolmessage().appstatesynckeyshare().keys(0);
  ASSERT_EQ(phone.Keys().size(), 1u);
  EXPECT_EQ(first.keyid().keyid(), text(phone.Keys()[0].id));
  EXPECT_EQ(first.keydata().keydata(), text(phone.Keys()[0].data));
  EXPECT_TRUE(first.keydata().has_fingerprint());
  EXPECT_GT(first.keydata().timestamp(), 0);

  auto hidden = phone.NewKey(KeyShare::kWhenAsked);
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(phone.Pin("1@s.whatsapp.net", true));
  Served s = served(ask({{"regular_low", false, 0}}));
  ASSERT_EQ(s.patches.size(), 1u);
  EXPECT_EQ(s.patches[0].keyid().id(), text(hidden->id));  // the newest key signs
  EXPECT_EQ(phone.KeyShareMessage()->protocolmessage().appstatesynckeyshare().keys_size(), 1);

  EXPECT_FALSE(phone.AnswerKeyRequest({base::Bytes{9, 9, 9, 9, 9, 9}}));
  auto answer = phone.AnswerKeyRequest({hidden->id, base::Bytes{9, 9, 9, 9, 9, 9}});
  ASSERT_TRUE(answer);
  const auto& keys = answer->protocolmessage().appstatesynckeyshare().keys();
  ASSERT_EQ(keys.size(), 1);
  EXPECT_EQ(keys[0].keyid().keyid(), text(hidden->id));
  EXPECT_EQ(phone.KeyRequests().size(), 2u);
  // Once asked for, later shares carry it too.
  EXPECT_EQ(phone.KeyShareMessage()->protocolmessage().appstatesynckeyshare().keys_size(), 2);
}

// ---- Within the service. ----

using testing::CompanionTest;
using testing::kLoopbackWait;

class AppStateServiceTest : public CompanionTest {};

TEST_F(AppStateServiceTest, KeyRequestFromTheDeviceIsAnsweredWithAShare) {
  auto hidden = service().AppState().NewKey(KeyShare::kWhenAsked);
  ASSERT_TRUE(hidden);
  pb::Message request;
  auto* pm = request.mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(text(hidden->id));
  Stanza to = copyFor(testing::lid("456"), request);
  Stanza s{.tag = "message"};
  s.attrs["id"] = std::string("K1");
  s.attrs["to"] = testing::pn("123");
  s.attrs["type"] = std::string("text");
  s.attrs["category"] = std::string("peer");
  s.content = std::vector<Stanza>{*to.child("enc"),
                                  {.tag = "device-identity", .content = self.signedDeviceIdentity}};
  ASSERT_TRUE(c->Send(s));
  ASSERT_TRUE(ackOf("K1"));
  auto share = waitFor([](const Stanza& m) { return m.tag == "message" && m.attr("category") == "peer"; });
  ASSERT_TRUE(share) << share.error().text();
  auto m = testing::openAt(*client, *share, ownPhone->Address(0, AddressForm::kLID));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->protocolmessage().type(), pb::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  ASSERT_EQ(m->protocolmessage().appstatesynckeyshare().keys_size(), 1);
  EXPECT_EQ(m->protocolmessage().appstatesynckeyshare().keys(0).keydata().keydata(),
            text(hidden->data));
  ASSERT_EQ(service().AppState().KeyRequests().size(), 1u);
}

TEST_F(AppStateServiceTest, AChangeIsNotifiedAndTheQueryAnsweredOnTheConnection) {
  ASSERT_TRUE(service().AppState().Archive("21355500001@s.whatsapp.net", true));
  auto notice = waitFor([](const Stanza& s) { return s.tag == "notification"; });
  ASSERT_TRUE(notice) << notice.error().text();
  EXPECT_EQ(notice->attr("type"), "server_sync");
  EXPECT_EQ(notice->attr("from"), "s.whatsapp.net");
  ASSERT_NE(notice->child("collection"), nullptr);
  EXPECT_EQ(notice->child("collection")->attr("name"), "regular_low");
  EXPECT_EQ(notice->child("collection")->attr("version"), "1");

  auto answer = c->Query(syncQuery({{"regular_low", false, 0}}), kLoopbackWait);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->attr("type"), "result");
  Served s = served(*answer);
  ASSERT_EQ(s.patches.size(), 1u);
  EXPECT_EQ(s.patches[0].version().version(), 1u);
  // The snapshot goes to the service's own media hosts.
  auto snap = c->Query(syncQuery({{"regular_low", true, std::nullopt}}), kLoopbackWait);
  ASSERT_TRUE(snap);
  Served withSnapshot = served(*snap);
  ASSERT_TRUE(withSnapshot.snapshot);
  EXPECT_TRUE(service().Media()->Stored(withSnapshot.snapshot->directpath()));
}

// A device's first prekey upload, as the client sends it after linking.
Stanza keyUpload(const std::string& id, const CurveKeyPair& identity) {
  auto leaf = [](std::string tag, base::Bytes b) { return Stanza{.tag = std::move(tag), .content = std::move(b)}; };
  auto branch = [](std::string tag, std::vector<Stanza> c) { return Stanza{.tag = std::move(tag), .content = std::move(c)}; };
  const auto signedKey = *NewCurveKeyPair();
  const auto oneTime = *NewCurveKeyPair();
  base::Bytes signedData{0x05};
  signedData.insert(signedData.end(), signedKey.pub.begin(), signedKey.pub.end());
  const auto sig = *SignXEdDSA(identity.priv, signedData);
  Stanza iq = branch(
      "iq", {leaf("registration", {0, 0, 0x30, 0x39}), leaf("type", {5}),
             leaf("identity", base::toBytes(identity.pub)),
             branch("list", {branch("key", {leaf("id", {0, 0, 1}), leaf("value", base::toBytes(oneTime.pub))})}),
             branch("skey", {leaf("id", {0, 0, 1}), leaf("value", base::toBytes(signedKey.pub)),
                             leaf("signature", base::toBytes(sig))})});
  iq.attrs["id"] = id;
  iq.attrs["xmlns"] = std::string("encrypt");
  iq.attrs["type"] = std::string("set");
  iq.attrs["to"] = ServerAddress();
  return iq;
}

TEST(AppStateLinkTest, KeysGoToADeviceOnceAfterItsFirstPrekeyUpload) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto server = WaServer::Start({.answering = Answering::kAutonomous});
    ASSERT_TRUE(server) << server.error().text();
    WaService& service = (*server)->service();
    ASSERT_TRUE(service.Provision({.phone = "123", .device = 3, .lid = "456"}));
    service.SetShareAppStateKeysAfterLink(on);
    auto c = testing::TestClient::Connect(
        {.port = (*server)->port(), .payload = testing::Encode(testing::LoginPayload(123, 3))});
    ASSERT_TRUE(c) << c.error().text();
    auto success = (*c)->Recv(kLoopbackWait);
    ASSERT_TRUE(success && success->tag == "success");
    const auto identity = *NewCurveKeyPair();
    for (const char* id : {"u1", "u2"}) {
      auto answer = (*c)->Query(keyUpload(id, identity), kLoopbackWait);
      ASSERT_TRUE(answer) << answer.error().text();
      ASSERT_EQ(answer->attr("type"), "result") << answer->Text();
    }
    std::vector<Stanza> peer;
    for (;;) {
      auto s = (*c)->Recv(on && peer.empty() ? kLoopbackWait : testing::kSilent);
      if (!s) break;
      if (s->tag == "message" && s->attr("category") == "peer") peer.push_back(*s);
    }
    EXPECT_EQ(peer.size(), on ? 1u : 0u);
    EXPECT_EQ(service.AppState().Keys().size(), on ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velkor::sim::wa
