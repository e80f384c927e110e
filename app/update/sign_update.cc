// velkor-sign-update: the maker's tool that writes latest.json for a release, signed with the
// maker's Ed25519 private key (a PEM file as `openssl genpkey -algorithm ed25519` writes it).
//
//   velkor-sign-update --key maker.pem --file velkor-whatsapp --version 1.2.1
//       --base https://updates.velkor.app --notes "…" [--published 2027-01-05T01:00:00Z]
//       [--out latest.json]
//
// The url is <base>/<the file's name>; the digest and size are the file's; published is now
// unless given. Writes to standard output without --out. Exits with 2 on a usage error and 1
// on any other failure, with the reason on standard error.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/update/description.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_file.h"
#include "base/time.h"

namespace velkor {
namespace {

constexpr std::string_view kUsage =
    "usage: velkor-sign-update --key KEY.pem --file PROGRAM --version V --base URL --notes TEXT "
    "[--published YYYY-MM-DDTHH:MM:SSZ] [--out FILE]\n";

base::Result<std::string> sign(const std::string& keyPEM, std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  if (!bio) return base::Failf("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return base::Failf("the key file holds no PEM private key");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return base::Failf("the key is not Ed25519");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return base::Failf("signing failed");
  return base::base64Encode(std::span<const std::uint8_t>(signature, length));
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexEncode(std::span<const std::uint8_t>(digest, length));
}

int fail(std::string_view why) {
  std::fputs(fmt::format("velkor-sign-update: {}\n", why).c_str(), stderr);
  return 1;
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; i += 2) {
    std::string_view name = argv[i];
    static constexpr std::string_view kKnown[] = {"--key", "--file", "--version", "--base",
                                                  "--notes", "--published", "--out"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown) || i + 1 >= argc) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    flags[std::string(name.substr(2))] = argv[i + 1];
  }
  for (const char* required : {"key", "file", "version", "base", "notes"}) {
    if (!flags.contains(required)) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  auto keyPEM = base::readFile(flags["key"]);
  if (!keyPEM) return fail(keyPEM.error().text());
  auto program = base::readFile(flags["file"]);
  if (!program) return fail(program.error().text());
  if (program->empty() || static_cast<std::int64_t>(program->size()) > kMaxUpdateSize)
    return fail("the program file is empty or larger than 64 MiB");

  std::string base = flags["base"];
  while (base.ends_with('/')) base.pop_back();
  Update u{.Version = flags["version"],
           .URL = base + "/" + base::pathFromUtf8(flags["file"]).filename().string(),
           .SHA256 = sha256Hex(*program),
           .Size = static_cast<std::int64_t>(program->size()),
           .Notes = flags["notes"]};
  std::string published = flags.contains("published")
                              ? flags["published"]
                              : base::Time::FromUnix(base::systemClock().now().unix()).utc().rfc3339();
  auto signature = sign(*keyPEM, signedText(u, published));
  if (!signature) return fail(signature.error().text());

  nlohmann::ordered_json out = updateJSON(u);
  out["published"] = published;
  out["signature"] = *signature;
  std::string text = base::encodeJSON(out, 2) + "\n";
  if (!flags.contains("out")) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (auto st = base::writeFileAtomic(flags["out"], text); !st) return fail(st.error().text());
  return 0;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) { return velkor::run(argc, argv); }
