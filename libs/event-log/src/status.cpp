/*
 * Gives both status enumerations their names by using the enumerator's value as an index into a
 * name table. The stream operators go through to_string, so a value outside the enumeration prints
 * as empty text.
 */
#include <array>
#include <cstddef>

#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"
#include "varnel_text/enum_names.hpp"

namespace event_log {
namespace {

// Must follow the enumerators' declaration order: RolledBack has value 3 and reads the fourth
// entry.
constexpr std::array<std::string_view, 4> kCommandLogStatusNames = {"Pending", "Succeeded", "Failed", "RolledBack"};
constexpr std::array<std::string_view, 4> kEventStatusNames = {"Pending", "Committed", "Rejected", "Failed"};

}  // namespace

std::string_view to_string(CommandLogStatus status) noexcept {
  return varnel::text::enum_name(status, kCommandLogStatusNames);
}
std::string_view to_string(EventStatus status) noexcept { return varnel::text::enum_name(status, kEventStatusNames); }

std::ostream& operator<<(std::ostream& out, CommandLogStatus status) { return out << to_string(status); }
std::ostream& operator<<(std::ostream& out, EventStatus status) { return out << to_string(status); }

}  // namespace event_log
