// A real client on its whatsapp.db, logged in at the stand-in over loopback, with a customer
// (two devices) known to the stand-in: the ground of the cross tests of receiving and sending.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/loopback.h"
#include "corvane/client.h"
#include "corvane/proto/e2e.pb.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/event_log.h"
#include "sim/wa/peer_messages.h"
#include "sim/wa/wa_server.h"
#include "sim/wa/wa_service.h"

namespace velkor::testing {

using namespace std::chrono_literals;
namespace pb = corvane::proto;
namespace ev = corvane::events;
using sim::wa::Stanza;

using base::testing::kLoopbackWait;
inline constexpr auto kQuiet = 700ms;  // how long "nothing happens" is watched

inline const corvane::JID kOwnID{.User = "213555000111", .Device = 3, .Server = "s.whatsapp.net"};
inline constexpr std::string_view kOwnLID = "870000111";

inline pb::Message text(const std::string& t) {
  pb::Message m;
  m.set_conversation(t);
  return m;
}

class StandInClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = sim::wa::WaServer::Start({.answering = sim::wa::Answering::kAutonomous});
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
    openDevice();
    auto linked = service().Provision({.phone = kOwnID.User,
                                       .device = kOwnID.Device,
                                       .lid = std::string(kOwnLID),
                                       .identityPub = device_->IdentityKey.Pub,
                                       .identityPriv = device_->IdentityKey.Priv});
    ASSERT_TRUE(linked) << linked.error().text();
    // The identity the owner's phone signed, as pairing stores it.
    device_->Account = corvane::ADVSignedDeviceIdentity{
        .Details = linked->details,
        .AccountSignatureKey = linked->accountSignatureKey,
        .AccountSignature = linked->accountSignature,
        .DeviceSignature = linked->deviceSignature};
    ASSERT_TRUE(container_->PutDevice(base::Context::Background(), *device_));
    auto alice = service().AddContact({.phone = "213661000001", .lid = "910000001",
                                       .devices = {0, 2}, .pushName = "Amina"});
    ASSERT_TRUE(alice) << alice.error().text();
    alice_ = *alice;
    connect();
  }
  void TearDown() override { disconnect(); }

  void openDevice() {
    auto db = corvane::testing::DeviceDB::Open(dir_, kOwnID);
    ASSERT_TRUE(db) << db.error().text();
    container_ = db->container;
    device_ = db->device;
  }

  // A client on the device, logged in, with its prekeys on the server (so peers can reach it).
  void connect() {
    client_ = corvane::NewClient(
        device_, {.Log = log_, .Service = server_->serviceConfig(), .Timers = timers_});
    events_ = std::make_unique<corvane::testing::EventLog>();
    events_->attach(*client_);
    ASSERT_TRUE(client_->Connect());
    ASSERT_TRUE(events_->wait<ev::Connected>(kLoopbackWait)) << "no login";
    if (!uploadedBefore_) {
      ASSERT_TRUE(client_->PreKeys().PreKeysUploaded().wait(base::Context::Background(), kLoopbackWait))
          << "no prekeys on the server";
      uploadedBefore_ = true;
    }
  }
  void disconnect() {
    if (client_) client_->Disconnect();
    client_.reset();
  }

  sim::wa::WaService& service() { return server_->service(); }

  // What the client sent back for message `id`: its receipt or its ack.
  std::optional<Stanza> reply(const std::string& id, std::string_view tag,
                              std::chrono::nanoseconds wait = kLoopbackWait) {
    std::optional<Stanza> found;
    service().WaitClientStanzas(
        [&](const std::vector<sim::wa::ClientStanzaRecord>& records) {
          for (const auto& r : records) {
            if (r.stanza.tag == tag && r.stanza.attr("id") == id) {
              found = r.stanza;
              return true;
            }
          }
          return false;
        },
        wait);
    return found;
  }
  int replies(const std::string& id) {
    int n = 0;
    for (const auto& r : service().ClientStanzas()) n += r.stanza.attr("id") == id ? 1 : 0;
    return n;
  }

  // The Message event of `id`, if one comes. A group's sender key travels in a ciphertext of its
  // own in the same stanza, and makes an event of its own: kept aside here.
  std::optional<ev::Message> message(const std::string& id, std::chrono::nanoseconds wait = kLoopbackWait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = events_->wait<ev::Message>(until - std::chrono::steady_clock::now());
      if (!m) break;
      if (m->Info.ID == id && !m->Message->has_senderkeydistributionmessage()) return m;
      others_.push_back(*m);
    }
    return std::nullopt;
  }
  std::optional<ev::UndecryptableMessage> undecryptable(std::chrono::nanoseconds wait = kLoopbackWait) {
    return events_->wait<ev::UndecryptableMessage>(wait);
  }

  bool hasSession(const corvane::JID& address) {
    auto has = device_->Sessions->HasSession(base::Context::Background(),
                                             address.SignalAddress().String());
    return has && *has;
  }
  corvane::JID lidOf(const sim::wa::Contact& c, std::uint16_t device) {
    return corvane::JID{.User = c.lid(), .Device = device, .Server = "lid"};
  }

  corvane::testing::DeviceDir dir_;
  std::unique_ptr<sim::wa::WaServer> server_;
  std::shared_ptr<corvane::sqlstore::Container> container_;
  std::shared_ptr<corvane::Device> device_;
  std::shared_ptr<corvane::Logger> log_;  // the client's log; null: none
  base::Timers* timers_ = nullptr;        // the client's clock and waits; null: the machine's
  std::unique_ptr<corvane::Client> client_;
  std::unique_ptr<corvane::testing::EventLog> events_;
  std::shared_ptr<sim::wa::Contact> alice_;
  std::vector<ev::Message> others_;
  bool uploadedBefore_ = false;
};

}  // namespace velkor::testing
