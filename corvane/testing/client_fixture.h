// The fixture of the client's unit tests: a client on fake timers whose connects reach an
// in-process service (FakeService), with its events recorded. Tests only.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/fake_timers.h"
#include "corvane/binary/attrs.h"
#include "corvane/conn/client.h"
#include "corvane/testing/device_db.h"
#include "corvane/testing/device_dir.h"
#include "corvane/testing/event_log.h"
#include "corvane/testing/fake_service.h"

namespace corvane::testing {

using namespace std::chrono_literals;

// What happens at once takes at most this long in real time; "nothing happens" is watched for
// kQuiet; kStep lets a task of the client take a step before the test goes on.
inline constexpr auto kWait = 5s;
inline constexpr auto kQuiet = 100ms;
inline constexpr auto kStep = 30ms;

inline std::string attr(const Node& n, const char* key) {
  return n.AttrGetter().OptionalString(key);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DeviceDB::Open(dir, JID{.User = "123", .Device = 3, .Server = "s.whatsapp.net"});
    ASSERT_TRUE(db) << db.error().text();
    device = db->device;
  }

  // The client goes first: its reconnects dial the service and its tasks wait on the timers.
  void TearDown() override { client.reset(); }

  void makeClient(const std::function<void(ClientOptions&)>& adjust = {}) {
    ClientOptions options{.Service = service.Service(), .Timers = &timers};
    options.Dial = service.Dialer();
    if (adjust) adjust(options);
    client = NewClient(device, std::move(options));
    events.attach(*client);
  }

  // A new client in place of the last one, for a table of cases in one test: the old client
  // and its connections go, the event log starts empty. `freshDevice` also opens a new device
  // record (for cases that log the device out).
  void remakeClient(const std::function<void(ClientOptions&)>& adjust = {},
                    bool freshDevice = false) {
    TearDown();
    if (freshDevice) SetUp();
    conns.clear();
    events.clear();
    makeClient(adjust);
  }

  // Connects the client and takes the connection at the service's end.
  ServiceConn* connect() {
    auto connected = std::async(std::launch::async, [&] { return client->Connect(); });
    auto* conn = accept();
    auto st = connected.get();
    EXPECT_TRUE(st) << st.error().text();
    return st ? conn : nullptr;
  }

  // Takes the next connection the client dials by itself (a reconnect).
  ServiceConn* accept() {
    auto conn = service.Accept(kWait);
    EXPECT_TRUE(conn) << conn.error().text();
    if (!conn) return nullptr;
    conns.push_back(std::move(*conn));
    return conns.back().get();
  }

  // Waits (real time) until the service has seen `n` dials.
  bool waitDials(int n) {
    for (auto end = std::chrono::steady_clock::now() + kWait;
         service.Dials() < n && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(2ms);
    }
    return service.Dials() >= n;
  }

  // The time left on the pending alarm in [lo, hi], once one is set (bounded real wait).
  std::optional<base::Duration> pendingIn(base::Duration lo, base::Duration hi) {
    for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
      for (auto d : timers.pending()) {
        if (d >= lo && d <= hi) return d;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  template <class T>
  std::optional<T> waitEvent(std::chrono::nanoseconds wait = kWait) {
    return events.wait<T>(wait);
  }

  base::testing::FakeTimers timers;
  DeviceDir dir;
  FakeService service;
  std::shared_ptr<Device> device;
  // The service's ends of every connection the test took, kept until the client is gone.
  std::vector<std::unique_ptr<ServiceConn>> conns;
  EventLog events;
  std::unique_ptr<Client> client;
};

}  // namespace corvane::testing
