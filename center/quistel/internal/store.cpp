#include "center/quistel/internal/store.h"

#include <stdexcept>

#include "center/common/connection/connection.h"

namespace internal {

std::optional<std::string> ExecOnAdmin(const std::string& sql) {
    mysqlUtil::DB* db = connection::AdminDB();
    if (!db) throw std::runtime_error("admin database is not configured");
    mysqlUtil::Error err = db->Exec(sql);
    if (!err) return std::nullopt;
    // The server is out of reach: the statement's fate is unknown, so it goes to the journal.
    if (err.IsFault()) throw std::runtime_error(err.Text());
    return err.Text();
}

void UseAdminAsModelDB() { connection::SetModelDB(connection::AdminDB()); }

void BuildTables() { connection::BuildDB(); }

}  // namespace internal
