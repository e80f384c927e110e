// The fixed error values of the stanza codec. Decoding and encoding errors wrap these, so a
// caller can test with base::Is(err, kErrInvalidNode) whatever detail the text carries.
#pragma once

#include "base/error.h"

namespace corvane {

extern const base::Error kErrInvalidNode;          // "invalid node"
extern const base::Error kErrInvalidToken;         // "invalid token with tag"
extern const base::Error kErrInvalidJIDType;       // "invalid JID type"
extern const base::Error kErrNonStringKey;         // "non-string key"
extern const base::Error kErrUnsupportedPayload;   // "unsupported payload type"
extern const base::Error kErrUnexpectedEOF;        // input ended inside a value
extern const base::Error kErrEmptyFrame;           // a frame without its flag byte
extern const base::Error kErrFrameTooLarge;        // a compressed frame inflates past the limit
extern const base::Error kErrStanzaTooLarge;       // a stanza decodes past the decoded-size budget

}  // namespace corvane
