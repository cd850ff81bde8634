// The page document commands ("documents.save", "documents.title.update", "documents.stats.update",
// "documents.options.update") and queries ("documents.meta.get", "documents.content.get").
import { pageIn, readablePage } from "./access";
import {
  GetPageContent,
  GetPageMeta,
  SavePageContent,
  UpdatePageOptions,
  UpdatePageStats,
  UpdatePageTitle,
  pageOptionFields,
  pageStatFields,
} from "./args";
import { refuse } from "./errors";
import { commandMutation } from "./ledger";
import { readQuery } from "./reads";
import { pageContent, pageContentOf, pageMeta, pageMetaOf } from "./views";

/**
 * Saves a page's content. The save names the revision it is based on (`revision`; 0 is a new page's)
 * and applies only when that is the page's current revision: the page then holds the content and the
 * conflict detection key and moves to the next revision. A save based on another revision is refused
 * as Conflict and changes nothing; a save that names no revision is Rejected (it could overwrite a
 * save it has not seen). A payload `workspace_id` other than the command's workspace is NotFound.
 * Affected: the page; revision: the new one.
 */
export const updateContent = commandMutation({
  payload: SavePageContent,
  record: "SavePageContent",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const base = payload.revision;
    if (base === null) {
      refuse("Rejected", `a save of page ${payload.page_id} must name the revision it is based on`);
    }
    if (!Number.isSafeInteger(base) || base < 0) {
      refuse("Rejected", `revision ${base} is not a revision number`);
    }
    if (payload.workspace_id !== null && payload.workspace_id !== workspaceId) {
      refuse("NotFound", `page ${payload.page_id} not found in workspace ${payload.workspace_id}`);
    }
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    if (base !== page.revision) {
      refuse(
        "Conflict",
        `page ${payload.page_id} is at revision ${page.revision}; the save is based on revision ${base}`,
      );
    }
    const revision = page.revision + 1;
    await ctx.db.patch("pages", page._id, {
      content_json: payload.content_json,
      conflict_detection_key: payload.conflict_detection_key,
      revision,
      updated_at: now,
    });
    return { affected: [{ object_type: "page", object_id: page._id }], revision };
  },
});

/** Renames a page. Affected: the page. */
export const updateTitle = commandMutation({
  payload: UpdatePageTitle,
  record: "UpdatePageTitle",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    await ctx.db.patch("pages", page._id, { title: payload.title, updated_at: now });
    return { affected: [{ object_type: "page", object_id: page._id }] };
  },
});

/** Replaces a page's statistics; each count must be a whole number, not negative (else Rejected).
 * Affected: the page. */
export const updateStats = commandMutation({
  payload: UpdatePageStats,
  record: "UpdatePageStats",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const names = Object.keys(pageStatFields) as Array<keyof typeof pageStatFields>;
    for (const name of names) {
      if (!Number.isSafeInteger(payload[name]) || payload[name] < 0) {
        refuse("Rejected", `${name} must be a whole number that is not negative, not ${payload[name]}`);
      }
    }
    const stats = Object.fromEntries(names.map((name) => [name, payload[name]])) as Record<
      (typeof names)[number],
      number
    >;
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    await ctx.db.patch("pages", page._id, { stats, updated_at: now });
    return { affected: [{ object_type: "page", object_id: page._id }] };
  },
});

/** Sets the options the command sets; an option that is null stays as it was. A command that sets none
 * changes nothing and says so in a warning. Affected: the page. */
export const updateOptions = commandMutation({
  payload: UpdatePageOptions,
  record: "UpdatePageOptions",
  apply: async (ctx, { payload, workspaceId, now }) => {
    const page = await pageIn(ctx, workspaceId, payload.page_id);
    const options = { ...page.options };
    let changed = 0;
    for (const name of Object.keys(pageOptionFields) as Array<keyof typeof options>) {
      const value = payload[name];
      if (value !== null) {
        (options as Record<string, unknown>)[name] = value;
        changed += 1;
      }
    }
    const affected = [{ object_type: "page" as const, object_id: page._id }];
    if (changed === 0) {
      return { affected, warnings: ["the command sets no option; the page's options stay as they were"] };
    }
    await ctx.db.patch("pages", page._id, { options, updated_at: now });
    return { affected };
  },
});

/** A page's metadata: title, parent, position, revision, statistics and options. */
export const getMeta = readQuery({
  payload: GetPageMeta,
  record: "GetPageMeta",
  returns: pageMeta,
  read: async (ctx, { args, payload, caller }) =>
    pageMetaOf(await readablePage(ctx, caller, [args.workspace_id, payload.workspace_id], payload.page_id)),
});

/** A page's content at its current revision, with the conflict detection key of the save. */
export const getContent = readQuery({
  payload: GetPageContent,
  record: "GetPageContent",
  returns: pageContent,
  read: async (ctx, { args, payload, caller }) =>
    pageContentOf(await readablePage(ctx, caller, [args.workspace_id, payload.workspace_id], payload.page_id)),
});
