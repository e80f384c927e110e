// The control endpoint makes the phone scan a code given as text or as the page's image, and
// maps the scan's refusals to statuses a script can tell apart.
#include "sim/phone_control.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/wa/testing/pairing_device.h"
#include "sim/wa/testing/qr_png.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace velkor::sim {
namespace {

using namespace std::chrono_literals;

// The steps build on each other: the successful scan links the device, and the refusals after it
// rely on that connection's codes being spent.
TEST(PhoneControl, ScansTextOrImageAndSaysWhyNot) {
  auto server = wa::WaServer::Start({.answering = wa::Answering::kAutonomous});
  ASSERT_TRUE(server) << server.error().text();
  PhoneControl control((*server)->service());
  ASSERT_TRUE(control.Start());
  const std::string host = (*server)->serviceConfig().ShortLinkHost;
  httplib::Client http("127.0.0.1", control.port());
  http.set_read_timeout(5, 0);

  const auto d = wa::testing::NewPairingDevice();
  auto p = wa::testing::ConnectForPairing((*server)->port(), d, 5s);
  ASSERT_TRUE(p) << p.error().text();
  const std::string image =
      wa::testing::PNGDataAddress(wa::testing::QRPNG(wa::testing::QRText(host, p->refs[0], d)));
  auto res = http.Post("/phone/scan?phone=213555000777&business=Shop", image, "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = nlohmann::json::parse(res->body);
  // The query names no device number, so the new account's first linked device gets 1.
  EXPECT_EQ(body["jid"], "213555000777:1@s.whatsapp.net");
  // The 200 only tells the script; this checks that the device itself received the success, with
  // the business name from the query.
  auto success = p->client->Recv(5s);
  ASSERT_TRUE(success) << success.error().text();
  auto accepted = wa::testing::CheckPairSuccess(*success, d);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->businessName, "Shop");

  // refs[1] was never scanned, yet it gets 404, because linking through refs[0] used up the
  // connection's other references too. The bad device case sends the same code and still gets 400,
  // since the number is checked before the scan.
  const struct {
    const char* name;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"used code", "/phone/scan", wa::testing::QRText(host, p->refs[1], d) + "\n", 404},
      {"not a code", "/phone/scan", "hello", 400},
      {"blank image", "/phone/scan", wa::testing::PNGDataAddress(wa::testing::QRPNG("")), 400},
      {"bad device", "/phone/scan?device=x", wa::testing::QRText(host, p->refs[1], d), 400},
  };
  for (const auto& c : cases) {
    auto r = http.Post(c.target, c.body, "text/plain");
    ASSERT_TRUE(r) << c.name;
    // The cases share these lines, so the name in the message tells which one failed.
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_TRUE(nlohmann::json::parse(r->body).contains("error")) << c.name;
  }
}

}  // namespace
}  // namespace velkor::sim
