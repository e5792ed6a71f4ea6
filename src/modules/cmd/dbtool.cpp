#include "modules/cmd/dbtool.hpp"

#include <cstdint>
#include <memory>

#include "models/db.hpp"
#include "modules/cmd/deploy_lock.hpp"
#include "utils/log.hpp"

namespace cmd {
namespace {

constexpr std::string_view kTableProbe =
    R"(select exists(select 1 from "information_schema"."tables" where "table_schema" = $1 and "table_name" = $2) as exists)";
constexpr std::string_view kVersionProbe =
    R"(select max(version) as version from "public"."version_ctrl")";
constexpr std::string_view kRecord =
    R"(insert into "public"."version_ctrl" ("version", "str") values ($1, $2))";

// A table public.version_ctrl that this role may not read, with the role and the table's
// owner; no row otherwise. pg_class lists every table, whereas information_schema, which the
// existence probe reads, lists only those the role may use.
constexpr std::string_view kUnreadableVersionTable =
    R"(select current_user, pg_catalog.pg_get_userbyid(c.relowner) from pg_catalog.pg_class c )"
    R"(join pg_catalog.pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' )"
    R"(and c.relname = 'version_ctrl' and not pg_catalog.has_table_privilege(c.oid, 'SELECT'))";

utils::Error FromPg(const pg::Error& error) { return utils::Error{error.text}; }

// A version table hidden from this role would read as a database without versions, and every
// script would run again over the schema that is there: refuse before that, naming the roles
// that may deploy.
utils::Status CheckVersionTableReadable(pg::Pool& pool) {
  pg::Result<pg::Lease> lease = pool.Acquire();
  if (!lease) return FromPg(lease.error());
  pg::Result<pg::Rows> rows = lease->Query(kUnreadableVersionTable);
  if (!rows) return FromPg(rows.error());
  if (rows->Count() == 0) return std::nullopt;
  const std::string role(rows->Text(0, 0));
  const std::string owner(rows->Text(0, 1));
  return utils::Error{"role \"" + role + "\" may not read public.version_ctrl, which belongs to \"" +
                      owner + "\": deploy as \"" + owner + "\" or as a superuser"};
}

// Reads a probe's value into `out`; a probe that finds no row leaves `out` as it was.
template <class T>
utils::Status TakeProbe(const pg::Result<T>& probe, T& out) {
  if (probe) {
    out = *probe;
    return std::nullopt;
  }
  if (probe.error().no_rows) return std::nullopt;
  return FromPg(probe.error());
}

// The highest recorded version, or -1 when the database has no public.version_ctrl.
utils::Result<std::int64_t> CurrentVersion(pg::Pool& pool) {
  bool has_table = false;
  if (auto err = TakeProbe(pool.QueryBool(kTableProbe, {"public", "version_ctrl"}), has_table)) {
    return *err;
  }
  std::int64_t version = -1;
  if (has_table) {
    if (auto err = TakeProbe(pool.QueryInt64(kVersionProbe), version)) return *err;
  }
  return version;
}

std::vector<schema::VersionInfo> Pending(const std::vector<schema::VersionInfo>& versions,
                                         std::int64_t current) {
  std::vector<schema::VersionInfo> pending;
  for (const schema::VersionInfo& entry : versions) {
    if (entry.Version > current) pending.push_back(entry);
  }
  return pending;
}

// Runs and records one script inside the deployment's transaction.
utils::Status Apply(pg::Transaction& tx, const schema::VersionInfo& entry,
                    const ScriptReader& read_script) {
  utils::LogLine("Run Version: " + std::to_string(entry.Version) + ", FileName: " + entry.File);
  utils::Result<std::string> script = read_script(entry.File);
  if (!script) return script.error();
  if (auto err = tx.Exec(*script)) return FromPg(*err);
  if (auto err = tx.ExecParams(kRecord, {std::to_string(entry.Version), *script})) {
    return FromPg(*err);
  }
  return std::nullopt;
}

// Closes the deployment's pool on every return.
struct PoolCloser {
  std::shared_ptr<pg::Pool> pool;
  ~PoolCloser() { pool->Close(); }
};

}  // namespace

utils::Status Deploy(pg::Pool& pool, const std::vector<schema::VersionInfo>& versions,
                     const ScriptReader& read_script) {
  // Held until the transaction below has ended: a deployer that waited reads the version
  // afresh and finds the other's work done.
  utils::Result<DeployLock> lock = LockDeployments(pool);
  if (!lock) return lock.error();
  if (auto err = CheckVersionTableReadable(pool)) return err;
  utils::Result<std::int64_t> current = CurrentVersion(pool);
  if (!current) return current.error();
  utils::Logln("Database Schema Version is ", *current);

  std::vector<schema::VersionInfo> pending = Pending(versions, *current);
  if (pending.empty()) return std::nullopt;

  pg::Result<pg::Transaction> tx = pool.Begin();
  if (!tx) return FromPg(tx.error());
  for (const schema::VersionInfo& entry : pending) {
    if (auto err = Apply(*tx, entry, read_script)) {
      tx->Rollback();  // its outcome changes nothing: the run fails with the step's error
      return err;
    }
  }
  if (auto err = tx->Commit()) return FromPg(*err);
  return std::nullopt;
}

void DBTool() {
  PoolCloser closer{models::NewDB()};
  utils::Result<schema::DBVersion> list = schema::ReadVersions();
  if (!list) utils::Fatal(list.error().text);
  if (auto err = Deploy(*closer.pool, list->Versions, schema::ReadSchema)) utils::Fatal(err->text);
}

}  // namespace cmd
