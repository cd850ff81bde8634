// The columns of the store's two tables, each said once: its name, which statements set it, how its
// field of a StoredCommand binds to a statement and is read back from a row. Every statement's SQL is
// made from these lists and binds through them, and the row reading walks them, so that a column's
// name, its place in a statement and its field cannot drift apart.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "audit_store_impl.hpp"
#include "dispatch/audit_store.hpp"

namespace dispatch::detail {

// The statements that set a column, as bits.
using Writes = std::uint8_t;
inline constexpr Writes kReadOnly = 0;
// The INSERT of a new command.
inline constexpr Writes kInsert = 1U << 0U;
// The UPDATE after an attempt (Update).
inline constexpr Writes kUpdate = 1U << 1U;
// The UPDATE of a resolution (Resolution).
inline constexpr Writes kResolve = 1U << 2U;
// The column the UPDATEs find their row by (parameter 1).
inline constexpr Writes kKey = 1U << 3U;

// One column of a table.
struct Column {
  std::string_view name;
  Writes writes = kReadOnly;
  // Binds the column's field of `row` to parameter `parameter` (from 1).
  void (*bind)(const Statement& statement, int parameter, const StoredCommand& row) = nullptr;
  // Reads result column `column` (from 0) into the column's field of `row`. Gives "" when the value is
  // one this program writes, otherwise what it should have been (as in "a command status").
  std::string_view (*read)(const Statement& statement, int column, StoredCommand& row) = nullptr;
};

// A table: its name, the alias the joined SELECT gives it, and its columns in the order they are read.
struct Table {
  std::string_view name;
  std::string_view alias;
  std::span<const Column> columns;
};

// The command_log table: the command log record's fields and the store's own.
[[nodiscard]] const Table& command_log_table() noexcept;
// The domain_event table: the domain event record's fields.
[[nodiscard]] const Table& domain_event_table() noexcept;

// "INSERT INTO <table> (<every kInsert column>) VALUES (?1, ...)".
[[nodiscard]] std::string insert_sql(const Table& table);
// "UPDATE <table> SET <each column with `writes`> = ?2, ... WHERE <the kKey column> = ?1".
[[nodiscard]] std::string update_sql(const Table& table, Writes writes);
// The SELECT of both tables joined, every column of command_log then every one of domain_event.
[[nodiscard]] std::string select_sql();

// Binds the fields of `row` to a statement made by insert_sql(table) (`writes` kInsert) or
// update_sql(table, writes).
void bind_row(const Statement& statement, const Table& table, Writes writes, const StoredCommand& row);

// Where a row read by select_sql holds a value this program does not write: the table and column, the
// value as stored, and what it should have been.
struct DamagedValue {
  std::string_view table;
  std::string_view column;
  std::string value;
  std::string_view expected;
};

// Reads the current row of a statement made by select_sql into `row`, or says which value is damaged: one
// this program does not write in its column, or one it would not write beside the rest of the row (an
// answer or error data that is not JSON text, a sent_body that is not the body of the row's command, a
// sent_key that is not the key that body carries).
[[nodiscard]] std::expected<void, DamagedValue> read_row(const Statement& statement, StoredCommand& row);

}  // namespace dispatch::detail
