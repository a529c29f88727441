// What names a database, whichever backends the build has.
#include "store/sql.h"

namespace ampgain::store {

bool is_postgres_uri(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace ampgain::store
