// The backend a build leaves out (AMPGAIN_WITH_STORE_SQLITE or
// AMPGAIN_WITH_STORE_POSTGRES off): opening a database of it says so.
#include "store/sql.h"

namespace ampgain::store {

#if !AMPGAIN_STORE_SQLITE
Result<std::unique_ptr<SqlConnection>> open_sqlite(const std::string&, bool) {
    return fail("this build has no SQLite store (configured with AMPGAIN_WITH_STORE_SQLITE=OFF)");
}
#endif

#if !AMPGAIN_STORE_POSTGRES
// Without libpq a connection string is told from a file name by its form only.
Result<Backend> location_backend(const std::string& location) {
    if (location.empty()) return fail("an empty database name");
    if (is_postgres_uri(location)) return Backend::PostgreSQL;
    if (location[0] == '/' || location.rfind("./", 0) == 0 || location.rfind("../", 0) == 0)
        return Backend::SQLite;
    if (location.find('=') == std::string::npos && location.find("://") == std::string::npos)
        return Backend::SQLite;
    return Backend::PostgreSQL;
}

Result<std::unique_ptr<SqlConnection>> open_postgres(const std::string&, bool) {
    return fail(
        "this build has no PostgreSQL store (configured with AMPGAIN_WITH_STORE_POSTGRES=OFF)");
}
#endif

}  // namespace ampgain::store
