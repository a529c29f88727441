#pragma once
// For the store's own files and its tests only: the connection under a Store.
// Every other program reaches the database through Store's methods.

#include "store/sql.h"
#include "store/store.h"

namespace ampgain::store {

SqlConnection& connection_of(Store& store);

}  // namespace ampgain::store
