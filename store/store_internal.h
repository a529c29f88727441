#pragma once
// For the store's own files and its tests only: the connection under a Store.
// Every other program reaches the database through Store's methods.

#include "store/sql.h"
#include "store/store.h"

namespace ampgain::store {

SqlConnection& connection_of(Store& store);

// A channel of a record as a store of `backend` reads it back (its columns
// only), for a record just written that is not read again.
ChannelRecord channel_as_stored(const ChannelRecord& c, Backend backend);

}  // namespace ampgain::store
