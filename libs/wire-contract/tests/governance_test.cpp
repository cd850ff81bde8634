/*
 * Tests the access decision, its texts and the job records. Decisions are checked through a table
 * of contexts, each paired with the exact result expected, including rows with several faults that
 * pin down which check wins. Texts are compared both as returned by to_string and as written to a
 * stream, since callers may use either. Job tickets are checked for field order and for keeping
 * their strings unchanged.
 */
#include "wire_contract/governance.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace wire_contract {
namespace {

// The actor defaults to a valid one, so rows about the tenant or workspace need not mention it and
// cannot be denied because of it. Passing std::nullopt gives an absent tenant, while "" gives one
// that is present and empty.
AccessContext context_with(std::optional<std::string> tenant, std::string workspace, std::string actor = "user-1") {
  return AccessContext{.tenant_id = std::move(tenant),
                       .workspace_id = std::move(workspace),
                       .actor_id = std::move(actor),
                       .actor_type = "human",
                       .source = "react-next"};
}

// Rows that combine faults fix the order tenant, workspace, actor: with no tenant and a blank
// workspace the answer is MissingTenant, and with a blank workspace and a blank actor it is
// MissingWorkspace. Reordering the checks in decide_access would break those rows even though the
// rows with one fault still passed.
TEST(DecideAccessTest, DecisionTable) {
  const Deny missing_tenant{AccessDenyReason::MissingTenant};
  const Deny missing_workspace{AccessDenyReason::MissingWorkspace};
  const Deny permission_denied{AccessDenyReason::PermissionDenied};
  const struct {
    const char* reason;
    AccessContext context;
    AccessDecision expected;
  } cases[] = {
      {"no tenant", context_with(std::nullopt, "ws-1"), missing_tenant},
      {"tenant and workspace", context_with("tenant-1", "ws-1"), Allow{}},
      {"neither: the tenant check comes first", context_with(std::nullopt, ""), missing_tenant},
      {"no tenant and no actor: tenant first", context_with(std::nullopt, "ws-1", ""), missing_tenant},
      {"present empty tenant is accepted", context_with("", "ws-1"), Allow{}},
      {"blank tenant is accepted", context_with("  ", "ws-1"), Allow{}},
      {"empty workspace", context_with("tenant-1", ""), missing_workspace},
      {"spaces", context_with("tenant-1", "   "), missing_workspace},
      {"tabs", context_with("tenant-1", "\t\t"), missing_workspace},
      {"line breaks", context_with("tenant-1", "\r\n\n"), missing_workspace},
      {"ideographic spaces", context_with("tenant-1", "\u3000\u3000"), missing_workspace},
      {"blank workspace and blank actor: workspace first", context_with("tenant-1", " ", ""), missing_workspace},
      {"padded workspace is allowed", context_with("tenant-1", " ws-1 "), Allow{}},
      {"zero width space is a workspace", context_with("tenant-1", "\u200B"), Allow{}},
      {"empty actor", context_with("tenant-1", "ws-1", ""), permission_denied},
      {"white-space actor", context_with("tenant-1", "ws-1", " \t\u3000"), permission_denied},
      {"padded actor is allowed", context_with("tenant-1", "ws-1", " user-1 "), Allow{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Comparing whole decisions covers the reason too, so a Deny with the wrong reason fails as
    // well.
    EXPECT_EQ(decide_access(c.context), c.expected);
  }
}

TEST(DecideAccessTest, ActorTypeAndSourceAreNotExamined) {
  AccessContext context = context_with("tenant-1", "ws-1");
  // Starting from a context that is allowed and emptying just these two fields shows that neither
  // can turn the answer into a Deny.
  context.actor_type = "";
  context.source = "";
  EXPECT_EQ(decide_access(context), AccessDecision{Allow{}});
}

// The table holds Allow and a Deny for each of the three reasons, and its index serves as identity
// for the comparisons below.
TEST(AccessDecisionTest, EqualityAndDiagnosticTexts) {
  const struct {
    AccessDecision decision;
    const char* text;
  } cases[] = {
      {Allow{}, "Allow"},
      {Deny{AccessDenyReason::MissingTenant}, "Deny(MissingTenant)"},
      {Deny{AccessDenyReason::MissingWorkspace}, "Deny(MissingWorkspace)"},
      {Deny{AccessDenyReason::PermissionDenied}, "Deny(PermissionDenied)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(to_string(cases[i].decision), cases[i].text);
    std::ostringstream out;
    // Streams the variant itself, which must pick the AccessDecision operator and give the same
    // text as to_string.
    out << cases[i].decision;
    EXPECT_EQ(out.str(), cases[i].text);
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      // Compares each of the 16 pairs, in both orders; the four with i == j must be equal and the
      // other twelve different. Two Deny values with different reasons are therefore unequal.
      EXPECT_EQ(cases[i].decision == cases[j].decision, i == j) << cases[j].text;
    }
  }
  // The loop reaches reason names through a decision, so this calls the overload for the bare
  // reason directly.
  EXPECT_EQ(to_string(AccessDenyReason::MissingWorkspace), "MissingWorkspace");
}

TEST(JobTicketTest, StatusesAreNamedInOrder) {
  const char* const names[] = {"Pending", "Running", "Succeeded", "Failed", "RetryScheduled"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    // Relies on the enumerators counting up from 0 without gaps, so index 2 must name "Succeeded".
    // Inserting or moving a status fails here unless the name table and this list move with it.
    const auto status = static_cast<JobStatus>(i);
    EXPECT_EQ(to_string(status), names[i]);
    std::ostringstream out;
    out << status;
    EXPECT_EQ(out.str(), names[i]);
  }
  // Ties a named enumerator to its text; the loop above only ties numbers to texts.
  EXPECT_EQ(to_string(JobStatus::RetryScheduled), "RetryScheduled");
}

TEST(JobTicketTest, KeepsItsTextsVerbatimInFieldOrder) {
  // The five strings all differ, so swapping two constructor arguments or two initializers would
  // show up in the checks below.
  const JobTicket ticket("job-1", "rebuild-index", "req-1", "trace-1", "ws-1", JobStatus::Pending);
  EXPECT_EQ(ticket.job_id, "job-1");
  EXPECT_EQ(ticket.job_type, "rebuild-index");
  EXPECT_EQ(ticket.request_id, "req-1");
  EXPECT_EQ(ticket.trace_id, "trace-1");
  EXPECT_EQ(ticket.workspace_id, "ws-1");
  EXPECT_EQ(ticket.status, JobStatus::Pending);

  const std::string padded = " job ";
  // Blank padding and empty strings are accepted and stored as they are: the constructor neither
  // trims nor rejects.
  const JobTicket empty(padded, "", "", "", "", JobStatus::Failed);
  EXPECT_EQ(empty.job_id, " job ");
  EXPECT_EQ(empty.job_type, "");
  EXPECT_EQ(empty.workspace_id, "");
  EXPECT_EQ(empty.status, JobStatus::Failed);
  EXPECT_NE(empty, ticket);
}

}  // namespace
}  // namespace wire_contract
