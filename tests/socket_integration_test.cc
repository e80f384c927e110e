// The client's frame socket and Noise handshake against the stand-in over loopback: the
// success path on ws and wss, every handshake fault with the error the client must report, and
// the framing faults the client must survive.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/testing/loopback.h"
#include "base/testing/temp_dir.h"
#include "corvane/service.h"
#include "corvane/socket/constants.h"
#include "corvane/socket/frame_socket.h"
#include "corvane/socket/handshake.h"
#include "corvane/util/keys.h"
#include "sim/sim_process.h"
#include "sim/wa/wa_server.h"

namespace velkor::sim::wa {
namespace {

using namespace std::chrono_literals;
namespace cs = corvane::socket;

using base::testing::kLoopbackWait;

// Keeps errors and warnings together, without their level, and drops info and debug lines. The
// mutex lets the client log from another thread while a test searches the lines.
class RecordingLogger : public corvane::Logger {
 public:
  void error(std::string_view text) override { add(text); }
  void warn(std::string_view text) override { add(text); }
  void info(std::string_view) override {}
  void debug(std::string_view) override {}
  std::shared_ptr<Logger> Sub(std::string_view) override { return nullptr; }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches part of a line, so a test can look for the fixed start of a message whose end varies,
  // such as a read error.
  bool has(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  void add(std::string_view text) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SocketTest : public ::testing::Test {
 protected:
  void startServer(bool tls = false) {
    auto s = WaServer::Start({.tls = tls});
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    config = server->serviceConfig();
  }
  void SetUp() override {
    noiseKey = *corvane::keys::NewKeyPair();
    log = std::make_shared<RecordingLogger>();
  }

  // The upgrade headers are built from `c` here, so a test that wants a different origin has to
  // change the config before this call.
  std::shared_ptr<cs::FrameSocket> newSocket(const corvane::ServiceConfig& c) {
    return std::make_shared<cs::FrameSocket>(
        c, cs::upgradeHeaders(c),
        base::Bytes(cs::kConnectionHeader.begin(), cs::kConnectionHeader.end()), log);
  }

  // Each call puts a fresh socket into fs, which lets one test connect several times. Tests that
  // need their own context or a second Connect on the same socket call fs->Connect directly.
  base::Status connect() {
    fs = newSocket(config);
    // The connection lives as long as the context given to Connect.
    return fs->Connect(base::Context::Background());
  }

  base::Result<std::shared_ptr<cs::NoiseSocket>> handshake(
      std::chrono::nanoseconds timeout = kLoopbackWait) {
    return cs::doHandshake(
        base::Context::Background(), fs, *corvane::keys::NewKeyPair(), noiseKey,
        base::toBytes("login payload"), config,
        [r = received](const base::Context&, base::Bytes f) { r->send(std::move(f)); },
        [d = disconnects](const base::Context&, cs::NoiseSocket&, bool remote) { d->send(remote); },
        {.timeout = timeout, .log = log});
  }

  // A connected, handshaken pair.
  void establish() {
    ASSERT_TRUE(connect());
    auto ns = handshake();
    ASSERT_TRUE(ns) << ns.error().text();
    noise = *ns;
    auto s = server->NextSession(kLoopbackWait);
    ASSERT_TRUE(s);
    session = *s;
    ASSERT_TRUE(session->WaitHandshake(kLoopbackWait));
  }

  std::optional<base::Bytes> nextFrame(std::chrono::nanoseconds timeout = kLoopbackWait) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto f = received->recv(ctx);
    cancel();
    return f;
  }
  std::optional<bool> nextDisconnect(std::chrono::nanoseconds timeout = kLoopbackWait) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
    auto d = disconnects->recv(ctx);
    cancel();
    return d;
  }

  // Shared with the client's callbacks: a disconnect callback may still be returning when the
  // test ends (it holds the Noise socket, and with it the frame socket, while it runs).
  std::shared_ptr<base::Chan<base::Bytes>> received =
      std::make_shared<base::Chan<base::Bytes>>(1024);
  std::shared_ptr<base::Chan<bool>> disconnects = std::make_shared<base::Chan<bool>>(8);
  // Members are destroyed from last to first, so the fixture lets go of the session, the Noise
  // socket and the frame socket before the server.
  std::unique_ptr<WaServer> server;
  corvane::ServiceConfig config;
  corvane::keys::KeyPair noiseKey;
  std::shared_ptr<RecordingLogger> log;
  std::shared_ptr<cs::FrameSocket> fs;
  std::shared_ptr<cs::NoiseSocket> noise;
  std::shared_ptr<Session> session;
};

// The standalone velkor-sim: the settings file it writes is all the client needs to reach its
// WhatsApp stand-in over wss and pass the certificate check.
TEST_F(SocketTest, StandaloneStandInIsReachedThroughItsSettingsFile) {
  base::testing::TempDir dir("velkor-sim-wa");
  const auto settings = dir.path() / "service.json";
  SimProcess sim(VELKOR_SIM_PROGRAM, {"--wa-tls", "--service-file", settings.string()});
  ASSERT_TRUE(sim.running());
  std::map<std::string, std::string> served;
  for (int i = 0; i < 2; ++i) {
    std::string line = sim.readLine();
    if (auto space = line.find(' '); space != std::string::npos)
      served[line.substr(0, space)] = line.substr(space + 1);
  }
  auto file = base::readFile(settings);
  // A file that cannot be read is turned into a failed parse result, so both kinds of failure are
  // printed by the same else branch.
  auto parsed = file ? corvane::ParseServiceConfig(*file) : base::Result<corvane::ServiceConfig>(
                                                                base::Fail(file.error()));
  if (parsed) {
    EXPECT_TRUE(served["whatsapp"].starts_with("wss://127.0.0.1:")) << served["whatsapp"];
    EXPECT_EQ(parsed->WebSocketURL, served["whatsapp"]);
    config = *parsed;
    ASSERT_TRUE(connect());
    auto ns = handshake();
    EXPECT_TRUE(ns) << ns.error().text();
    // The stand-in refuses a payload that is no login and ends the stream.
    EXPECT_EQ(nextDisconnect(), std::optional<bool>(true));
  } else {
    ADD_FAILURE() << parsed.error().text();
  }
  EXPECT_TRUE(sim.stop());
}

// The parameter is the tls flag for startServer(), so the same test body runs once over ws and
// once over wss.
class SuccessTest : public SocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SuccessTest, HandshakeCarriesThePayloadAndFramesFlowBothWays) {
  startServer(GetParam());
  establish();
  EXPECT_EQ(base::toText(session->ClientPayload()), "login payload");
  EXPECT_EQ(session->ClientStatic(), base::Bytes(noiseKey.Pub.begin(), noiseKey.Pub.end()));

  ASSERT_TRUE(noise->SendFrame(base::Context::Background(), base::toBytes("up")));
  auto up = session->Recv(kLoopbackWait);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(base::toText(*up), "up");
  ASSERT_TRUE(session->Send({base::toBytes("down")}));
  auto down = nextFrame();
  ASSERT_TRUE(down);
  EXPECT_EQ(base::toText(*down), "down");

  // Upgrade headers: the configured origin, no caching, and no library User-Agent.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : session->UpgradeHeaders()) headers[k] = v;
  EXPECT_EQ(headers["origin"], "https://web.whatsapp.com");
  EXPECT_EQ(headers["cache-control"], "no-cache");
  EXPECT_EQ(headers["pragma"], "no-cache");
  EXPECT_EQ(headers.count("user-agent"), 0u);
  EXPECT_NE(headers["sec-websocket-extensions"].find("permessage-deflate"), std::string::npos);

  // A local stop with both flags closes with 1000 and still reports, as not remote.
  noise->Stop(cs::Disconnect::kYes, cs::KeepCallback::kYes);
  EXPECT_EQ(session->WaitClosed(kLoopbackWait), std::optional<int>(1000));
  EXPECT_EQ(nextDisconnect(), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, SuccessTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// One server fault and the error text it must cause. `prefix` is for messages whose tail changes
// from run to run or comes from another layer, such as the current time or a parser's detail.
struct HandshakeCase {
  const char* name;
  HandshakeFault fault;
  const char* error;  // the exact text, or its start when `prefix`
  bool prefix = false;
};

class HandshakeFaultTest : public SocketTest,
                           public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeFaultTest, FailsWithTheNamedError) {
  const auto& c = GetParam();
  startServer();
  // The fault is set before the client connects, so it is in place when the server answers the
  // hello.
  server->SetHandshakeFault(c.fault);
  ASSERT_TRUE(connect());
  // Only the silent server is meant to use up the 200 ms; the other faults have to produce their
  // own error within that time, or the time-out text would fail the comparison.
  auto ns = handshake(200ms);
  ASSERT_FALSE(ns);
  if (c.prefix) {
    EXPECT_TRUE(ns.error().text().starts_with(c.error)) << ns.error().text();
  } else {
    EXPECT_EQ(ns.error().text(), c.error);
  }
  // The caller closes the socket after a failed handshake; nothing is reported as a
  // disconnect since no Noise socket exists.
  fs->Close(0);
  EXPECT_FALSE(nextDisconnect(50ms));
}

// The cases follow the handshake: waiting for the response, parsing it, decrypting the static key,
// then checking the certificates. A short static key still decrypts, so it is the length check
// that reports 31 instead of 32. A wrong root shares its text with a bad intermediate signature,
// because the intermediate is verified against the root key.
INSTANTIATE_TEST_SUITE_P(
    Faults, HandshakeFaultTest,
    ::testing::Values(
        HandshakeCase{"Silence", HandshakeFault::kSilence,
                      "timed out waiting for handshake response"},
        HandshakeCase{"CloseFrame", HandshakeFault::kClose,
                      "frame socket is closed while waiting for handshake response"},
        HandshakeCase{"Drop", HandshakeFault::kDrop,
                      "frame socket is closed while waiting for handshake response"},
        HandshakeCase{"Garbage", HandshakeFault::kGarbage,
                      "failed to unmarshal handshake response: ", true},
        HandshakeCase{"ShortEphemeral", HandshakeFault::kShortEphemeral,
                      "missing parts of handshake response"},
        HandshakeCase{"MissingStatic", HandshakeFault::kMissingStatic,
                      "missing parts of handshake response"},
        HandshakeCase{"MissingPayload", HandshakeFault::kMissingPayload,
                      "missing parts of handshake response"},
        HandshakeCase{"CorruptStatic", HandshakeFault::kCorruptStatic,
                      "failed to decrypt server static ciphertext: cipher: message "
                      "authentication failed"},
        HandshakeCase{"ShortStatic", HandshakeFault::kShortStatic,
                      "unexpected length of server static plaintext 31 (expected 32)"},
        HandshakeCase{"BadIntermediateSignature", HandshakeFault::kBadIntermediateSig,
                      "failed to verify server cert: failed to verify intermediate cert "
                      "signature"},
        HandshakeCase{"ShortLeafSignature", HandshakeFault::kShortLeafSig,
                      "failed to verify server cert: unexpected length of leaf cert signature "
                      "63 (expected 64)"},
        HandshakeCase{"WrongRoot", HandshakeFault::kWrongRoot,
                      "failed to verify server cert: failed to verify intermediate cert "
                      "signature"},
        HandshakeCase{"WrongIssuerSerial", HandshakeFault::kWrongIssuerSerial,
                      "failed to verify server cert: unexpected intermediate issuer serial ",
                      true},
        HandshakeCase{"ExpiredLeaf", HandshakeFault::kExpiredLeaf,
                      "failed to verify server cert: leaf cert cert certificate expired "
                      "(current time ",
                      true},
        HandshakeCase{"FutureIntermediate", HandshakeFault::kFutureIntermediate,
                      "failed to verify server cert: intermediate cert certificate not valid "
                      "yet (current time ",
                      true},
        HandshakeCase{"LeafKeyMismatch", HandshakeFault::kLeafKeyMismatch,
                      "failed to verify server cert: cert key doesn't match decrypted static"}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers tell these failures apart with base::Is rather than by text, so the error values
// themselves must survive the way out of the handshake.
TEST_F(SocketTest, TimeoutAndClosedErrorsKeepTheirIdentity) {
  startServer();
  server->SetHandshakeFault(HandshakeFault::kSilence);
  ASSERT_TRUE(connect());
  auto silent = handshake(100ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::Is(silent.error(), cs::kErrHandshakeTimeout));

  server->SetHandshakeFault(HandshakeFault::kDrop);
  // A second connect() replaces the socket that timed out, so the drop is seen on a new connection
  // to the same server.
  ASSERT_TRUE(connect());
  auto dropped = handshake();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(base::Is(dropped.error(), cs::kErrSocketClosed));
}

// A server that refuses the login by dropping the connection as soon as the client's finish
// arrives: however the drop and the start of the Noise socket interleave, the client either
// fails the handshake with the closed-socket error or reports the disconnect, never holds an
// open-looking socket on a dead connection.
TEST_F(SocketTest, ConnectionDroppedRightAfterTheFinishIsAlwaysReported) {
  startServer();
  server->SetHandshakeFault(HandshakeFault::kDropAfterFinish);
  // Which of the two outcomes a round takes depends on timing, so only their sum is fixed. The
  // hundred rounds give different interleavings a chance to occur.
  int failed = 0;
  int reported = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(connect());
    auto ns = handshake();
    if (!ns) {
      EXPECT_TRUE(base::Is(ns.error(), cs::kErrSocketClosed)) << ns.error().text();
      ++failed;
    } else {
      // Taking the report here empties the channel for the next round. All rounds share that
      // channel, so a connection that reports twice leaves one entry too many for the last check.
      auto remote = nextDisconnect();
      ASSERT_TRUE(remote) << "handshake " << i
                          << " succeeded on a dropped connection and no disconnect came";
      EXPECT_TRUE(*remote);
      // The two flags may change at slightly different moments; what must not happen is that both
      // still claim a connection after the disconnect was reported.
      EXPECT_FALSE((*ns)->IsConnected() && fs->IsConnected());
      ++reported;
    }
    fs->Close(0);
  }
  EXPECT_EQ(failed + reported, 100);
  // Exactly one report per connection.
  EXPECT_FALSE(nextDisconnect(50ms));
}

TEST_F(SocketTest, NilClientPayloadIsRefusedBeforeTheFinishIsSent) {
  startServer();
  ASSERT_TRUE(connect());
  auto ns = cs::doHandshake(base::Context::Background(), fs, *corvane::keys::NewKeyPair(),
                            noiseKey, std::nullopt, config, {}, {}, {.timeout = kLoopbackWait});
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().text(), "got nil client payload");
}

// `status` is the HTTP code of the refused upgrade. It is empty where the attempt ends without an
// HTTP answer, as with an untrusted certificate or an unusable scheme.
struct DialCase {
  const char* name;
  std::function<void(WaServer&, corvane::ServiceConfig&)> setup;
  std::optional<int> status;
};

class DialFailureTest : public SocketTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialFailureTest, ReportsADialFailure) {
  startServer(true);
  // The setup runs between starting the server and connecting: it needs the real port, and it
  // edits the config from which connect() builds the socket.
  GetParam().setup(*server, config);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(cs::IsDialFailure(r.error())) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("failed to dial whatsapp web websocket: "))
      << r.error().text();
  EXPECT_EQ(cs::DialStatusCode(r.error()), GetParam().status);
  // A socket whose dial failed is finished: its context is done and sending gives the same closed
  // error as after a lost connection, so callers need no separate case.
  EXPECT_FALSE(fs->IsConnected());
  EXPECT_TRUE(fs->Ctx().done());
  EXPECT_TRUE(base::Is(fs->SendFrame(base::Context::Background(), base::toBytes("x")).error(),
                       cs::kErrSocketClosed));
}

INSTANTIATE_TEST_SUITE_P(
    Dial, DialFailureTest,
    ::testing::Values(
        DialCase{"UpgradeRefused", [](WaServer& s, auto&) { s.RejectUpgrades(503); }, 503},
        DialCase{"WrongOrigin", [](WaServer&, auto& c) { c.Origin = "https://elsewhere"; }, 403},
        DialCase{"WrongPath",
                 [](WaServer& s, auto& c) {
                   // Scheme, host and port stay correct here, so the path alone can be the cause
                   // of the 404.
                   c.WebSocketURL = fmt::format("wss://127.0.0.1:{}/ws/other", s.port());
                 },
                 404},
        DialCase{"UntrustedAuthority", [](WaServer&, auto& c) { c.TrustedCAPEM = ""; },
                 std::nullopt},
        DialCase{"PlainToTLS",
                 [](WaServer& s, auto& c) {
                   // The port expects TLS but receives a plain HTTP upgrade, so no HTTP status
                   // comes back.
                   c.WebSocketURL = fmt::format("ws://127.0.0.1:{}/ws/chat", s.port());
                 },
                 std::nullopt},
        DialCase{"BadScheme", [](WaServer&, auto& c) { c.WebSocketURL = "http://127.0.0.1/"; },
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTest, ConnectTwiceIsRefused) {
  startServer();
  ASSERT_TRUE(connect());
  // Called on fs itself, because the connect() helper would build a new socket and never meet the
  // refusal.
  auto again = fs->Connect(base::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "frame socket is already open");
}

TEST_F(SocketTest, CancelledConnectFailsAsDial) {
  startServer();
  fs = newSocket(config);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling before Connect keeps timing out of the test: the dial starts with a context that is
  // already over.
  cancel();
  auto r = fs->Connect(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cs::IsDialFailure(r.error()));
}

struct FramingCase {
  const char* name;
  Framing framing;
  std::vector<std::size_t> sizes;  // plaintext sizes of the frames sent together
};

class FramingTest : public SocketTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTest, EveryFrameArrivesWholeAndInOrder) {
  startServer();
  establish();
  std::vector<base::Bytes> payloads;
  for (std::size_t i = 0; i < GetParam().sizes.size(); ++i) {
    payloads.emplace_back(GetParam().sizes[i], static_cast<std::uint8_t>('a' + i));
  }
  ASSERT_TRUE(session->Send(payloads, GetParam().framing));
  for (const auto& want : payloads) {
    auto got = nextFrame();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(nextFrame(20ms));
  // The connection is still good afterwards.
  ASSERT_TRUE(session->Send({base::toBytes("after")}));
  auto after = nextFrame();
  ASSERT_TRUE(after);
  EXPECT_EQ(base::toText(*after), "after");
}

// Offsets count bytes on the wire, where a frame is 3 length bytes, the ciphertext and a 16-byte
// tag. Splitting at 1 or 2 therefore cuts through the length. With 20 bytes of text the first
// frame takes 39 bytes, so a cut at 40 leaves one byte of the next length in the earlier message.
Framing splitAt(std::vector<std::size_t> at) {
  return {.mode = Framing::Mode::kSplitAt, .splitAt = std::move(at)};
}

// The large case is 1048576 bytes of text, 1048595 on the wire, which makes three pieces of 300000
// and one of 148595 for the client to join.
INSTANTIATE_TEST_SUITE_P(
    Framings, FramingTest,
    ::testing::Values(
        FramingCase{"SeveralFramesInOneMessage", {.mode = Framing::Mode::kOneMessage},
                    {5, 0, 40}},
        FramingCase{"LengthSplitOneAndTwo", splitAt({1}), {30}},
        FramingCase{"LengthSplitTwoAndOne", splitAt({2}), {30}},
        // The first frame ends inside the second message, which also holds the start of the
        // second frame's length.
        FramingCase{"FramesStraddleMessages", splitAt({10, 3 + 16 + 20 + 1}), {20, 20}},
        FramingCase{"OneBytePerMessage", {.mode = Framing::Mode::kChunks, .chunk = 1}, {3, 9}},
        FramingCase{"TextMessagesInterleaved",
                    {.mode = Framing::Mode::kChunks, .chunk = 7, .interleaveText = true},
                    {12, 1}},
        FramingCase{"LargeFrameInPieces", {.mode = Framing::Mode::kChunks, .chunk = 300000},
                    {1 << 20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketTest, TextMessagesAreLoggedAndIgnored) {
  startServer();
  establish();
  ASSERT_TRUE(session->SendRaw(base::toBytes("hello"), true));
  ASSERT_TRUE(session->Send({base::toBytes("binary")}));
  auto got = nextFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(base::toText(*got), "binary");
  EXPECT_TRUE(log->has("Got unexpected websocket message type 1"));
}

TEST_F(SocketTest, CorruptedFrameIsDroppedAndTheNextOpens) {
  startServer();
  establish();
  session->CorruptNextFrame();
  ASSERT_TRUE(session->Send({base::toBytes("bad"), base::toBytes("good")}));
  auto got = nextFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(base::toText(*got), "good");
  EXPECT_TRUE(log->has("Failed to decrypt frame: cipher: message authentication failed"));
}

TEST_F(SocketTest, OversizedMessageEndsTheConnectionAsRemote) {
  startServer();
  establish();
  // One byte more than the read limit; the server sends it as a single message.
  ASSERT_TRUE(session->SendRaw(base::Bytes(cs::kWebSocketReadLimit + 1, 0)));
  EXPECT_EQ(nextDisconnect(), std::optional<bool>(true));
  EXPECT_FALSE(nextFrame(20ms));
  EXPECT_TRUE(session->WaitClosed(kLoopbackWait));
  EXPECT_TRUE(log->has("Error reading from websocket: "));
  EXPECT_TRUE(base::Is(fs->SendFrame(base::Context::Background(), base::toBytes("x")).error(),
                       cs::kErrSocketClosed));
}

TEST_F(SocketTest, ServerCloseIsReportedAsRemote) {
  startServer();
  establish();
  // 1000 is the code for a normal closure, and the end is still reported as remote: the flag tells
  // which side ended the connection, not whether something went wrong.
  session->Close(1000);
  EXPECT_EQ(nextDisconnect(), std::optional<bool>(true));
  EXPECT_TRUE(fs->Ctx().done());
}

TEST_F(SocketTest, LocalStopWithoutCallbackStaysSilent) {
  startServer();
  establish();
  noise->Stop(cs::Disconnect::kYes, cs::KeepCallback::kNo);
  EXPECT_EQ(session->WaitClosed(kLoopbackWait), std::optional<int>(1000));
  EXPECT_FALSE(nextDisconnect(50ms));
}

TEST_F(SocketTest, EndOfTheConnectContextEndsTheConnection) {
  startServer();
  // Built by hand because connect() always uses the background context. handshake() has its own
  // context, so the cancel below reaches the connection only through the one given to Connect.
  fs = newSocket(config);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE(fs->Connect(ctx));
  auto ns = handshake();
  ASSERT_TRUE(ns);
  noise = *ns;
  cancel();
  // Nobody called Stop on the Noise socket, so the end of the context counts as remote.
  EXPECT_EQ(nextDisconnect(), std::optional<bool>(true));
  // Ending on purpose is not an error worth a line.
  EXPECT_FALSE(log->has("Error reading from websocket"));
}

TEST_F(SocketTest, LargestFrameCrossesAndOneMoreIsRefused) {
  startServer();
  ASSERT_TRUE(connect());
  const auto bg = base::Context::Background();
  auto tooLarge = fs->SendFrame(bg, base::Bytes(cs::kFrameMaxSize, 1));
  ASSERT_FALSE(tooLarge);
  EXPECT_TRUE(base::Is(tooLarge.error(), cs::kErrFrameTooLarge));
  EXPECT_EQ(tooLarge.error().text(),
            "frame too large (got 16777216 bytes, max 16777216 bytes)");
  // The refused frame did not spend the connection header: the largest one carries it and
  // the server takes it as the first frame.
  ASSERT_TRUE(fs->SendFrame(bg, base::Bytes(cs::kFrameMaxSize - 1, 1)));
  auto s = server->NextSession(kLoopbackWait);
  ASSERT_TRUE(s);
  (*s)->WaitClosed(kLoopbackWait);  // not a hello: the server gives up on the connection
  auto transcript = (*s)->Transcript();
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript[0].wire.size(), cs::kFrameMaxSize - 1);
}

TEST_F(SocketTest, WrongConnectionHeaderIsRefusedByTheServer) {
  startServer();
  // Built by hand because newSocket() always passes the proper header.
  fs = std::make_shared<cs::FrameSocket>(config, cs::upgradeHeaders(config),
                                         base::toBytes("XX\x06\x03"), log);
  // Connecting still succeeds, since the header travels with the first frame and not with the
  // upgrade. The server can refuse it only once the handshake begins, which the client sees as a
  // closed socket.
  ASSERT_TRUE(fs->Connect(base::Context::Background()));
  auto ns = handshake();
  ASSERT_FALSE(ns);
  EXPECT_TRUE(base::Is(ns.error(), cs::kErrSocketClosed)) << ns.error().text();
  EXPECT_EQ(server->RefusedConnections(), 1);
}

}  // namespace
}  // namespace velkor::sim::wa
