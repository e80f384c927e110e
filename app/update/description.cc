#include "app/update/description.h"

#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/encoding.h"

namespace velkor {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;

bool hasControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool lowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Exactly YYYY-MM-DDTHH:MM:SSZ.
std::optional<base::Time> parsePublished(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  auto t = base::Time::Parse(text);
  if (!t) return std::nullopt;
  return *t;
}

bool verifySignature(std::string_view publicKeyHex, std::string_view message,
                     std::span<const std::uint8_t> signature) {
  auto key = base::hexDecode(publicKeyHex);
  if (!key || key->size() != kPublicKeyBytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A text field: absent or null reads as empty; any other type fails.
bool readText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Described ignored(std::string why) { return Described{std::nullopt, std::move(why)}; }

}  // namespace

json updateJSON(const Update& u) {
  return json{{"version", u.Version},
              {"url", u.URL},
              {"sha256", u.SHA256},
              {"size", u.Size},
              {"notes", u.Notes}};
}

bool newerVersion(std::string_view a, std::string_view b) {
  auto component = [](std::string_view& rest) -> std::uint64_t {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
    return n;
  };
  // An empty remainder after a final "." still counts as one more (zero) component, which
  // changes nothing: zeros never decide.
  while (!a.empty() || !b.empty()) {
    std::uint64_t x = component(a), y = component(b);
    if (x != y) return x > y;
  }
  return false;
}

std::string signedText(const Update& u, std::string_view published) {
  std::string text = "velkor-update 1\n";
  text += "version " + u.Version + "\n";
  text += "url " + u.URL + "\n";
  text += "sha256 " + u.SHA256 + "\n";
  text += "size " + std::to_string(u.Size) + "\n";
  text += "published " + std::string(published) + "\n";
  text += "notes " + u.Notes + "\n";
  return text;
}

bool validPublicKeyHex(std::string_view hex) { return lowerHex(hex, 2 * kPublicKeyBytes); }

base::Result<Described> readDescription(std::string_view body, const UpdateTrust& trust,
                                        base::Time now) {
  if (body.size() > kMaxDescriptionBytes)
    return base::Failf("update description longer than {} bytes", kMaxDescriptionBytes);
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Failf("update description is not a JSON object");
  Update u;
  std::string published, signature;
  bool ok = readText(j, "version", u.Version) && readText(j, "url", u.URL) &&
            readText(j, "sha256", u.SHA256) && readText(j, "notes", u.Notes) &&
            readText(j, "published", published) && readText(j, "signature", signature);
  if (auto it = j.find("size"); ok && it != j.end() && !it->is_null()) {
    ok = it->is_number_integer() &&
         (it->is_number_unsigned() ? it->get<std::uint64_t>() <= INT64_MAX : true);
    if (ok) u.Size = it->get<std::int64_t>();
  }
  if (!ok) return base::Failf("update description has a field of the wrong type");

  if (!newerVersion(u.Version, trust.runningVersion))
    return ignored("version " + u.Version + " is not newer than " + trust.runningVersion);
  if (!lowerHex(u.SHA256, 64)) return ignored("sha256 is not 64 lower-case hex characters");
  if (trust.homeBase.empty() || !u.URL.starts_with(trust.homeBase + "/"))
    return ignored("url is not on the update server");
  if (u.Size < 1 || u.Size > trust.maxSize) return ignored("size out of bounds");
  if (hasControl(u.Version) || hasControl(u.URL) || hasControl(published))
    return ignored("a signed field holds a control character");

  auto at = parsePublished(published);
  if (!at) return ignored("published is missing or not YYYY-MM-DDTHH:MM:SSZ");
  if (at->before(now.add(-kMaxDescriptionAge))) return ignored("published more than 30 days ago");
  if (at->after(now.add(kMaxDescriptionAhead))) return ignored("published in the future");

  if (trust.publicKeyHex.empty()) return ignored("no update key in this build");
  if (signature.empty()) return ignored("not signed");
  auto raw = base::base64Decode(signature);
  if (!raw || raw->size() != kSignatureBytes) return ignored("signature is not 64 bytes of base64");
  if (!verifySignature(trust.publicKeyHex, signedText(u, published), *raw))
    return ignored("signature does not verify");
  return Described{std::move(u), {}};
}

}  // namespace velkor
