#pragma once

// The schema deployment: brings a database up to the newest version of the embedded version
// list, applying every newer script inside one transaction and recording it in
// public.version_ctrl; with the durable event store, then its own tables in the same way, in a
// transaction and a version table (public.event_store_version) of their own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/schema/schema.hpp"
#include "pg/pg.hpp"
#include "utils/result.hpp"

namespace cmd {

/// The text of a script, by its file name as the version list gives it.
using ScriptReader = std::function<utils::Result<std::string>(std::string_view file)>;

/// Takes the deployment lock (LockDeployments), so that deployments of one database run one
/// after the other, and holds it until the transaction has ended. Then probes the version
/// recorded in the database behind `pool` (-1 without public.version_ctrl), logs it, and applies
/// the entries of `versions` above it, in list order, in one transaction: each script's text is
/// executed as one batch and recorded with its version. Any failure rolls the transaction back
/// and comes back as the failing step's error text; nothing is applied then. Nothing but the
/// version line is logged, and no transaction begun, when nothing is new.
///
/// With `store_versions`, the event store's list, the same follows under the same lock, once
/// the schema's transaction has committed: its version line ("Event Store Schema Version is"),
/// then its newer scripts in a transaction of their own, recorded in
/// public.event_store_version, which its first script makes. Without them (empty) the store is
/// not looked for, and a database keeps exactly the schema's tables.
utils::Status Deploy(pg::Pool& pool, const std::vector<schema::VersionInfo>& versions,
                     const ScriptReader& read_script,
                     const std::vector<schema::VersionInfo>& store_versions = {});

/// Deploys the embedded schema over a pool of its own (models::NewDB), which it closes when it
/// returns, and the event store's tables when the configuration asks for the store
/// (`events.store: database`). Any failure ends the process through the fatal path.
void DBTool();

}  // namespace cmd
