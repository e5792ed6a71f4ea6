// Transactions on one leased connection.

#include <utility>

#include "pg/pg.hpp"

namespace pg {
namespace {

constexpr const char* kDoneText = "the transaction has already been committed or rolled back";
constexpr const char* kAbortedText =
    "the transaction was rolled back instead of committed: a statement in it had failed";

}  // namespace

Transaction::Transaction(Lease lease) : lease_(std::move(lease)) {}

// A moved-from transaction holds no lease, so that its destructor does nothing.
Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::exchange(other.lease_, std::nullopt)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (lease_) lease_->Exec("ROLLBACK");
    lease_ = std::exchange(other.lease_, std::nullopt);
  }
  return *this;
}

// A failed ROLLBACK leaves the connection inside the transaction or broken; the pool then
// closes it instead of keeping it, which ends the transaction on the server as well.
Transaction::~Transaction() {
  if (lease_) lease_->Exec("ROLLBACK");
}

Status Transaction::Exec(std::string_view script) {
  if (!lease_) return Error{kDoneText};
  return lease_->Exec(script);
}

Status Transaction::ExecParams(std::string_view sql, const Params& params) {
  if (!lease_) return Error{kDoneText};
  return lease_->ExecParams(sql, params);
}

Result<Rows> Transaction::Query(std::string_view sql, const Params& params) {
  if (!lease_) return Error{kDoneText};
  return lease_->Query(sql, params);
}

// The server answers COMMIT of a transaction in which a statement failed with a roll-back and
// no error: that outcome is reported as the failure it is.
Status Transaction::Commit() {
  if (!lease_) return Error{kDoneText};
  Lease lease = std::move(*std::exchange(lease_, std::nullopt));
  bool aborted = lease.Conn().InFailedTransaction();
  if (Status status = lease.Exec("COMMIT")) return status;
  if (aborted) return Error{kAbortedText};
  return std::nullopt;
}

Status Transaction::Rollback() {
  if (!lease_) return Error{kDoneText};
  Lease lease = std::move(*std::exchange(lease_, std::nullopt));
  return lease.Exec("ROLLBACK");
}

}  // namespace pg
