// What linking needs of the client it links: its device, timers and log, sending stanzas, its
// event registry, its connection state and the flags that steer what follows a disconnect.
// The client implements it; tests may fake it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/timers.h"
#include "base/wait.h"
#include "corvane/binary/node.h"
#include "corvane/log.h"
#include "corvane/service.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"

namespace corvane::pair {

class ClientPort {
 public:
  virtual ~ClientPort() = default;

  virtual std::shared_ptr<Device> device() = 0;
  virtual std::shared_ptr<Logger> log() = 0;
  virtual base::Timers& timers() = 0;
  virtual const ServiceConfig& service() = 0;
  // For work that outlives the stanza that started it.
  virtual base::Context backgroundContext() = 0;

  // Sends one stanza; fails without a connection.
  virtual base::Status SendNode(const base::Context& ctx, const Node& node) = 0;
  // The payload this client connects with (for the QR client type).
  virtual base::Result<base::Bytes> clientPayload() = 0;

  virtual bool IsConnected() = 0;
  // Closes the connection without an event or a reconnect. May be called from a task started by
  // spawn(); must not be called from an event handler.
  virtual void Disconnect() = 0;

  virtual bool DispatchEvent(const Event& event) = 0;
  virtual std::uint32_t AddEventHandler(std::function<void(const Event&)> handler) = 0;
  virtual bool RemoveEventHandler(std::uint32_t id) = 0;

  // Starts `fn` as a task the client owns and joins on Disconnect and destruction. False when
  // the client is closing (fn does not run).
  virtual bool spawn(std::function<void()> fn) = 0;

  // Ready while the coming disconnect is wanted.
  virtual const base::Waitable& expectedDisconnect() = 0;
  // Pairing starts: the device is no longer taken as linked.
  virtual void clearPaired() = 0;
  // The device is linked: the coming disconnect is wanted, the login after it is not forced,
  // and a login success is taken.
  virtual void markPaired() = 0;
  // The server's clock in Unix seconds, as a request of the server carried it.
  virtual void updateServerTime(std::int64_t unixSeconds) = 0;
  virtual std::chrono::seconds serverTimeOffset() = 0;
};

}  // namespace corvane::pair
