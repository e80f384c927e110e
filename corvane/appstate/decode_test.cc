#include "corvane/appstate/decode.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/bytes.h"
#include "corvane/proto/appstate.pb.h"
#include "corvane/appstate/hmac.h"
#include "corvane/util/cbcutil.h"
#include "corvane/util/hashutil.h"

namespace corvane::appstate {
namespace {

std::string hexOf(std::span<const std::uint8_t> b) { return base::hexEncode(b); }

// Vectors computed apart from this code (HMAC and HKDF of a scripting language's standard
// library) over the inputs written in each case.
TEST(LTHashTest, AddsAndSubtractsWordsOfTheExpandedMAC) {
  base::Bytes a;
  for (int i = 1; i <= 32; ++i) a.push_back(static_cast<std::uint8_t>(i));
  const base::Bytes b(32, 0xff);

  Hash128 both{};
  const std::vector<base::Bytes> ab{a, b};
  SubtractThenAdd(both, {}, ab);
  EXPECT_EQ(hexOf(both),
            "a8117034076e622420bf6ad54f39ebaddce9aead236f43962bace2fc94ef0e03627cb297a9386866fe8"
            "1f3bee3d084f91a04ce32854ba2eaa9b81dbc9c69a56e07a87492779c9d6c80707b347bd8dda6ceec0c"
            "1526e3cfed05d55d60d0a835f549be9c65ba8160e810e6175fcb6dd80df9dda922e303726762e101144"
            "d59b0f0");

  Hash128 minusA{};
  const std::vector<base::Bytes> onlyA{a};
  SubtractThenAdd(minusA, onlyA, {});
  EXPECT_EQ(hexOf(minusA),
            "643be7ebba4111cd940dc596e613a0cf73f76aa3f9f93acc5c880bcfb516370701f82b1099c4fb79696"
            "c63fde3fe566592fecfa599e68b3210f2369fab66f5bf806a1b340cd58bdcab735fd0b184c9e5983a77"
            "37cfecf7c5b72d1409a87382cdbc5d6ef245e6ebb36e585158ca7bf5f4e7f12da13995e28ad7fd3729e"
            "d3f108f");

  // Adding and then subtracting the same MAC gives back the hash it started from.
  Hash128 round = both;
  SubtractThenAdd(round, {}, onlyA);
  SubtractThenAdd(round, onlyA, {});
  EXPECT_EQ(round, both);
}

TEST(AppStateMACTest, MatchVectors) {
  Key32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const base::Bytes keyID{0xab, 0xcd};
  base::Bytes ivct;
  for (int i = 0; i < 48; ++i) ivct.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(hexOf(ContentMAC(Operation::kSet, ivct, keyID, key)),
            "181f0fd00d062e05e665f340acc4cecd3a48949b1f4bd46c796fb91abfa9bcbd");
  EXPECT_EQ(hexOf(ContentMAC(Operation::kRemove, ivct, keyID, key)),
            "8ce43a92bb043f9a1734eaeac2a14d7fbe535537336dd6feb8a9ccd683dbaf6f");
  EXPECT_EQ(hexOf(IndexMAC(base::asBytes(R"(["setting_pushName"])"), key)),
            "ccb2d030f8da85a940463ca4f7edb94614f1b63ed24accf5b32c7a3da4ea838a");

  base::Bytes a;
  for (int i = 1; i <= 32; ++i) a.push_back(static_cast<std::uint8_t>(i));
  HashState state{.Version = 5};
  const std::vector<base::Bytes> onlyA{a};
  SubtractThenAdd(state.Hash, {}, onlyA);
  EXPECT_EQ(hexOf(SnapshotMAC(state, "regular", key)),
            "1f1a8e8546e721135c8ef621dba811f793882408192702ab4c9271eaea7f3ea1");
  const std::vector<base::Bytes> macs{a, base::Bytes(32, 0xff)};
  EXPECT_EQ(hexOf(PatchMAC(base::Bytes(32, 0x11), macs, 6, "regular_low", key)),
            "6a90358ae666e35b20ebbef2da2a60bb27feb2ca9402eaa5e45ecae49e5c6e3c");

  const ExpandedKeys expanded = ExpandKeys(base::Bytes(32, 0x07));
  EXPECT_EQ(hexOf(expanded.Index),
            "a3c20564c4744dc336223b76a374ac369fb1bc2062969b26bd0104cba5149e7a");
  EXPECT_EQ(hexOf(expanded.ValueEncryption) + hexOf(expanded.ValueMAC) +
                hexOf(expanded.SnapshotMAC) + hexOf(expanded.PatchMAC),
            "28f9ac3865f5c0d77441c361c8eb0c40435487e1fca973df3828cbe320faa07fe2b9c9aaebb04ac52b5c"
            "04c449a8af48945e63af3e4b8e2b3f8266753675bc3ec49519c1aa1718c8f1c1f14c546fb2dedfcc58ca"
            "ce2b5fba9de15f9c084bd04b3b9efe15c717b5da8b85c45200bb6ce8af59c72d62f4c203909c53749b54"
            "cd04");
}

// The kept contexts behind the MACs of a batch: a key that changes between records, or comes
// back, must give what a fresh one-shot HMAC gives.
TEST(AppStateMACTest, ReusedHMACFollowsEveryKeyChange) {
  const base::Bytes data = base::toBytes("one record after another");
  const std::vector<base::Bytes> keys = {base::Bytes(32, 1), base::Bytes(32, 1), base::Bytes(32, 2),
                                         base::Bytes(32, 1), base::Bytes{}, base::Bytes(64, 3)};
  HMAC sha256(HMAC::Digest::kSHA256);
  HMAC sha512(HMAC::Digest::kSHA512);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::array<std::uint8_t, 32> got256{};
    sha256.Init(keys[i]);
    sha256.Update(data);
    sha256.Final(got256);
    EXPECT_EQ(hexOf(got256), hexOf(hashutil::HMACSHA256(keys[i], data))) << "key #" << i;

    std::array<std::uint8_t, 64> want512{};
    unsigned int length = 0;
    ::HMAC(EVP_sha512(), keys[i].empty() ? nullptr : keys[i].data(),
           static_cast<int>(keys[i].size()), data.data(), data.size(), want512.data(), &length);
    std::array<std::uint8_t, 64> got512{};
    sha512.Init(keys[i]);
    sha512.Update(data);
    sha512.Final(got512);
    EXPECT_EQ(hexOf(got512), hexOf(want512)) << "key #" << i;
  }
}

// One sync key and the records a phone would write with it.
class PatchFixture : public ::testing::Test, public KeySource {
 protected:
  base::Result<ExpandedKeys> Get(const StoreContext&, std::span<const std::uint8_t> id) override {
    if (base::Bytes(id.begin(), id.end()) != keyID_) return base::Fail(kErrKeyNotFound);
    return keys_;
  }

  proto::SyncdMutation mutation(Operation op, const std::string& index, const std::string& name) {
    proto::SyncActionData data;
    data.set_index(index);
    data.set_version(2);
    data.mutable_value()->mutable_pushnamesetting()->set_name(name);
    const std::string plain = data.SerializeAsString();
    const base::Bytes iv(16, static_cast<std::uint8_t>(++ivCounter_));
    base::Bytes blob = iv;
    auto ct = cbcutil::Encrypt(keys_.ValueEncryption, iv, base::asBytes(plain));
    blob.insert(blob.end(), ct->begin(), ct->end());
    const Key32 mac = ContentMAC(op, blob, keyID_, keys_.ValueMAC);
    blob.insert(blob.end(), mac.begin(), mac.end());
    const Key32 indexMAC = IndexMAC(base::asBytes(index), keys_.Index);
    proto::SyncdMutation m;
    m.set_operation(op == Operation::kSet ? proto::SyncdMutation::SET
                                          : proto::SyncdMutation::REMOVE);
    m.mutable_record()->mutable_index()->set_blob(std::string(indexMAC.begin(), indexMAC.end()));
    m.mutable_record()->mutable_value()->set_blob(std::string(blob.begin(), blob.end()));
    m.mutable_record()->mutable_keyid()->set_id(std::string(keyID_.begin(), keyID_.end()));
    return m;
  }

  // A patch over `from` carrying `ms`, signed as the phone signs it.
  proto::SyncdPatch sign(const HashState& from, std::uint64_t version,
                         std::vector<proto::SyncdMutation> ms) {
    proto::SyncdPatch p;
    p.mutable_version()->set_version(version);
    for (auto& m : ms) *p.add_mutations() = std::move(m);
    HashState next{.Version = version, .Hash = from.Hash};
    auto none = [](std::span<const std::uint8_t>) -> base::Result<base::Bytes> {
      return base::Bytes{};
    };
    EXPECT_TRUE(UpdateHash(next.Hash, pointers(p), none));
    const Key32 snap = SnapshotMAC(next, kName, keys_.SnapshotMAC);
    p.set_snapshotmac(std::string(snap.begin(), snap.end()));
    resignPatchMAC(p);
    p.mutable_keyid()->set_id(std::string(keyID_.begin(), keyID_.end()));
    return p;
  }

  void resignPatchMAC(proto::SyncdPatch& p) {
    std::vector<base::Bytes> macs;
    for (const auto& m : p.mutations()) {
      const auto& blob = m.record().value().blob();
      macs.emplace_back(blob.end() - 32, blob.end());
    }
    const Key32 mac = PatchMAC(base::asBytes(p.snapshotmac()), macs, p.version().version(),
                               kName, keys_.PatchMAC);
    p.set_patchmac(std::string(mac.begin(), mac.end()));
  }

  static std::vector<const proto::SyncdMutation*> pointers(const proto::SyncdPatch& p) {
    std::vector<const proto::SyncdMutation*> out;
    for (const auto& m : p.mutations()) out.push_back(&m);
    return out;
  }

  base::Result<Decoded> decode(const HashState& from, const proto::SyncdPatch& p) {
    auto stored = [this](std::span<const std::uint8_t> index) -> base::Result<base::Bytes> {
      auto it = stored_.find(base::Bytes(index.begin(), index.end()));
      return it == stored_.end() ? base::Bytes{} : it->second;
    };
    return DecodePatch(base::Context::Background(), kName, from, p, pointers(p), *this, stored,
                       *noopLogger());
  }

  static constexpr std::string_view kName = "critical_block";
  const base::Bytes keyID_{0x00, 0x01, 0x02};
  const ExpandedKeys keys_ = ExpandKeys(base::Bytes(32, 0x42));
  std::map<base::Bytes, base::Bytes> stored_;
  int ivCounter_ = 0;
};

TEST_F(PatchFixture, DecodesAValidPatch) {
  auto p = sign({}, 1, {mutation(Operation::kSet, R"(["setting_pushName"])", "Owner")});
  auto d = decode({}, p);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->State.Version, 1u);
  ASSERT_EQ(d->Mutations.size(), 1u);
  EXPECT_EQ(d->Mutations[0].Index, std::vector<std::string>{"setting_pushName"});
  EXPECT_EQ(d->Mutations[0].Action->pushnamesetting().name(), "Owner");
  EXPECT_EQ(d->Mutations[0].ActionVersion, 2);
  ASSERT_EQ(d->AddedMACs.size(), 1u);
  EXPECT_EQ(d->AddedMACs[0].ValueMAC, d->Mutations[0].ValueMAC);
}

TEST_F(PatchFixture, RemoveOfAnIndexSetEarlierInThePatchLeavesNoPair) {
  auto p = sign({}, 1,
                {mutation(Operation::kSet, R"(["contact","1@s.whatsapp.net"])", "A"),
                 mutation(Operation::kRemove, R"(["contact","1@s.whatsapp.net"])", "")});
  auto d = decode({}, p);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->State.Hash, Hash128{}) << "the SET's value MAC must be subtracted again";
  EXPECT_TRUE(d->AddedMACs.empty());
  ASSERT_EQ(d->RemovedMACs.size(), 1u);
}

// The same index set twice apart, and one removed and set again, in one patch: only the latest
// value of each stays, in the hash and in the pairs to store.
TEST_F(PatchFixture, OnlyTheLatestValueOfAnIndexInAPatchStays) {
  const std::string a = R"(["pin_v1","1@s.whatsapp.net"])";
  const std::string b = R"(["pin_v1","2@s.whatsapp.net"])";
  auto p = sign({}, 1,
                {mutation(Operation::kSet, a, "a1"), mutation(Operation::kSet, b, "b1"),
                 mutation(Operation::kSet, a, "a2"), mutation(Operation::kRemove, b, ""),
                 mutation(Operation::kSet, b, "b2")});
  auto d = decode({}, p);
  ASSERT_TRUE(d) << d.error().text();
  const auto& ms = d->Mutations;
  ASSERT_EQ(ms.size(), 5u);
  Hash128 want{};
  const std::vector<base::Bytes> live{ms[2].ValueMAC, ms[4].ValueMAC};
  SubtractThenAdd(want, {}, live);
  EXPECT_EQ(d->State.Hash, want);
  std::map<base::Bytes, base::Bytes> pairs;
  for (const auto& pair : d->AddedMACs) pairs[pair.IndexMAC] = pair.ValueMAC;
  EXPECT_EQ(d->AddedMACs.size(), 2u);
  EXPECT_EQ(pairs[ms[0].IndexMAC], ms[2].ValueMAC);
  EXPECT_EQ(pairs[ms[1].IndexMAC], ms[4].ValueMAC);
  EXPECT_EQ(d->RemovedMACs, std::vector<base::Bytes>{ms[1].IndexMAC});
}

TEST_F(PatchFixture, ReplacingAStoredValueSubtractsIt) {
  auto first = sign({}, 1, {mutation(Operation::kSet, R"(["mute","1@s.whatsapp.net"])", "")});
  auto d1 = decode({}, first);
  ASSERT_TRUE(d1);
  for (const auto& pair : d1->AddedMACs) stored_[pair.IndexMAC] = pair.ValueMAC;
  auto second =
      sign(d1->State, 2, {mutation(Operation::kRemove, R"(["mute","1@s.whatsapp.net"])", "")});
  // sign() knows nothing of the store: its hash would still hold the first value.
  HashState expected{.Version = 2};
  const Key32 snap = SnapshotMAC(expected, kName, keys_.SnapshotMAC);
  second.set_snapshotmac(std::string(snap.begin(), snap.end()));
  resignPatchMAC(second);
  auto d2 = decode(d1->State, second);
  ASSERT_TRUE(d2) << d2.error().text();
  EXPECT_EQ(d2->State.Hash, Hash128{});
}

TEST_F(PatchFixture, RejectsEveryBrokenCheckWithItsError) {
  const HashState known{.Version = 4, .Hash = [] {
                          Hash128 h{};
                          h[0] = 1;
                          return h;
                        }()};
  struct Case {
    std::string name;
    std::uint64_t version;
    std::function<void(proto::SyncdPatch&)> spoil;
    const base::Error* want;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"content MAC", 5,
       [](proto::SyncdPatch& p) {
         auto* blob = p.mutable_mutations(0)->mutable_record()->mutable_value()->mutable_blob();
         (*blob)[20] ^= 1;
       },
       &kErrMismatchingContentMAC},
      {"index MAC", 5,
       [](proto::SyncdPatch& p) {
         (*p.mutable_mutations(0)->mutable_record()->mutable_index()->mutable_blob())[0] ^= 1;
       },
       &kErrMismatchingIndexMAC},
      {"patch MAC", 5, [](proto::SyncdPatch& p) { (*p.mutable_patchmac())[3] ^= 1; },
       &kErrMismatchingPatchMAC},
      {"LTHash with a valid patch MAC on the next version", 5,
       [this](proto::SyncdPatch& p) {
         (*p.mutable_snapshotmac())[0] ^= 1;
         resignPatchMAC(p);
       },
       nullptr},
      {"LTHash with a valid patch MAC after a gap", 6,
       [this](proto::SyncdPatch& p) {
         (*p.mutable_snapshotmac())[0] ^= 1;
         resignPatchMAC(p);
       },
       &kErrMismatchingLTHash},
      {"LTHash with a wrong patch MAC", 5,
       [](proto::SyncdPatch& p) { (*p.mutable_snapshotmac())[0] ^= 1; },
       &kErrMismatchingPatchMAC},
      {"unknown key", 5, [](proto::SyncdPatch& p) { p.mutable_keyid()->set_id("zz"); },
       &kErrKeyNotFound},
  };
  for (const auto& c : cases) {
    auto p = sign(known, c.version, {mutation(Operation::kSet, R"(["pin_v1","x"])", "")});
    c.spoil(p);
    auto d = decode(known, p);
    if (c.want == nullptr) {
      EXPECT_TRUE(d) << c.name << ": " << d.error().text();
      continue;
    }
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().Is(*c.want)) << c.name << ": " << d.error().text();
  }
}

TEST_F(PatchFixture, AcceptsNoLTHashMismatchOverAnEmptyHashBeyondVersionOne) {
  auto p = sign(HashState{.Version = 1}, 2, {mutation(Operation::kSet, R"(["a"])", "")});
  (*p.mutable_snapshotmac())[0] ^= 1;
  resignPatchMAC(p);
  auto d = decode(HashState{.Version = 1}, p);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(kErrMismatchingLTHash)) << d.error().text();
}

TEST_F(PatchFixture, RejectsAnIndexThatIsNotAnArrayOfTexts) {
  for (const std::string index : {R"({"a":1})", R"(["a",1])", "not json", R"([["a"]])",
                                  R"(["a"] ["b"])", R"("a")", R"(["a")", R"(["a",])",
                                  R"(["a""b"])", "[\"a\tb\"]", "[\"\xff\"]"}) {
    auto p = sign({}, 1, {mutation(Operation::kSet, index, "")});
    auto d = decode({}, p);
    ASSERT_FALSE(d) << index;
    EXPECT_NE(d.error().text().find("failed to unmarshal index of mutation #1"),
              std::string::npos)
        << d.error().text();
  }
}

// The plain shape is read without a JSON reader; escapes, spaces and other bytes go to one.
TEST(ParseIndexTest, ReadsEveryArrayOfTexts) {
  const struct {
    std::string json;
    std::vector<std::string> want;
  } cases[] = {
      {"[]", {}},
      {R"([""])", {""}},
      {R"(["contact","1@s.whatsapp.net"])", {"contact", "1@s.whatsapp.net"}},
      {R"(["a]","[b"])", {"a]", "[b"}},
      {R"(["a\"b","c\\d"])", {"a\"b", "c\\d"}},
      {R"([ "a" , "b" ])", {"a", "b"}},
      {R"(["\u00e9t\u00e9"])", {"\xc3\xa9t\xc3\xa9"}},
      {"[\"\xc3\xa9\"]", {"\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    auto got = ParseIndex(c.json);
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST_F(PatchFixture, DecodesASnapshotAndRejectsAWrongMAC) {
  auto p = sign({}, 7, {mutation(Operation::kSet, R"(["archive","1@s.whatsapp.net"])", ""),
                        mutation(Operation::kSet, R"(["pin_v1","1@s.whatsapp.net"])", "")});
  proto::SyncdSnapshot snap;
  snap.mutable_version()->set_version(7);
  for (const auto& m : p.mutations()) *snap.add_records() = m.record();
  snap.set_mac(p.snapshotmac());
  *snap.mutable_keyid() = p.keyid();
  auto d = DecodeSnapshot(base::Context::Background(), kName, snap, *this);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->State.Version, 7u);
  EXPECT_EQ(d->Mutations.size(), 2u);
  EXPECT_EQ(d->AddedMACs.size(), 2u);

  (*snap.mutable_mac())[1] ^= 1;
  auto bad = DecodeSnapshot(base::Context::Background(), kName, snap, *this);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrMismatchingLTHash)) << bad.error().text();
}

}  // namespace
}  // namespace corvane::appstate
