// The thin front of the client library: the one header the program includes to reach the
// client. The program (app/) includes corvane only through this header, service.h, log.h and
// the identifier types in types/; nothing else of corvane is its business.
//
// Today it gathers what exists below the client: the service constants and the ServiceConfig
// that carries them (service.h), the logger the library writes through (log.h) and the
// identifiers (types/jid.h). The Client class and the events it reports join this header as
// the connection layer lands.
#pragma once

#include "corvane/log.h"
#include "corvane/service.h"
#include "corvane/types/jid.h"
