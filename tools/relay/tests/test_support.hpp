// The requests of the wire_json tests, used by the relay's tests too.
#pragma once

#include "../../../libs/wire-json/tests/test_support.hpp"

namespace varnel_relay {
namespace testing = wire_json::testing;
}  // namespace varnel_relay
