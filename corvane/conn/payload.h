// The client's identity claim in the last handshake message: the login of a linked device or
// the registration of a fresh one, and the version that identifies this client to the server.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "corvane/store/device.h"

namespace corvane {

struct WAVersionContainer {
  std::uint32_t Primary = 0, Secondary = 0, Tertiary = 0;
  // "2.3000.1054751086"
  std::string String() const;
  // MD5 of String().
  std::array<std::uint8_t, 16> Hash() const;
};

// The version this client announces.
inline constexpr WAVersionContainer kClientVersion{2, 3000, 1054751086};

// The encoded ClientPayload for `device`: registration when it has no ID, login otherwise. An
// ID that is the empty address fails ("GetClientPayload called with empty JID").
base::Result<base::Bytes> GetClientPayload(const Device& device);

// The encoded DeviceProps sent inside the registration payload.
base::Bytes DevicePropsBytes();

}  // namespace corvane
