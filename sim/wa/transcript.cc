/*
 * Records the frames of one connection in two lists under one mutex and hands out copies. A
 * handshake frame goes into the frame list alone, any other frame into both lists, so the n-th
 * stanza entry belongs to the n-th frame not marked as handshake.
 */
#include "sim/wa/transcript.h"

#include <utility>

namespace velkor::sim::wa {

namespace {

constexpr std::string_view kUndecrypted = "frame did not decrypt";

}  // namespace

void ConnectionTranscript::AddHandshake(Direction dir, base::Bytes wire) {
  std::lock_guard lock(mu_);
  frames_.push_back({dir, true, std::move(wire), {}});
}

void ConnectionTranscript::AddTransport(Direction dir, base::Bytes wire, base::Bytes plain) {
  auto stanza = decodeStanza(plain);
  // A plaintext that does not decode still gets an entry, with the error text in place of the
  // stanza, which keeps the lists in step.
  StanzaTranscriptEntry decoded =
      stanza ? StanzaTranscriptEntry{dir, std::move(*stanza), {}}
             : StanzaTranscriptEntry{dir, std::nullopt, stanza.error().text()};
  std::lock_guard lock(mu_);
  frames_.push_back({dir, false, std::move(wire), std::move(plain)});
  stanzas_.push_back(std::move(decoded));
}

void ConnectionTranscript::AddUndecrypted(base::Bytes wire) {
  std::lock_guard lock(mu_);
  frames_.push_back({Direction::kFromClient, false, std::move(wire), {}});
  stanzas_.push_back({Direction::kFromClient, std::nullopt, std::string(kUndecrypted)});
}

std::vector<TranscriptEntry> ConnectionTranscript::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<StanzaTranscriptEntry> ConnectionTranscript::Stanzas() const {
  std::lock_guard lock(mu_);
  return stanzas_;
}

}  // namespace velkor::sim::wa
