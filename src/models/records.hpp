#pragma once

// Row records of the catalogue tables, mapped from query rows by column name.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/pg.hpp"
#include "utils/result.hpp"

namespace models {

/// One row of public.cards.
struct Cards {
  std::string ID;  // the uuid in its text form
  std::string Name;
  float CMC = 0;
  std::string ManaCost;
  std::string Set;
  std::string Text;
  std::string Layout;
  std::string ImageURL;
  std::string Loyalty;
  std::string Type;
  std::string Number;
  std::string Power;
  std::string Toughness;
  std::vector<std::string> Names;
  std::vector<std::string> Colors;
  std::vector<std::string> ColorIdentity;
  std::vector<std::string> Types;
  std::vector<std::string> Subtypes;
  std::vector<std::string> Supertypes;
};

/// One row of public.sets.
struct Sets {
  std::string Code;
  std::string Name;
  std::optional<std::chrono::sys_seconds> ReleaseDate;  // midnight UTC of the date; empty for null
};

/// Maps row `row` of `rows` to a card, finding each column by its name in any order; columns
/// the record has no field for are ignored. Fails when a column is missing, null or unreadable.
utils::Result<Cards> ScanCards(const pg::Rows& rows, int row);

/// Maps row `row` of `rows` to a set, in the same way; a null release_date is allowed.
utils::Result<Sets> ScanSets(const pg::Rows& rows, int row);

/// The elements of a one-dimensional array in PostgreSQL's text form ({a,"b c"}), with quotes
/// and backslash escapes removed. A NULL element or a nested array is an error.
utils::Result<std::vector<std::string>> ParseTextArray(std::string_view text);

/// Midnight UTC of a date in PostgreSQL's ISO form (2019-01-06).
utils::Result<std::chrono::sys_seconds> ParseDate(std::string_view text);

}  // namespace models
