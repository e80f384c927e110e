// Media transfer costs over loopback HTTPS: encrypt + upload and download + check + decrypt of
// 1 MiB and 8 MiB (the program's download ceiling), next to the bare cryptography over the same
// bytes (AES-256-CBC and HMAC-SHA256 straight from OpenSSL) in the same run, so the figures show
// what the transfer adds on top of the unavoidable work. Throughput is in bytes per second.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/testing/https_server.h"
#include "corvane/binary/node.h"
#include "corvane/media/media.h"

namespace corvane::media {
namespace {

using base::testing::ServedRequest;
using base::testing::ServedResponse;

base::Bytes payload(std::size_t n) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 131 + 7);
  return b;
}

// One media host serving what was uploaded to it, and the client side around a Manager.
class Loopback final : public ClientPort {
 public:
  Loopback()
      : ca_(must(base::testing::MakeTestCA())),
        server_(ca_, [this](const ServedRequest& r) { return serve(r); }),
        media_(*this) {
    if (!server_.ok()) std::abort();
  }

  Manager& media() { return media_; }

  base::Result<Node> SendIQ(const base::Context&, InfoQuery) override {
    return Node{.Tag = "iq",
                .Content = std::vector<Node>{Node{
                    .Tag = "media_conn",
                    .Attrs = {{"auth", "a"}, {"ttl", "3600"}, {"auth_ttl", "3600"},
                              {"max_buckets", "1"}},
                    .Content = std::vector<Node>{
                        Node{.Tag = "host", .Attrs = {{"hostname", server_.host()}}}}}}};
  }
  base::Status SendNode(const base::Context&, const Node&) override { return {}; }
  std::shared_ptr<Logger> log() override { return noopLogger(); }
  base::Timers& timers() override { return base::realTimers(); }
  std::string origin() override { return "https://web.example.test"; }
  std::string userAgent() override { return ""; }
  std::string trustedCAPEM() override { return ca_.caPEM; }

 private:
  static base::testing::TestCA must(base::Result<base::testing::TestCA> r) {
    if (!r) std::abort();
    return std::move(*r);
  }

  ServedResponse serve(const ServedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST") {
      last_ = r.body;
      return {.status = 200, .body = R"({"direct_path":"/f?x=1"})"};
    }
    return {.status = 200, .body = last_};
  }

  base::testing::TestCA ca_;
  std::mutex mu_;
  std::string last_;
  base::testing::HTTPSServer server_;
  Manager media_;
};

void BM_EncryptUpload(benchmark::State& state) {
  Loopback loop;
  base::Bytes plain = payload(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto up = loop.media().Upload(base::Context::Background(), plain, MediaImage);
    if (up.Error) state.SkipWithError(up.Error->text().c_str());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void BM_DownloadDecrypt(benchmark::State& state) {
  Loopback loop;
  base::Bytes plain = payload(std::size_t(state.range(0)));
  auto up = loop.media().Upload(base::Context::Background(), plain, MediaImage);
  if (up.Error) std::abort();
  DownloadableMessage msg{.Kind = "ImageMessage",
                          .Type = std::string(MediaImage),
                          .DirectPath = up.Response.DirectPath,
                          .MediaKey = up.Response.MediaKey,
                          .FileSHA256 = up.Response.FileSHA256,
                          .FileEncSHA256 = up.Response.FileEncSHA256};
  for (auto _ : state) {
    auto got = loop.media().Download(base::Context::Background(), msg, {.MaxSize = 8 << 20 | 64});
    if (!got || got->size() != plain.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

// The floor: one AES-256-CBC pass and one HMAC-SHA256 pass over the same bytes, nothing else.
void BM_BareCBCAndHMAC(benchmark::State& state) {
  base::Bytes plain = payload(std::size_t(state.range(0)));
  unsigned char key[32] = {1}, iv[16] = {2}, macKey[32] = {3};
  base::Bytes out(plain.size() + 16);
  unsigned char mac[32];
  unsigned int macLen = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
    HMAC(EVP_sha256(), macKey, sizeof macKey, out.data(), std::size_t(len + tail), mac, &macLen);
    benchmark::DoNotOptimize(mac);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_BareCBCAndHMAC)->Arg(kMiB)->Arg(8 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptUpload)->Arg(kMiB)->Arg(8 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadDecrypt)->Arg(kMiB)->Arg(8 * kMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::media

BENCHMARK_MAIN();
