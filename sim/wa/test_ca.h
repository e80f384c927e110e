// A throw-away certificate authority for the stand-in's wss endpoint: made at start, never
// stored, trusted only by the clients a test points at it.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor::sim::wa {

struct TestCA {
  std::string caPEM;    // the authority's certificate, for the client to trust
  std::string certPEM;  // the server certificate (127.0.0.1 and localhost), signed by the CA
  std::string keyPEM;   // the server certificate's private key
};

// A new P-256 authority and a server certificate valid for a day around now.
base::Result<TestCA> makeTestCA();

}  // namespace velkor::sim::wa
