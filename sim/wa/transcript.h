// What crossed one connection, kept for the tests: every frame as it was on the wire (with the
// plaintext of transport frames), and every transport frame decoded as a stanza. Safe for
// concurrent use: the I/O thread records while tests read.
#pragma once

#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "sim/wa/wa_server.h"

namespace velkor::sim::wa {

class ConnectionTranscript {
 public:
  // A handshake frame: protobuf in the clear, nothing to decode as a stanza.
  void AddHandshake(Direction dir, base::Bytes wire);
  // A transport frame and its plaintext, which is decoded as a stanza (before the lock is taken,
  // so that readers need not wait for it).
  void AddTransport(Direction dir, base::Bytes wire, base::Bytes plain);
  // A frame from the client that did not decrypt: recorded as a stanza that failed.
  void AddUndecrypted(base::Bytes wire);

  std::vector<TranscriptEntry> Frames() const;
  std::vector<StanzaTranscriptEntry> Stanzas() const;

 private:
  mutable std::mutex mu_;
  std::vector<TranscriptEntry> frames_;         // guarded by mu_
  std::vector<StanzaTranscriptEntry> stanzas_;  // guarded by mu_
};

}  // namespace velkor::sim::wa
