// Forwarding header: XEdDSA moved to the Signal binding (corvane/signal/xeddsa.h), which owns the
// protocol library. Kept only for sim/wa/wa_server.cc, which includes this path; remove it once
// that file includes the new one.
#pragma once

#include "corvane/signal/xeddsa.h"
