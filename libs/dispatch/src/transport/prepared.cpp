/*
 * Spells a CheckOnly value either as its enumerator or as a snake_case flag; a value outside the
 * enumerators gives "?" in both.
 */
#include "dispatch/prepared.hpp"

namespace dispatch {

std::string_view to_string(CheckOnly check) noexcept {
  switch (check) {
    case CheckOnly::ValidateOnly: return "ValidateOnly";
    case CheckOnly::DryRun: return "DryRun";
  }
  return "?";
}

std::string_view flag_name(CheckOnly check) noexcept {
  switch (check) {
    case CheckOnly::ValidateOnly: return "validate_only";
    case CheckOnly::DryRun: return "dry_run";
  }
  return "?";
}

}  // namespace dispatch
