// The certificate chain the stand-in presents in its server hello: an intermediate certificate
// signed by a root key, and a leaf certificate, signed by the intermediate, for the server's
// static Noise key. The client is told to trust the root (WaServer::serviceConfig). The fault
// switches alter the chain to test the client's checks.
#pragma once

#include <cstdint>

#include "base/encoding.h"
#include "base/error.h"
#include "sim/wa/x25519.h"

namespace velkor::sim::wa {

enum class HandshakeFault;  // sim/wa/wa_server.h

// The long-term keys behind the chain: made at start, kept in memory only.
struct CertKeys {
  CurveKeyPair root;       // the root the client trusts
  CurveKeyPair otherRoot;  // a root it does not know
  CurveKeyPair intermediate;
  CurveKeyPair serverStatic;  // the static key of the Noise handshake
  CurveKeyPair otherStatic;   // a key the leaf certifies by mistake
  std::uint32_t rootSerial = 0;
  std::uint32_t intermediateSerial = 0;
  std::uint32_t leafSerial = 0;
};

// Fresh keys, with serials that differ from run to run and are never 0. Fails only when key
// generation does.
base::Result<CertKeys> NewCertKeys();

// The encoded CertChain for `keys.serverStatic`, valid around `nowUnix` (seconds), altered as
// `fault` says; faults that do not concern the chain leave it intact. Fails only when signing
// does.
base::Result<base::Bytes> MakeCertChain(const CertKeys& keys, HandshakeFault fault,
                                        std::uint64_t nowUnix);

}  // namespace velkor::sim::wa
