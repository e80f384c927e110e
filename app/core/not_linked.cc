/*
 * Holds the one definition of the sentinel the header declares.
 */
#include "app/core/not_linked.h"

namespace velkor {

const base::Error kErrNotLinked = base::Error::Sentinel("WhatsApp is not linked");

}  // namespace velkor
