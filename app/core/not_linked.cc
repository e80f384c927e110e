#include "app/core/not_linked.h"

namespace velkor {

const base::Error kErrNotLinked = base::Error::Sentinel("WhatsApp is not linked");
const base::Error kErrSendsRefused = base::Error::Sentinel("WhatsApp refuses this account's messages");

}  // namespace velkor
