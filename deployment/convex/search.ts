// The search queries "search_pages" (page titles) and "search_blocks" (block contents), on the search
// indexes of the two tables. Hits come in the index's order of relevance.
import { v } from "convex/values";
import { readablePage } from "./access";
import { SearchBlocks, SearchPages, isBlank } from "./args";
import { refuse } from "./errors";
import { readQuery } from "./reads";
import { block, blockOf, pageHit, pageHitOf } from "./views";

/** Hits returned when the query gives no limit, and the most it may ask for. */
export const DEFAULT_LIMIT = 20;
export const MAX_LIMIT = 100;

function checkedSearch(text: string, limit: number | null): number {
  if (isBlank(text)) {
    refuse("Rejected", "the search text must not be blank");
  }
  const count = limit ?? DEFAULT_LIMIT;
  if (!Number.isSafeInteger(count) || count < 0 || count > MAX_LIMIT) {
    refuse("Rejected", `the limit must be a whole number from 0 to ${MAX_LIMIT}, not ${count}`);
  }
  return count;
}

function workspaceOf(name: string, workspaceId: string | null): string {
  if (workspaceId === null) {
    refuse("Rejected", `${name} needs the request's workspace`);
  }
  return workspaceId;
}

/** Pages of the request's workspace whose title matches `text`: at most `limit` (default 20, at most
 * 100) hits of {page_id, workspace_id, title}. Rejected without a workspace or with a blank text. */
export const pages = readQuery({
  route: "search:pages",
  payload: SearchPages,
  record: "SearchPages",
  returns: v.array(pageHit),
  read: async (ctx, { args, payload }) => {
    const count = checkedSearch(payload.text, payload.limit);
    const workspaceId = workspaceOf(args.name, args.workspace_id);
    const hits = await ctx.db
      .query("pages")
      .withSearchIndex("search_title", (q) => q.search("title", payload.text).eq("workspace_id", workspaceId))
      .take(count);
    return hits.map(pageHitOf);
  },
});

/** Blocks whose content matches `text`, in the page `page_id` when one is given (read like a page by
 * get_page), else in the request's workspace. At most `limit` blocks. */
export const blocks = readQuery({
  route: "search:blocks",
  payload: SearchBlocks,
  record: "SearchBlocks",
  returns: v.array(block),
  read: async (ctx, read) => {
    const { args, payload } = read;
    const count = checkedSearch(payload.text, payload.limit);
    const hits =
      payload.page_id === null
        ? await (async () => {
            const workspaceId = workspaceOf(args.name, args.workspace_id);
            return await ctx.db
              .query("blocks")
              .withSearchIndex("search_text", (q) => q.search("text", payload.text).eq("workspace_id", workspaceId))
              .take(count);
          })()
        : await (async () => {
            const page = await readablePage(ctx, read, payload.page_id as string);
            return await ctx.db
              .query("blocks")
              .withSearchIndex("search_text", (q) =>
                q.search("text", payload.text).eq("workspace_id", page.workspace_id).eq("page_id", page._id),
              )
              .take(count);
          })();
    return hits.map(blockOf);
  },
});
