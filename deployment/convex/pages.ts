// pages:create (the command "create_page") and pages:get (the query "get_page").
import { pageIn, readablePage } from "./access";
import { CreatePage, FIRST_REVISION, GetPage, unsetPageOptions } from "./args";
import { commandMutation } from "./ledger";
import { readQuery } from "./reads";
import { page, pageOf } from "./views";

/**
 * Creates a page in the command's workspace with the payload's title and position, under the page
 * `parent_page_id` when one is given (NotFound unless it is a page of the workspace). The new page is
 * at revision 1 (revisions count from 1), without content, statistics or options. Affected: the page
 * (its document id, by which later commands and queries name it); revision 1.
 */
export const create = commandMutation({
  route: "pages:create",
  payload: CreatePage,
  record: "CreatePage",
  apply: async (ctx, { payload, workspaceId, caller, now }) => {
    const parent = payload.parent_page_id === null ? null : await pageIn(ctx, workspaceId, payload.parent_page_id);
    const pageId = await ctx.db.insert("pages", {
      workspace_id: workspaceId,
      title: payload.title,
      parent_page_id: parent === null ? null : parent._id,
      position: payload.position,
      revision: FIRST_REVISION,
      content_json: null,
      conflict_detection_key: null,
      stats: null,
      options: unsetPageOptions(),
      created_by: caller,
      created_at: now,
      updated_at: now,
    });
    return { affected: [{ object_type: "page", object_id: pageId }], revision: FIRST_REVISION };
  },
});

/** The whole page `page_id`: metadata and content. */
export const get = readQuery({
  route: "pages:get",
  payload: GetPage,
  record: "GetPage",
  returns: page,
  read: async (ctx, read) => pageOf(await readablePage(ctx, read, read.payload.page_id)),
});
