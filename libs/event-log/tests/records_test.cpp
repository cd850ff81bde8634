/*
 * Checks the status names and the default state of the two audit records. The name tests walk the
 * enumerators in declaration order and compare value, to_string and stream output, since the names
 * are looked up by position. The record test builds records with designated initialisers and
 * relies on their member-wise equality.
 */
#include "event_log/event_log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace event_log {
namespace {

// Goes through operator<<, so the stream form is tested apart from to_string.
template <class Status>
std::string streamed(Status status) {
  std::ostringstream out;
  out << status;
  return out.str();
}

TEST(StatusTest, CommandLogStatusesAreNamedInOrder) {
  const struct {
    CommandLogStatus status;
    const char* name;
  } cases[] = {
      {CommandLogStatus::Pending, "Pending"},
      {CommandLogStatus::Succeeded, "Succeeded"},
      {CommandLogStatus::Failed, "Failed"},
      {CommandLogStatus::RolledBack, "RolledBack"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Pins the enumerator's numeric value to its row: reordering the enumeration without its name
    // table would shift every later name.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].status), i);
    EXPECT_EQ(to_string(cases[i].status), cases[i].name);
    EXPECT_EQ(streamed(cases[i].status), cases[i].name);
  }
}

TEST(StatusTest, EventStatusesAreNamedInOrder) {
  const struct {
    EventStatus status;
    const char* name;
  } cases[] = {
      {EventStatus::Pending, "Pending"},
      {EventStatus::Committed, "Committed"},
      {EventStatus::Rejected, "Rejected"},
      {EventStatus::Failed, "Failed"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].status), i);
    EXPECT_EQ(to_string(cases[i].status), cases[i].name);
    EXPECT_EQ(streamed(cases[i].status), cases[i].name);
  }
}

// The lookup casts to std::size_t before its bounds check, so -1 becomes the largest index and
// fails `index < 4` just as 17 does.
TEST(StatusTest, ValueOutsideTheEnumerationHasNoName) {
  EXPECT_EQ(to_string(static_cast<CommandLogStatus>(17)), "");
  EXPECT_EQ(to_string(static_cast<EventStatus>(-1)), "");
}

TEST(RecordTest, RecordsStartPendingAndKeepEveryValue) {
  // The records are plain values: they start in the first state and check nothing.
  const CommandLogRecord log{.workspace_id = notebook_model::WorkspaceId(" "),
                             .target_objects = {notebook_model::External{"workspace: "}},
                             .idempotency_key = ""};
  EXPECT_EQ(log.status, CommandLogStatus::Pending);
  EXPECT_FALSE(log.finished_at.has_value());
  EXPECT_EQ(log.workspace_id.as_str(), " ");
  // An empty key is still a present one, distinct from std::nullopt, which stands for no key.
  EXPECT_EQ(log.idempotency_key, std::optional<std::string>(""));

  CommandLogRecord changed = log;
  changed.finished_at = notebook_model::Timestamp("later");
  // Only finished_at differs, so this shows that the defaulted equality takes that field into
  // account.
  EXPECT_NE(changed, log);

  const DomainEventRecord event{.event_version = 7};
  EXPECT_EQ(event.status, EventStatus::Pending);
  DomainEventRecord other = event;
  other.command_id = "cmd_1";
  EXPECT_NE(other, event);
}

}  // namespace
}  // namespace event_log
