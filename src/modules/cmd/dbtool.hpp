#pragma once

// The schema deployment: brings a database up to the newest version of the embedded version
// list, applying every newer script inside one transaction and recording it in
// public.version_ctrl.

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
utils::Status Deploy(pg::Pool& pool, const std::vector<schema::VersionInfo>& versions,
                     const ScriptReader& read_script);

/// Deploys the embedded schema over a pool of its own (models::NewDB), which it closes when it
/// returns. Any failure ends the process through the fatal path.
void DBTool();

}  // namespace cmd
