/*
 * Turns the text values of a query row into typed records. ScanCards and ScanSets each set up one
 * ColumnReader for the row, let it fill the record field by field, and hand both to the free
 * function Finish, which yields the record or the first failure. That failure is the state the
 * reads share: once it is set, later reads find no column and leave their fields alone, so the
 * scans need no check after each call. Array values go through ParseTextArray and ArrayParser,
 * dates through ParseDate.
 */
#include "models/records.hpp"

#include <cctype>
#include <cstdio>

#include "utils/text.hpp"

namespace models {
namespace {

using utils::Error;

// The cast matters: std::isspace is undefined for negative values other than EOF, and a byte of a
// UTF-8 text can be negative as a plain char.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The unquoted word NULL, in any letter case, stands for a null element.
bool IsNullWord(std::string_view word) {
  constexpr std::string_view kNull = "null";
  if (word.size() != kNull.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != kNull[i]) return false;
  }
  return true;
}

// Reads the elements of an array text one by one; the text starts after the opening brace.
class ArrayParser {
 public:
  explicit ArrayParser(std::string_view body) : rest_(body) {}

  utils::Result<std::vector<std::string>> Elements() {
    std::vector<std::string> elements;
    SkipBlanks();
    // The empty array is settled here, because the loop below demands an element on each pass.
    if (Take('}')) return Finish(std::move(elements));
    // A comma promises another element, so "a,}" goes round again and fails in Unquoted as an
    // empty element.
    do {
      SkipBlanks();
      utils::Result<std::string> element = Peek() == '"' ? Quoted() : Unquoted();
      if (!element) return element.error();
      elements.push_back(std::move(*element));
      SkipBlanks();
    } while (Take(','));
    if (!Take('}')) return Error{"array: expected ',' or '}'"};
    return Finish(std::move(elements));
  }

 private:
  // At the end of the text the result is '\0', which is no quote, so Elements turns to Unquoted
  // and gets its error for an empty element.
  char Peek() const { return rest_.empty() ? '\0' : rest_.front(); }
  bool Take(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  void SkipBlanks() {
    while (!rest_.empty() && IsBlank(rest_.front())) rest_.remove_prefix(1);
  }

  utils::Result<std::vector<std::string>> Finish(std::vector<std::string> elements) {
    // Even a blank after the closing brace counts as trailing text and fails.
    if (!rest_.empty()) return Error{"array: text after the closing brace"};
    return elements;
  }

  // "..." with backslash escapes.
  utils::Result<std::string> Quoted() {
    // Drops the opening quote, which Elements has only peeked at. What follows is taken literally
    // up to the closing quote, so "" gives an empty string and a quoted NULL is ordinary text.
    rest_.remove_prefix(1);
    std::string out;
    while (!rest_.empty()) {
      char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == '"') return out;
      if (c == '\\') {
        // A backslash as the last character has nothing to escape, so the element ends as
        // unterminated.
        if (rest_.empty()) break;
        c = rest_.front();
        rest_.remove_prefix(1);
      }
      out += c;
    }
    return Error{"array: unterminated quoted element"};
  }

  // Up to the next delimiter, trailing blanks dropped; the bare word NULL is a null element.
  utils::Result<std::string> Unquoted() {
    std::string out;
    std::size_t kept = 0;  // length without trailing unescaped blanks
    bool escaped_any = false;
    while (!rest_.empty() && rest_.front() != ',' && rest_.front() != '}') {
      char c = rest_.front();
      rest_.remove_prefix(1);
      // An unescaped brace here means a nested array, and a quote may only open an element, not
      // stand inside an unquoted one.
      if (c == '{' || c == '"') return Error{"array: unexpected '" + std::string(1, c) + "'"};
      // A backslash at the very end of the text is kept as a plain character; Elements then fails
      // anyway, for want of a closing brace.
      bool escaped = c == '\\' && !rest_.empty();
      if (escaped) {
        c = rest_.front();
        rest_.remove_prefix(1);
        escaped_any = true;
      }
      out += c;
      // Blanks inside an element survive because the next non-blank moves `kept` past them: "a b"
      // followed by two blanks reaches size 5 with `kept` at 3. An escaped blank counts as content
      // and is not trimmed.
      if (escaped || !IsBlank(c)) kept = out.size();
    }
    out.resize(kept);
    if (out.empty()) return Error{"array: empty element"};
    if (!escaped_any && IsNullWord(out)) return Error{"array: NULL element"};
    return out;
  }

  // The part not yet read, a view into the caller's text, which has to outlive the parser.
  std::string_view rest_;
};

// Finds columns by name in one row and reads them into fields; keeps the first failure.
class ColumnReader {
 public:
  ColumnReader(const pg::Rows& rows, int row) : rows_(rows), row_(row) {}

  void Text(std::string_view column, std::string& out) {
    if (auto value = Value(column)) out = std::string(*value);
  }

  void Float(std::string_view column, float& out) {
    auto value = Value(column);
    if (!value) return;
    std::optional<float> number = utils::ParseNumber<float>(*value);
    if (!number) {
      Fail(column, "not a number: " + std::string(*value));
      return;
    }
    out = *number;
  }

  void TextArray(std::string_view column, std::vector<std::string>& out) {
    auto value = Value(column);
    if (!value) return;
    utils::Result<std::vector<std::string>> elements = ParseTextArray(*value);
    if (elements)
      out = std::move(*elements);
    else
      Fail(column, elements.error().text);
  }

  void OptionalDate(std::string_view column, std::optional<std::chrono::sys_seconds>& out) {
    // Goes through Find instead of Value, since Value would record a null as a failure. A missing
    // column still fails, and a null leaves `out` untouched.
    std::optional<int> index = Find(column);
    if (!index || rows_.IsNull(row_, *index)) return;
    utils::Result<std::chrono::sys_seconds> date = ParseDate(rows_.Text(row_, *index));
    if (date)
      out = *date;
    else
      Fail(column, date.error().text);
  }

  utils::Status Failure() const { return failure_; }

 private:
  std::optional<int> Find(std::string_view column) {
    // This is what makes every read after the first failure do nothing.
    if (failure_) return std::nullopt;
    for (int i = 0; i < rows_.Columns(); ++i) {
      // The match is exact, letter case included, and the first of several columns with the same
      // name wins.
      if (rows_.ColumnName(i) == column) return i;
    }
    Fail(column, "missing");
    return std::nullopt;
  }

  // The text of a column that must not be null.
  std::optional<std::string_view> Value(std::string_view column) {
    std::optional<int> index = Find(column);
    if (!index) return std::nullopt;
    if (rows_.IsNull(row_, *index)) {
      Fail(column, "null");
      return std::nullopt;
    }
    return rows_.Text(row_, *index);
  }

  void Fail(std::string_view column, const std::string& why) {
    if (!failure_) failure_ = Error{"column " + std::string(column) + ": " + why};
  }

  // Held by reference: the rows must live as long as the reader.
  const pg::Rows& rows_;
  int row_;
  utils::Status failure_;
};

// Checks the reader once for all the reads before it; a partly filled record is dropped in favour
// of the failure.
template <class Record>
utils::Result<Record> Finish(const ColumnReader& reader, Record record) {
  if (auto failure = reader.Failure()) return *failure;
  return record;
}

}  // namespace

utils::Result<std::vector<std::string>> ParseTextArray(std::string_view text) {
  // A lower bound other than 1 comes as a prefix "[0:1]=", which says nothing about the values.
  if (!text.empty() && text.front() == '[') {
    // "[0:1]={a,b}" is cut down to "{a,b}". The bounds themselves are not checked.
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return Error{"array: bad dimensions"};
    text.remove_prefix(equals + 1);
  }
  if (text.empty() || text.front() != '{') return Error{"array: expected '{'"};
  return ArrayParser(text.substr(1)).Elements();
}

utils::Result<std::chrono::sys_seconds> ParseDate(std::string_view text) {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int used = 0;
  // sscanf needs a terminated string, which a view does not promise.
  std::string copy(text);
  // Both length checks are needed: "2019-01-6" with a trailing blank has ten characters and yields
  // three numbers, but %n then reports only 9 used.
  bool parsed = text.size() == 10 &&
                std::sscanf(copy.c_str(), "%4d-%2u-%2u%n", &year, &month, &day, &used) == 3 &&
                used == 10;
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                                   std::chrono::day{day}};
  // ok() rejects days the calendar lacks, such as 2019-02-30, which the pattern alone lets
  // through.
  if (!parsed || !date.ok()) return Error{"not a date: " + copy};
  return std::chrono::sys_seconds{std::chrono::sys_days{date}};
}

utils::Result<Cards> ScanCards(const pg::Rows& rows, int row) {
  Cards card;
  // The order of the reads below decides only which failure is reported when several columns are
  // bad.
  ColumnReader read(rows, row);
  read.Text("id", card.ID);
  read.Text("name", card.Name);
  read.Float("cmc", card.CMC);
  read.Text("mana_cost", card.ManaCost);
  read.Text("set", card.Set);
  read.Text("text", card.Text);
  read.Text("layout", card.Layout);
  read.Text("image_url", card.ImageURL);
  read.Text("loyalty", card.Loyalty);
  read.Text("type", card.Type);
  read.Text("number", card.Number);
  read.Text("power", card.Power);
  read.Text("toughness", card.Toughness);
  read.TextArray("names", card.Names);
  read.TextArray("colors", card.Colors);
  read.TextArray("color_identity", card.ColorIdentity);
  read.TextArray("types", card.Types);
  read.TextArray("subtypes", card.Subtypes);
  read.TextArray("supertypes", card.Supertypes);
  return Finish(read, std::move(card));
}

utils::Result<Sets> ScanSets(const pg::Rows& rows, int row) {
  Sets set;
  ColumnReader read(rows, row);
  read.Text("code", set.Code);
  read.Text("name", set.Name);
  read.OptionalDate("release_date", set.ReleaseDate);
  return Finish(read, std::move(set));
}

}  // namespace models
