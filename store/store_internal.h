#pragma once
// For the store's own files and its tests only: the connection under a Store.
// Every other program reaches the database through Store's methods.

#include <vector>

#include "record/fields.h"
#include "store/sql.h"
#include "store/store.h"

namespace ampgain::store {

SqlConnection& connection_of(Store& store);

// A list the store keeps as JSON text ("[3,4]"), empty when the cell holds none.
template <class T>
std::vector<T> from_list(const SqlValue& v) {
    return record::list_from_json<T>(text_of(v));
}

// A channel of a record as a store of `backend` reads it back (its columns
// only), for a record just written that is not read again.
ChannelRecord channel_as_stored(const ChannelRecord& c, Backend backend);

}  // namespace ampgain::store
