// What receiving needs of the client: its device and log, sending stanzas, the event registry,
// tasks it owns, and whether it has announced itself available. The client implements it; tests
// may fake it.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "corvane/binary/node.h"
#include "corvane/log.h"
#include "corvane/store/device.h"
#include "corvane/types/events.h"

namespace corvane::message {

class ClientPort {
 public:
  virtual ~ClientPort() = default;

  virtual std::shared_ptr<Device> device() = 0;
  virtual std::shared_ptr<Logger> log() = 0;
  // The wall clock (identity changes are stamped with it).
  virtual base::Time now() = 0;
  // For work that outlives the stanza that started it.
  virtual base::Context backgroundContext() = 0;

  // Sends one stanza; fails without a connection.
  virtual base::Status SendNode(const base::Context& ctx, const Node& node) = 0;
  // Calls the event handlers in order; true when one of them reported failure.
  virtual bool DispatchEvent(const Event& event) = 0;
  // Starts `fn` as a task the client owns. False when the client is closing (fn does not run).
  virtual bool spawn(std::function<void()> fn) = 0;

  // Whether the client announced itself available: delivery receipts then lose "inactive".
  virtual bool isActive() = 0;
};

}  // namespace corvane::message
