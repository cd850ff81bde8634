#include <array>
#include <cstddef>

#include "event_log/command_log.hpp"
#include "event_log/domain_event.hpp"

namespace event_log {
namespace {

constexpr std::array<std::string_view, 4> kCommandLogStatusNames = {"Pending", "Succeeded", "Failed", "RolledBack"};
constexpr std::array<std::string_view, 4> kEventStatusNames = {"Pending", "Committed", "Rejected", "Failed"};

// The name at the enumerator's index, or "" for a value outside the enumeration.
template <class Enum, std::size_t N>
std::string_view name_of(Enum value, const std::array<std::string_view, N>& names) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

}  // namespace

std::string_view to_string(CommandLogStatus status) noexcept { return name_of(status, kCommandLogStatusNames); }
std::string_view to_string(EventStatus status) noexcept { return name_of(status, kEventStatusNames); }

std::ostream& operator<<(std::ostream& out, CommandLogStatus status) { return out << to_string(status); }
std::ostream& operator<<(std::ostream& out, EventStatus status) { return out << to_string(status); }

}  // namespace event_log
