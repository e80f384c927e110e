// The thin front of the client library: the one header the program includes to reach the
// client. The program (app/) includes corvane only through this header, service.h, log.h and
// the identifier types in types/; nothing else of corvane is its business.
//
// It gathers the service constants and the ServiceConfig that carries them (service.h), the
// logger the library writes through (log.h), the identifiers (types/jid.h), the client's events
// (types/events.h), the Client itself with its errors and its QR linking channel, and the SQL
// device container that keeps the linked device in whatsapp.db.
#pragma once

#include "corvane/conn/client.h"
#include "corvane/conn/errors.h"
#include "corvane/log.h"
#include "corvane/service.h"
#include "corvane/store/sqlstore/container.h"
#include "corvane/types/events.h"
#include "corvane/types/jid.h"
#include "corvane/user/users.h"
