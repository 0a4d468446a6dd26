// The audit trail of the admin accounts: who did what to which account, from where, with what
// outcome. A change and its record commit in one transaction; sign-ins, which change nothing,
// are written a moment later in batches. No record ever holds a password, digest or token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "center/velmora/internal/admin/admin.h"
#include "tessel/anyUtil/any.h"
#include "tessel/errorUtil/error.h"
#include "tessel/mysqlUtil/db.h"
#include "tessel/mysqlUtil/model.h"

namespace admin {

/// A row of admin_audit.
struct AdminAudit : mysqlUtil::ModelOf<AdminAudit> {
    int64_t ID = 0;
    int64_t At = 0;  // UTC, milliseconds since the epoch
    int64_t ActorID = 0;
    std::string ActorAccount;
    std::string Operation;  // the operation's registered name: "Login" for a sign-in
    int64_t TargetID = 0;
    std::string Address;    // the caller's (see webServer::CallerIP)
    std::string Outcome;

    static const mysqlUtil::Schema<AdminAudit>& ModelSchema();
    std::string TableName() const { return "admin_audit"; }
};

// Outcomes.
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kWrongPassword = "wrong password";  // also an unknown account
inline constexpr const char* kDisabled = "disabled";
inline constexpr const char* kThrottled = "throttled";
inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kRefused = "refused";

/// A record of now, from the caller of the request this task serves. actorAccount is cut to
/// 256 bytes of valid UTF-8 (a sign-in's account is the client's text).
AdminAudit NewAudit(const std::string& operation, int64_t actorId, const std::string& actorAccount, int64_t targetId,
                    const std::string& outcome);
AdminAudit NewAudit(const std::string& operation, const std::shared_ptr<const Admin>& actor, int64_t targetId,
                    const std::string& outcome);

/// Inserts the record inside a change's transaction.
mysqlUtil::Error WriteAudit(mysqlUtil::Tx& tx, const AdminAudit& a);
/// Inserts the record on its own (an outcome that changed nothing); a failure is logged.
void WriteAudit(const AdminAudit& a);
/// Queues a sign-in's record; a writer inserts the queue in batches. While the database is out
/// of reach the queue keeps up to 100000 records, then drops the oldest with an error line.
void QueueAudit(AdminAudit a);

/// The newest records first: Total, and Items of at most limit after skipping offset.
errorUtil::Result<anyUtil::Map> ReadAudit(int64_t offset, int64_t limit);

}  // namespace admin
