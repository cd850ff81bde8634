// The access gate and job tickets, which callers use before and beside the bridge.
//
//   $ ./access
//   complete context            -> Allow
//   no tenant                   -> Deny(MissingTenant)
//   ...
#include <iostream>
#include <string_view>

#include "wire_contract/governance.hpp"

namespace {

void show(std::string_view label, const wire_contract::AccessContext& context) {
  std::cout << label << " -> " << wire_contract::decide_access(context) << '\n';
}

}  // namespace

int main() {
  using wire_contract::AccessContext;
  const AccessContext complete{
      .tenant_id = "tenant-1",
      .workspace_id = "ws-1",
      .actor_id = "user-1",
      .actor_type = "human",
      .source = "react-next",
  };
  // The checks run in order (tenant, workspace, actor) and the first that fails decides.
  AccessContext no_tenant = complete;
  no_tenant.tenant_id.reset();
  AccessContext blank_workspace = complete;
  blank_workspace.workspace_id = " ";
  AccessContext no_actor = complete;
  no_actor.actor_id = "";

  show("complete context           ", complete);
  show("no tenant                  ", no_tenant);
  show("blank workspace            ", blank_workspace);
  show("no identified actor        ", no_actor);

  // A job started by an allowed request carries that request's identifiers; its status starts Pending.
  const wire_contract::JobTicket job("job-1", "rebuild-index", "req-1", "trace-1", "ws-1",
                                     wire_contract::JobStatus::Pending);
  std::cout << "job " << job.job_id << " (" << job.job_type << ") for " << job.request_id << "/" << job.trace_id
            << " in " << job.workspace_id << ": " << job.status << '\n';
  return 0;
}
