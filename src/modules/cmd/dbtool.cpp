#include "modules/cmd/dbtool.hpp"

#include <cstdint>
#include <memory>

#include "models/db.hpp"
#include "modules/cmd/deploy_lock.hpp"
#include "modules/config/config.hpp"
#include "utils/log.hpp"

namespace cmd {
namespace {

constexpr std::string_view kTableProbe =
    R"(select exists(select 1 from "information_schema"."tables" where "table_schema" = $1 and "table_name" = $2) as exists)";

// A list of versions and the table in public that records which of them a database has, with
// the words of its version line.
struct Track {
  std::string_view table;
  std::string_view version_line;
  const std::vector<schema::VersionInfo>& versions;
};

// The schema's own versions: what every database has, with or without the event store.
constexpr std::string_view kSchemaTable = "version_ctrl";
// The event store's, in a table of their own, so that version_ctrl's highest version stays
// the schema's.
constexpr std::string_view kStoreTable = "event_store_version";

std::string VersionProbe(std::string_view table) {
  return R"(select max(version) as version from "public".")" + std::string(table) + "\"";
}
std::string RecordStatement(std::string_view table) {
  return R"(insert into "public".")" + std::string(table) +
         R"(" ("version", "str") values ($1, $2))";
}

// A table public.$1 that this role may not read, with the role and the table's owner; no row
// otherwise. pg_class lists every table, whereas information_schema, which the existence probe
// reads, lists only those the role may use.
constexpr std::string_view kUnreadableVersionTable =
    R"(select current_user, pg_catalog.pg_get_userbyid(c.relowner) from pg_catalog.pg_class c )"
    R"(join pg_catalog.pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public' )"
    R"(and c.relname = $1 and not pg_catalog.has_table_privilege(c.oid, 'SELECT'))";

utils::Error FromPg(const pg::Error& error) { return utils::Error{error.text}; }

// A version table hidden from this role would read as a database without versions, and every
// script would run again over the schema that is there: refuse before that, naming the roles
// that may deploy.
utils::Status CheckVersionTableReadable(pg::Pool& pool, std::string_view table) {
  pg::Result<pg::Lease> lease = pool.Acquire();
  if (!lease) return FromPg(lease.error());
  pg::Result<pg::Rows> rows = lease->Query(kUnreadableVersionTable, {std::string(table)});
  if (!rows) return FromPg(rows.error());
  if (rows->Count() == 0) return std::nullopt;
  const std::string role(rows->Text(0, 0));
  const std::string owner(rows->Text(0, 1));
  return utils::Error{"role \"" + role + "\" may not read public." + std::string(table) +
                      ", which belongs to \"" + owner + "\": deploy as \"" + owner +
                      "\" or as a superuser"};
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

// The highest version recorded in public.`table`, or -1 when the database has no such table.
utils::Result<std::int64_t> CurrentVersion(pg::Pool& pool, std::string_view table) {
  bool has_table = false;
  if (auto err = TakeProbe(pool.QueryBool(kTableProbe, {"public", std::string(table)}),
                           has_table)) {
    return *err;
  }
  std::int64_t version = -1;
  if (has_table) {
    if (auto err = TakeProbe(pool.QueryInt64(VersionProbe(table)), version)) return *err;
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
utils::Status Apply(pg::Transaction& tx, const Track& track, const schema::VersionInfo& entry,
                    const ScriptReader& read_script) {
  utils::LogLine("Run Version: " + std::to_string(entry.Version) + ", FileName: " + entry.File);
  utils::Result<std::string> script = read_script(entry.File);
  if (!script) return script.error();
  if (auto err = tx.Exec(*script)) return FromPg(*err);
  if (auto err =
          tx.ExecParams(RecordStatement(track.table), {std::to_string(entry.Version), *script})) {
    return FromPg(*err);
  }
  return std::nullopt;
}

// Brings `track` up to its newest version in one transaction of its own; the caller holds the
// deployment lock.
utils::Status DeployTrack(pg::Pool& pool, const Track& track, const ScriptReader& read_script) {
  if (auto err = CheckVersionTableReadable(pool, track.table)) return err;
  utils::Result<std::int64_t> current = CurrentVersion(pool, track.table);
  if (!current) return current.error();
  utils::Logln(track.version_line, *current);

  std::vector<schema::VersionInfo> pending = Pending(track.versions, *current);
  if (pending.empty()) return std::nullopt;

  pg::Result<pg::Transaction> tx = pool.Begin();
  if (!tx) return FromPg(tx.error());
  for (const schema::VersionInfo& entry : pending) {
    if (auto err = Apply(*tx, track, entry, read_script)) {
      tx->Rollback();  // its outcome changes nothing: the run fails with the step's error
      return err;
    }
  }
  if (auto err = tx->Commit()) return FromPg(*err);
  return std::nullopt;
}

// Closes the deployment's pool on every return.
struct PoolCloser {
  std::shared_ptr<pg::Pool> pool;
  ~PoolCloser() { pool->Close(); }
};

}  // namespace

utils::Status Deploy(pg::Pool& pool, const std::vector<schema::VersionInfo>& versions,
                     const ScriptReader& read_script,
                     const std::vector<schema::VersionInfo>& store_versions) {
  // Held until the transactions below have ended: a deployer that waited reads the versions
  // afresh and finds the other's work done.
  utils::Result<DeployLock> lock = LockDeployments(pool);
  if (!lock) return lock.error();
  if (auto err = DeployTrack(pool, {kSchemaTable, "Database Schema Version is ", versions},
                             read_script)) {
    return err;
  }
  if (store_versions.empty()) return std::nullopt;
  return DeployTrack(pool, {kStoreTable, "Event Store Schema Version is ", store_versions},
                     read_script);
}

void DBTool() {
  PoolCloser closer{models::NewDB()};
  utils::Result<schema::DBVersion> list = schema::ReadVersions();
  if (!list) utils::Fatal(list.error().text);
  std::vector<schema::VersionInfo> store;
  if (config::StoresInDatabase(config::CurrentConfig.Events)) {
    utils::Result<schema::DBVersion> store_list = schema::ReadStoreVersions();
    if (!store_list) utils::Fatal(store_list.error().text);
    store = store_list->Versions;
  }
  if (auto err = Deploy(*closer.pool, list->Versions, schema::ReadSchema, store)) {
    utils::Fatal(err->text);
  }
}

}  // namespace cmd
